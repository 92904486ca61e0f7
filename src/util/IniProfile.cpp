#include "util/IniProfile.h"

#include <QFile>
#include <QLoggingCategory>
#include <QSaveFile>

#include <optional>
#include <vector>

Q_LOGGING_CATEGORY(lcIni, "kestrine.ini")

namespace kestrine {

namespace {

// An INI file is a settings file of a few kilobytes; anything far larger is
// not one, and is not read into memory.
constexpr qint64 MaxFileSize = 64 * 1024 * 1024;

struct Line {
    qsizetype begin = 0;  // offset of the line in the file
    qsizetype end = 0;    // offset just behind its line end
    std::optional<QString> section;  // set when the line is a section header
};

std::optional<QByteArray> readFile(const QString& nativePath)
{
    QFile file(nativePath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    if (file.size() > MaxFileSize) {
        qCWarning(lcIni) << "not reading" << nativePath << "of" << file.size() << "bytes";
        return std::nullopt;
    }
    return file.readAll();
}

std::optional<QString> sectionHeader(QByteArrayView text)
{
    const QString line = QString::fromUtf8(text).trimmed();
    if (!line.startsWith(u'['))
        return std::nullopt;
    const qsizetype close = line.indexOf(u']');
    if (close < 0)
        return std::nullopt;
    return line.mid(1, close - 1).trimmed();
}

std::vector<Line> splitLines(const QByteArray& data)
{
    std::vector<Line> lines;
    qsizetype pos = 0;
    while (pos < data.size()) {
        qsizetype nl = data.indexOf('\n', pos);
        const qsizetype end = nl < 0 ? data.size() : nl + 1;
        qsizetype textEnd = nl < 0 ? data.size() : nl;
        if (textEnd > pos && data[textEnd - 1] == '\r')
            --textEnd;
        lines.push_back({pos, end, sectionHeader(QByteArrayView(data).sliced(pos, textEnd - pos))});
        pos = end;
    }
    return lines;
}

} // namespace

QStringList IniProfile::sectionNames(const QString& nativePath, int capacity)
{
    const std::optional<QByteArray> data = readFile(nativePath);
    if (!data)
        return {};
    QStringList names;
    // One character of the capacity is the NUL that ends the whole list.
    qsizetype used = 0;
    for (const Line& line : splitLines(*data)) {
        if (!line.section)
            continue;
        const qsizetype need = line.section->size() + 1;
        if (used + need > capacity - 1)
            break;
        used += need;
        names.append(*line.section);
    }
    return names;
}

bool IniProfile::deleteSection(const QString& nativePath, const QString& section)
{
    const std::optional<QByteArray> data = readFile(nativePath);
    if (!data)
        return false;
    const std::vector<Line> lines = splitLines(*data);
    const QString wanted = section.trimmed();
    std::size_t first = 0;
    while (first < lines.size()
           && !(lines[first].section && lines[first].section->compare(wanted, Qt::CaseInsensitive) == 0))
        ++first;
    if (first == lines.size())
        return false;
    std::size_t next = first + 1;
    while (next < lines.size() && !lines[next].section)
        ++next;

    const qsizetype cutBegin = lines[first].begin;
    const qsizetype cutEnd = next < lines.size() ? lines[next].begin : data->size();

    // QSaveFile writes beside the original and renames over it on commit; a
    // failure anywhere before the rename leaves the original as it was.
    QSaveFile out(nativePath);
    if (!out.open(QIODevice::WriteOnly)) {
        qCWarning(lcIni) << "cannot rewrite" << nativePath << ":" << out.errorString();
        return false;
    }
    out.write(data->constData(), cutBegin);
    out.write(data->constData() + cutEnd, data->size() - cutEnd);
    if (!out.commit()) {
        qCWarning(lcIni) << "cannot rewrite" << nativePath << ":" << out.errorString();
        return false;
    }
    return true;
}

} // namespace kestrine
