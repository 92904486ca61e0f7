/*
 * Maps Windows-style paths onto native Linux paths. toNative looks at the first characters of a
 * path and sends drive and rooted paths to driveFolder. driveFolder asks the registry drive table
 * through driveTableEntry, and for C: falls back to a folder under the Kestrine home. placeBelow
 * then appends the remaining names one by one, matching each to an existing entry through
 * matchEntry. No state is kept between calls: every drive lookup reads the registry store again.
 */
#include "util/PathMap.h"

#include "platform/KestrineHome.h"
#include "platform/RegistryStore.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <optional>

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
    // The exact name is checked first, so the directory listing and its case-insensitive scan are
    // needed only when the spelling differs; a folder that does not exist lists nothing, so every
    // later name is kept as written.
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
    // The loop runs one step past the end so that the last name, which has no separator after it,
    // is also collected. Example: "\Apps\..\..\Bin\x.dll" gives Apps, which the first ".."
    // removes; the second ".." is dropped at the root; then Bin and x.dll follow.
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

    // Each name is matched inside the path built so far, so the case-insensitive match of a folder
    // decides where its children are looked for.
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

// The folder the drive table names for `drive`: empty text when the table
// has no usable entry for it, nullopt when the table cannot be read. The
// table is only read, never created, so it needs no write access.
std::optional<QString> driveTableEntry(QChar drive)
{
    using namespace platform;
    const std::shared_ptr<RegistryStore> store = RegistryStore::instance();
    const QString key = QLatin1String(PathMap::DriveTableRoot) + u'\\' + QLatin1String(PathMap::DriveTableKey);
    RegHandle h = 0;
    const RegStatus opened = store->openKey(LocalMachineRoot, key, RegAccess::QueryValue, &h);
    // A missing key counts as an empty table, not an error, so drive C: still gets its default
    // folder.
    if (opened == RegNotFound)
        return QString();
    if (opened != RegOk) {
        qCWarning(lcPath).noquote() << "cannot read the drive table HKEY_LOCAL_MACHINE\\" + key << "in"
                                    << store->path() << ":"
                                    << (store->error().isEmpty() ? regStatusText(opened) : store->error());
        return std::nullopt;
    }
    std::uint32_t type = 0;
    QByteArray data;
    const RegStatus read = store->queryValue(h, QString(drive) + u':', &type, &data);
    store->closeKey(h);
    if (read == RegNotFound)
        return QString();
    if (read != RegOk) {
        qCWarning(lcPath).noquote() << "cannot read the drive table HKEY_LOCAL_MACHINE\\" + key << "in"
                                    << store->path() << ":"
                                    << (store->error().isEmpty() ? regStatusText(read) : store->error());
        return std::nullopt;
    }
    // Trailing NUL characters stored with registry text are dropped before the data is read as
    // UTF-8.
    while (data.endsWith('\0'))
        data.chop(1);
    const QString folder = QString::fromUtf8(data);
    if ((type != RegType::Sz && type != RegType::ExpandSz) || !folder.startsWith(u'/')) {
        qCWarning(lcPath) << "drive table entry" << (QString(drive) + u':') << "is not a native folder; ignored";
        return QString();
    }
    return folder;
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
    const std::optional<QString> configured = driveTableEntry(drive);
    if (!configured)
        return {};
    if (!configured->isEmpty())
        return *configured;
    if (drive != u'C')
        return {};
    const QString folder = kestrineHome() + QStringLiteral("/drive_c");
    // A folder that cannot be created is still returned; the failure is only logged.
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
    // Checked before the one-separator rule, which would otherwise place "\\server\share" below
    // drive C:.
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
    // Relative paths get no case matching, and their ".." names are not held below any drive
    // folder.
    return QDir::current().absoluteFilePath(withForwardSlashes(path));
}

} // namespace kestrine
