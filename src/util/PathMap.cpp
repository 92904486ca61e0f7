#include "util/PathMap.h"

#include "platform/KestrineHome.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>

Q_LOGGING_CATEGORY(lcPath, "kestrine.path")

namespace kestrine {

namespace {

bool isSeparator(QChar c)
{
    return c == u'\\' || c == u'/';
}

bool isDriveLetter(QChar c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// The entry of `folder` called `name`, matched exactly when such an entry
// exists and else without regard to letter case; `name` itself when nothing
// matches.
QString matchEntry(const QString& folder, const QString& name)
{
    if (QFileInfo::exists(folder + u'/' + name))
        return name;
    const QStringList entries = QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& entry : entries) {
        if (entry.compare(name, Qt::CaseInsensitive) == 0)
            return entry;
    }
    return name;
}

// Places the names of `rest` below `root`, which is never left.
QString placeBelow(const QString& root, QStringView rest)
{
    QStringList names;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= rest.size(); ++i) {
        if (i < rest.size() && !isSeparator(rest[i]))
            continue;
        const QStringView name = rest.sliced(start, i - start);
        start = i + 1;
        if (name.isEmpty() || name == u".")
            continue;
        if (name == u"..") {
            if (!names.isEmpty())
                names.removeLast();
            continue;
        }
        names.append(name.toString());
    }

    QString path = root;
    for (const QString& name : names) {
        const QString entry = matchEntry(path, name);
        if (!path.endsWith(u'/'))
            path += u'/';
        path += entry;
    }
    return path;
}

QString withForwardSlashes(const QString& path)
{
    QString out = path;
    out.replace(u'\\', u'/');
    return out;
}

} // namespace

QString PathMap::kestrineHome()
{
    return platform::kestrineHome();
}

QString PathMap::driveFolder(QChar letter)
{
    if (!isDriveLetter(letter))
        return {};
    const QChar drive = letter.toUpper();
    if (drive != u'C')
        return {};
    const QString folder = kestrineHome() + QStringLiteral("/drive_c");
    if (!QDir().mkpath(folder))
        qCWarning(lcPath) << "cannot create the folder of drive C:" << folder;
    return folder;
}

QString PathMap::toNative(const QString& path)
{
    if (path.isEmpty())
        return {};
    if (path.startsWith(u'/'))
        return withForwardSlashes(path);
    if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]))
        return {};  // \\server\share and \\?\ names are not placed
    if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == u':') {
        const QString root = driveFolder(path[0]);
        if (root.isEmpty())
            return {};
        return placeBelow(root, QStringView(path).sliced(2));
    }
    if (isSeparator(path[0])) {
        const QString root = driveFolder(u'C');
        return root.isEmpty() ? QString() : placeBelow(root, QStringView(path).sliced(1));
    }
    return QDir::current().absoluteFilePath(withForwardSlashes(path));
}

} // namespace kestrine
