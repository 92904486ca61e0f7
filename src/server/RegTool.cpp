/*
 * Carries out `kestrine reg`, a command-line editor for the settings store with verbs to query,
 * add, delete, import, export, protect and check keys and values. RegTool::run builds a Tool
 * around the caller's streams. Tool::main reads the options before the verb and finds the verb in
 * HelpText's table, then parse() turns the verb's options into an Options record. main() then
 * checks the argument count, opens the store and calls one verb method. Value data go between text
 * and stored bytes through encodeData() and dataText(). failStatus() and storeExitCode() turn
 * store statuses into exit codes and messages.
 */
#include "server/RegTool.h"

#include "platform/RegFile.h"
#include "platform/RegistryKey.h"
#include "platform/RegistryStore.h"
#include "platform/TextCodec.h"
#include "server/HelpText.h"
#include "server/OptionReader.h"

#include <QFile>
#include <QTextStream>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace kestrine::server {

using namespace platform;

namespace {

// ---- Command line ------------------------------------------------------------------------

using Verb = HelpText::Command;

// Dereferences the lookup directly, so HelpText's table must contain `reg`.
const Verb& regCommand()
{
    return *HelpText::command(u"reg");
}

// The verbs and their options are in HelpText's table for `kestrine reg`.
const Verb* findVerb(const QString& name)
{
    // Searches the verbs under `reg` (the second argument) rather than the top-level commands. It
    // gives null for an unknown verb.
    return HelpText::command(name, &regCommand());
}

// Every option a verb may take, filled by parse(). The has* flags record whether an option was
// given at all, apart from its value.
struct Options {
    QStringList positional;
    QString value;
    bool hasValue = false;
    bool defaultValue = false;
    bool recursive = false;
    QString type;
    bool hasType = false;
    QString data;
    bool hasData = false;
    // The default separator is the two characters backslash and zero, the same text dataText uses
    // to join REG_MULTI_SZ items, so query output can be fed back to add.
    QString separator = QStringLiteral("\\0");
    bool force = false;
    bool allValues = false;
    bool check = false;
    bool help = false;
    QString registry;  // --registry after the verb
};

// ---- Value data as text ---------------------------------------------------------------------

QString hexText(const QByteArray& bytes)
{
    // Bytes 0x0A 0xFF give "0AFF".
    return QString::fromLatin1(bytes.toHex()).toUpper();
}

// data is taken by value so its terminators can be chopped without touching the caller's bytes.
QString dataText(std::uint32_t type, QByteArray data)
{
    switch (type) {
    case RegType::Sz:
    case RegType::ExpandSz:
        // Drops a single trailing NUL. Any other NULs stay in the text.
        if (data.endsWith('\0'))
            data.chop(1);
        return platform::TextCodec::fromUtf8(data);
    // Drops every trailing NUL, splits on the NULs between items and joins them with the two
    // characters \0. For example, bytes a,0,b,0,0 give "a\0b". Empty data gives empty text, not
    // one empty item.
    case RegType::MultiSz: {
        while (data.endsWith('\0'))
            data.chop(1);
        QStringList items;
        for (const QByteArray& item : data.split('\0'))
            items.append(platform::TextCodec::fromUtf8(item));
        return data.isEmpty() ? QString() : items.join(QLatin1String("\\0"));
    }
    case RegType::Dword:
    case RegType::Qword:
        // The stored number is little-endian, so the loop builds it from the last byte down. Bytes
        // 2A 00 00 00 as Dword give "0x2a". A wrong size falls back to hex, and DwordBigEndian is
        // not matched here and always shows as hex.
        if (data.size() == (type == RegType::Dword ? 4 : 8)) {
            quint64 v = 0;
            for (qsizetype i = data.size() - 1; i >= 0; --i)
                v = (v << 8) | static_cast<unsigned char>(data[i]);
            return QStringLiteral("0x%1").arg(v, 0, 16);
        }
        return hexText(data);
    default:
        return hexText(data);
    }
}

// The bytes to store for --type and --data; invalidArgument when the data do
// not fit the type.
Status encodeData(std::uint32_t type, const QString& text, const QString& separator, QByteArray* data)
{
    switch (type) {
    // Stored as UTF-8 with one terminating NUL, the one dataText strips again.
    case RegType::Sz:
    case RegType::ExpandSz:
        *data = text.toUtf8() + '\0';
        return Status::ok();
    // Each item is stored NUL-terminated, then one more NUL ends the list. "a\0b" with the default
    // separator gives a,0,b,0,0, and empty text stores the final NUL alone.
    case RegType::MultiSz: {
        data->clear();
        if (!text.isEmpty()) {
            for (const QString& item : text.split(separator)) {
                // An empty item, as in "a\0\0b", is refused.
                if (item.isEmpty())
                    return Status::invalidArgument(QStringLiteral("REG_MULTI_SZ data cannot hold an empty item"));
                *data += item.toUtf8() + '\0';
            }
        }
        *data += '\0';
        return Status::ok();
    }
    case RegType::Dword:
    case RegType::DwordBigEndian:
    case RegType::Qword: {
        // Accepts decimal or 0x/0X hexadecimal after trimming. A leading sign is refused whatever
        // the conversion makes of it, and so is empty text.
        const QString t = text.trimmed();
        bool ok = false;
        const bool hex = t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
        const quint64 v = hex ? t.mid(2).toULongLong(&ok, 16) : t.toULongLong(&ok, 10);
        // The 32-bit types must fit in 32 bits: "4294967295" passes, "4294967296" and
        // "0x100000000" are refused.
        const bool fits = type == RegType::Qword || v <= 0xFFFFFFFFull;
        if (!ok || !fits || t.isEmpty() || t.startsWith(QLatin1Char('-')) || t.startsWith(QLatin1Char('+'))) {
            return Status::invalidArgument(QStringLiteral("%1 data must be a %2-bit number, decimal or 0x hexadecimal")
                                               .arg(regTypeName(type))
                                               .arg(type == RegType::Qword ? 64 : 32));
        }
        // Least significant byte first, except for DwordBigEndian. 0x12345678 becomes 78 56 34 12
        // as Dword and 12 34 56 78 as DwordBigEndian. A Qword takes 8 bytes.
        const int size = type == RegType::Qword ? 8 : 4;
        data->resize(size);
        for (int i = 0; i < size; ++i) {
            const int shift = 8 * (type == RegType::DwordBigEndian ? size - 1 - i : i);
            (*data)[i] = char((v >> shift) & 0xFF);
        }
        return Status::ok();
    }
    // Every other type takes hexadecimal digits, an even count of them. "0aFF" gives bytes 0A FF,
    // and empty text passes and stores no bytes.
    default: {
        const QString t = text.trimmed();
        static const QString digits = QStringLiteral("0123456789abcdefABCDEF");
        bool ok = t.size() % 2 == 0;
        for (const QChar c : t)
            ok = ok && digits.contains(c);
        if (!ok)
            return Status::invalidArgument(
                QStringLiteral("%1 data must be hexadecimal digits, two per byte").arg(regTypeName(type)));
        *data = QByteArray::fromHex(t.toLatin1());
        return Status::ok();
    }
    }
}

// ---- The tool --------------------------------------------------------------------------------

class Tool {
public:
    // The Io is held by reference, so it must outlive the Tool.
    explicit Tool(RegTool::Io& io) : m_io(io) {}

    int main(const QStringList& args);

private:
    // Once the verb is known, the error shows that verb's usage as part of `reg`. Before then it
    // shows reg's own usage.
    int usage(const QString& message)
    {
        return m_verb ? HelpText::usageError(m_io.err, *m_verb, message, &regCommand())
                      : HelpText::usageError(m_io.err, regCommand(), message);
    }
    int fail(int code, const QString& message)
    {
        m_io.err << "kestrine reg: " << message << "\n";
        m_io.err.flush();
        return code;
    }
    // The exit code of a store failure (see isStoreFailure()).
    static int storeExitCode(RegStatus status)
    {
        // Store-level failures only; key and value statuses go through failStatus() first.
        switch (status) {
        case RegCorrupt: return RegTool::StoreFailed;
        case RegStoreBusy: return RegTool::StoreBusy;
        case RegStoreReadOnly: return RegTool::StoreReadOnly;
        case RegDiskFull: return RegTool::DiskFull;
        default: return RegTool::StoreUnavailable;
        }
    }
    // A missing key and a deleted one both give NotFound. Path and parameter mistakes are usage
    // errors with the status text. Anything else is a store failure reported with the store's own
    // error text.
    int failStatus(RegStatus status, const QString& what)
    {
        switch (status) {
        case RegNotFound:
        case RegKeyDeleted:
            return fail(RegTool::NotFound, QStringLiteral("%1: not found").arg(what));
        case RegAccessDenied:
            return fail(RegTool::AccessDenied, QStringLiteral("%1: access denied (write-protected)").arg(what));
        case RegBadPathname:
        case RegInvalidParameter:
            return fail(RegTool::Usage, QStringLiteral("%1: %2").arg(what, regStatusText(status)));
        default:
            return fail(storeExitCode(status), QStringLiteral("%1: %2").arg(what, m_store->error()));
        }
    }
    void printGeneralHelp(QTextStream& s) const;
    // The verb's arguments; invalidArgument saying what is wrong with them.
    Status parse(const Verb& verb, const QStringList& args, Options* o) const;
    // A key path's hive and the path below it; invalidArgument for another hive.
    Status parseKey(const QString& text, RegHandle* root, QString* path) const;
    bool confirm(const QString& question);
    QString display(RegHandle root, RegHandle key);

    int query(const Options& o);
    // RegOk, or the failure that cut the listing short.
    RegStatus printKey(RegHandle root, RegHandle key, bool recursive);
    int add(const Options& o);
    int remove(const Options& o);
    int importFile(const Options& o);
    int exportKey(const Options& o);
    int protect(const Options& o, bool on);
    int check();

    RegTool::Io& m_io;
    // Set in main() once findVerb succeeds. Usage errors before that show reg's general usage.
    const Verb* m_verb = nullptr;  // once known, for the usage errors
    QString m_storePath;
    // Opened in main() just before a verb method runs, so every verb method may use it. `path`
    // never opens it.
    std::shared_ptr<RegistryStore> m_store;
};

void Tool::printGeneralHelp(QTextStream& s) const
{
    s << HelpText::help(regCommand());
}

// The verb's table is searched first, then the first row of reg's own table. A name both tables
// share resolves to the verb's row.
Status Tool::parse(const Verb& verb, const QStringList& args, Options* o) const
{
    // --registry is read after the verb too, as before it.
    OptionReader reader({verb.options, regCommand().options.first(1)});
    if (!reader.read(args)) {
        const QString option = reader.errorOption();
        // An unknown option that some other verb takes gets a pointed message. For example, `reg
        // query --force` reads "query does not take --force" when --force belongs to another verb,
        // instead of "unknown option --force".
        bool otherVerbs = false;
        for (const Verb& v : regCommand().verbs) {
            for (const Option& known : v.options)
                otherVerbs = otherVerbs || option == QLatin1String(known.name);
        }
        return Status::invalidArgument(reader.error() == OptionReader::Error::UnknownOption && otherVerbs
                                           ? QStringLiteral("%1 does not take %2").arg(QLatin1String(verb.name), option)
                                           : reader.errorText());
    }
    o->positional = reader.arguments();
    // Each given option sets its field by long name. A repeated option overwrites the field, so
    // its last value wins, as with value().
    for (const OptionReader::Given& given : reader.given()) {
        const QLatin1StringView name(given.option->name);
        if (name == QLatin1String("--help")) {
            o->help = true;
        } else if (name == QLatin1String("--registry")) {
            o->registry = given.value;
        } else if (name == QLatin1String("--value")) {
            o->value = given.value;
            o->hasValue = true;
        } else if (name == QLatin1String("--type")) {
            o->type = given.value;
            o->hasType = true;
        } else if (name == QLatin1String("--data")) {
            o->data = given.value;
            o->hasData = true;
        } else if (name == QLatin1String("--separator")) {
            o->separator = given.value;
        } else if (name == QLatin1String("--default")) {
            o->defaultValue = true;
        } else if (name == QLatin1String("--recursive")) {
            o->recursive = true;
        } else if (name == QLatin1String("--force")) {
            o->force = true;
        } else if (name == QLatin1String("--all-values")) {
            o->allValues = true;
        } else if (name == QLatin1String("--check")) {
            o->check = true;
        }
    }
    // At most one of the three value selectors may be given.
    if (int(o->hasValue) + int(o->defaultValue) + int(o->allValues) > 1)
        return Status::invalidArgument(QStringLiteral("--value, --default and --all-values exclude each other"));
    // An empty separator is refused here, before encodeData splits with it.
    if (o->separator.isEmpty())
        return Status::invalidArgument(QStringLiteral("--separator cannot be empty"));
    return Status::ok();
}

Status Tool::parseKey(const QString& text, RegHandle* root, QString* path) const
{
    // RegFile::splitKeyPath does the splitting. Only its failure is turned into a message listing
    // the key starts it accepts.
    if (!RegFile::splitKeyPath(text, root, path)) {
        return Status::invalidArgument(
            QStringLiteral("%1: a key starts with HKEY_LOCAL_MACHINE (HKLM) or HKEY_CLASSES_ROOT (HKCR)").arg(text));
    }
    return Status::ok();
}

bool Tool::confirm(const QString& question)
{
    // Without an interactive input or without an input stream, the answer is no. A script without
    // --force therefore gets NotConfirmed rather than waiting.
    if (!m_io.interactive || !m_io.in)
        return false;
    // The prompt goes to stderr, keeping stdout for results.
    m_io.err << question << " (y/N) ";
    m_io.err.flush();
    const QString answer = m_io.in->readLine().trimmed().toLower();
    // Only "y" or "yes" confirm, in any case and with surrounding spaces. An empty line means no.
    return answer == QLatin1String("y") || answer == QLatin1String("yes");
}

QString Tool::display(RegHandle root, RegHandle key)
{
    QString path;
    // A path that cannot be read shows as the empty text.
    if (m_store->keyPath(key, &path) != RegOk)
        return QString();
    const QString classes = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes");
    // Under ClassesRoot, the stored path's first classes.size() characters are replaced by
    // HKEY_CLASSES_ROOT. "HKEY_LOCAL_MACHINE\SOFTWARE\Classes\Foo" shows as
    // "HKEY_CLASSES_ROOT\Foo".
    if (root == ClassesRoot && path.size() >= classes.size())
        path = QStringLiteral("HKEY_CLASSES_ROOT") + path.mid(classes.size());
    return path;
}

int Tool::main(const QStringList& args)
{
    OptionReader global({regCommand().options});
    // stopAtArgument leaves the verb and everything after it unread, for parse().
    if (!global.read(args, true))
        return usage(global.errorText());
    if (global.has("--help")) {
        printGeneralHelp(m_io.out);
        m_io.out.flush();
        return RegTool::Success;
    }
    m_storePath = global.value("--registry");
    // stoppedAt() is the verb's index. A line with no verb prints reg's help to stderr and exits
    // with Usage.
    const qsizetype i = global.stoppedAt();
    if (i >= args.size()) {
        printGeneralHelp(m_io.err);
        m_io.err.flush();
        return RegTool::Usage;
    }
    const Verb* verb = findVerb(args[i]);
    if (!verb)
        return usage(QStringLiteral("unknown verb '%1'").arg(args[i]));
    m_verb = verb;
    Options o;
    if (const Status parsed = parse(*verb, args.mid(i + 1), &o); !parsed.isOk())
        return usage(parsed.message());
    // A --registry after the verb overrides one before it.
    if (!o.registry.isEmpty())
        m_storePath = o.registry;
    if (o.help) {
        m_io.out << HelpText::help(*verb, &regCommand());
        m_io.out.flush();
        return RegTool::Success;
    }
    const QString name = QLatin1String(verb->name);
    // The argument count each verb needs: export takes a key and a file, check and path take none,
    // and every other verb takes one key. The message quotes the verb's synopsis without its first
    // four characters.
    const int wanted = name == QLatin1String("export")                                     ? 2
                       : name == QLatin1String("check") || name == QLatin1String("path") ? 0
                                                                                           : 1;
    if (o.positional.size() != wanted) {
        return usage(QStringLiteral("%1 takes %2 argument%3: %4")
                         .arg(name)
                         .arg(wanted)
                         .arg(wanted == 1 ? "" : "s")
                         .arg(QString::fromUtf8(verb->synopsis).mid(4)));
    }

    // Only names the store that would be used, without opening or creating it.
    if (name == QLatin1String("path")) {
        m_io.out << (m_storePath.isEmpty() ? RegistryStore::defaultPath() : m_storePath) << "\n";
        m_io.out.flush();
        return RegTool::Success;
    }
    m_store = m_storePath.isEmpty() ? RegistryStore::instance() : RegistryStore::open(m_storePath);
    if (!m_store->isOpen())
        return fail(storeExitCode(m_store->status()), m_store->error());
    // A store named on the command line that was not there is most often a
    // mistyped name. (For KESTRINE_REGISTRY the store itself warns.)
    if (!m_storePath.isEmpty() && m_store->isNew()) {
        // A new store is still created; the warning only names it.
        m_io.err << "kestrine reg: creating new settings store " << m_storePath << "\n";
        m_io.err.flush();
    }

    if (name == QLatin1String("query"))
        return query(o);
    if (name == QLatin1String("add"))
        return add(o);
    if (name == QLatin1String("delete"))
        return remove(o);
    if (name == QLatin1String("import"))
        return importFile(o);
    if (name == QLatin1String("export"))
        return exportKey(o);
    if (name == QLatin1String("protect"))
        return protect(o, true);
    if (name == QLatin1String("unprotect"))
        return protect(o, false);
    // Every other verb findVerb accepted ends here as check.
    return check();
}

// ---- Verbs -------------------------------------------------------------------------------

int Tool::query(const Options& o)
{
    RegHandle root = 0;
    QString path;
    // The key is parsed before anything is read, so a bad root is a usage error.
    if (const Status key = parseKey(o.positional[0], &root, &path); !key.isOk())
        return usage(key.message());
    RegistryKey key;
    const RegStatus status = RegistryKey::open(*m_store, root, path, RegAccess::Read, &key);
    if (status != RegOk)
        return failStatus(status, o.positional[0]);
    // With --value or --default, one value is shown; otherwise the key is listed.
    if (o.hasValue || o.defaultValue) {
        const QString valueName = o.hasValue ? o.value : QString();
        std::uint32_t type = 0;
        QByteArray data;
        const RegStatus st = m_store->queryValue(key.handle(), valueName, &type, &data);
        if (st != RegOk)
            return failStatus(st, QStringLiteral("value %1 of %2")
                                      .arg(valueName.isEmpty() ? QStringLiteral("(Default)") : valueName,
                                           o.positional[0]));
        // The value's own name, in the case it was created with.
        QString stored = valueName;
        QString candidate;
        // The lookup above matched the name through the store's folding. This scan finds the
        // stored spelling, so a value created as "Colour" shows as "Colour" even when asked for as
        // "colour". If nothing matches, the typed name is shown.
        const QString fold = RegistryStore::foldName(valueName);
        for (std::uint32_t i = 0; m_store->enumValue(key.handle(), i, &candidate, nullptr, nullptr) == RegOk; ++i) {
            if (RegistryStore::foldName(candidate) == fold) {
                stored = candidate;
                break;
            }
        }
        // One block: a blank line, the key path, the value line indented four spaces with
        // four-space gaps, and a blank line. An empty name shows as "(Default)".
        m_io.out << "\n" << display(root, key.handle()) << "\n    "
                 << (stored.isEmpty() ? QStringLiteral("(Default)") : stored) << "    " << regTypeName(type)
                 << "    " << dataText(type, data) << "\n\n";
        m_io.out.flush();
        return RegTool::Success;
    }
    const RegStatus listed = printKey(root, key.handle(), o.recursive);
    m_io.out.flush();
    // A listing cut short by a store failure still leaves its printed part flushed before the
    // error.
    return listed == RegOk ? int(RegTool::Success) : failStatus(listed, o.positional[0]);
}

// Prints a key's path and values, then either lists its subkeys by full path or, when recursive,
// walks the whole subtree depth first. It opens each subkey for reading as it goes, and the first
// store failure ends the walk.
RegStatus Tool::printKey(RegHandle root, RegHandle top, bool recursive)
{
    // One key: its path, its values, and the names of its subkeys in
    // `children`. RegOk, or the store failure that cut it short.
    auto printOne = [this, root](RegHandle key, QStringList* children) -> RegStatus {
        m_io.out << "\n" << display(root, key) << "\n";
        RegStatus status = RegOk;
        // Values are read by index until a status other than RegOk. A store failure aborts, and
        // any other status ends the list normally.
        for (std::uint32_t i = 0;; ++i) {
            QString name;
            std::uint32_t type = 0;
            QByteArray data;
            status = m_store->enumValue(key, i, &name, &type, &data);
            if (isStoreFailure(status))
                return status;
            if (status != RegOk)
                break;
            m_io.out << "    " << (name.isEmpty() ? QStringLiteral("(Default)") : name) << "    " << regTypeName(type)
                     << "    " << dataText(type, data) << "\n";
        }
        QString name;
        // Subkey names are collected rather than printed, so the caller decides between listing
        // them and descending into them.
        for (std::uint32_t i = 0; (status = m_store->enumKey(key, i, &name)) == RegOk; ++i)
            children->append(name);
        return isStoreFailure(status) ? status : RegOk;
    };
    QStringList children;
    RegStatus status = printOne(top, &children);
    if (status != RegOk)
        return status;
    // Non-recursive: after a blank line, each child is printed as its full path, the parent's
    // display path plus a backslash and the name.
    if (!recursive) {
        if (!children.isEmpty())
            m_io.out << "\n";
        const QString self = display(root, top);
        for (const QString& child : children)
            m_io.out << self << "\\" << child << "\n";
        return RegOk;
    }
    // Depth first, each key before its subkeys, with a stack of our own:
    // the store takes trees of any depth, which a recursion would follow
    // until the stack ran out.
    struct Level {
        RegistryKey key;  // not open for `top`, which the caller holds
        QStringList children;
        qsizetype next = 0;
    };
    std::vector<Level> levels;
    // The first level holds no open key and uses `top` as its parent.
    levels.push_back(Level{RegistryKey(), children, 0});
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next >= level.children.size()) {
            levels.pop_back();
            continue;
        }
        // next is advanced before the child is used, so a skipped or failed child is never tried
        // again.
        const QString child = level.children[level.next++];
        const RegHandle parent = level.key.isOpen() ? level.key.handle() : top;
        // A name that names no subkey of its own (a damaged store) would
        // open the key itself, or one further down: not followed.
        if (child.isEmpty() || child.contains(QLatin1Char('\\'))) {
            m_io.err << "kestrine reg: " << display(root, parent) << ": the subkey name \"" << child
                     << "\" names no subkey (the store is damaged); not listed\n";
            continue;
        }
        RegistryKey sub;
        status = RegistryKey::open(*m_store, parent, child, RegAccess::Read, &sub);
        // A store failure stops the whole listing. Any other failure to open a child skips only
        // that child.
        if (isStoreFailure(status))
            return status;
        if (status != RegOk)
            continue;
        QStringList grandchildren;
        status = printOne(sub.handle(), &grandchildren);
        if (status != RegOk)
            return status;
        // push_back may reallocate the vector, so `level` is not used after it; each pass takes
        // levels.back() afresh.
        levels.push_back(Level{std::move(sub), std::move(grandchildren), 0});  // `level` is gone
    }
    return RegOk;
}

int Tool::add(const Options& o)
{
    RegHandle root = 0;
    QString path;
    if (const Status key = parseKey(o.positional[0], &root, &path); !key.isOk())
        return usage(key.message());
    // --type and --data describe a value, so they need --value or --default.
    const bool writesValue = o.hasValue || o.defaultValue;
    if ((o.hasType || o.hasData) && !writesValue)
        return usage(QStringLiteral("--type and --data need --value NAME or --default"));
    // Without --type, the value is a string (RegType::Sz).
    std::uint32_t type = RegType::Sz;
    if (o.hasType && !parseRegTypeName(o.type, &type))
        return usage(QStringLiteral("unknown type %1").arg(o.type));
    QByteArray data;
    // Data are encoded before the key is created, so bad data leave the store untouched. Without
    // --data, the empty text is encoded: an empty string, an empty list, no bytes, or a refusal
    // for the number types.
    if (writesValue) {
        if (const Status encoded = encodeData(type, o.data, o.separator, &data); !encoded.isOk())
            return usage(encoded.message());
    }

    RegistryKey key;
    // The key is created if missing. Write access is asked for only when a value is written, so
    // `reg add KEY` alone needs read access only.
    RegStatus status = RegistryKey::create(*m_store, root, path, writesValue ? RegAccess::Read | RegAccess::Write
                                                                             : RegAccess::Read,
                                           &key);
    if (status != RegOk)
        return failStatus(status, o.positional[0]);
    if (!writesValue)
        return RegTool::Success;
    const QString valueName = o.hasValue ? o.value : QString();
    const QString shown = valueName.isEmpty() ? QStringLiteral("(Default)") : valueName;
    // An existing value is overwritten only with --force or a confirmed prompt. A missing value is
    // written without asking.
    if (!o.force && m_store->queryValue(key.handle(), valueName, nullptr, nullptr) == RegOk
        && !confirm(QStringLiteral("Value %1 exists in %2. Overwrite?").arg(shown, o.positional[0]))) {
        return fail(RegTool::NotConfirmed, QStringLiteral("value %1 exists; not overwritten (use --force)").arg(shown));
    }
    status = m_store->setValue(key.handle(), valueName, type, data);
    if (status != RegOk)
        return failStatus(status, QStringLiteral("value %1 of %2").arg(shown, o.positional[0]));
    return RegTool::Success;
}

int Tool::remove(const Options& o)
{
    RegHandle root = 0;
    QString path;
    if (const Status key = parseKey(o.positional[0], &root, &path); !key.isOk())
        return usage(key.message());
    const QString& keyText = o.positional[0];

    // No value selector deletes the key and its whole subtree. The key is opened first so that a
    // missing key is reported before the prompt.
    if (!o.hasValue && !o.defaultValue && !o.allValues) {
        RegistryKey probe;
        const RegStatus status = RegistryKey::open(*m_store, root, path, RegAccess::Read, &probe);
        if (status != RegOk)
            return failStatus(status, keyText);
        probe.close();
        if (!o.force && !confirm(QStringLiteral("Delete %1 and everything below it?").arg(keyText)))
            return fail(RegTool::NotConfirmed, QStringLiteral("%1 not deleted (use --force)").arg(keyText));
        const RegStatus deleted = m_store->deleteTree(root, path);
        return deleted == RegOk ? int(RegTool::Success) : failStatus(deleted, keyText);
    }

    RegistryKey key;
    RegStatus status = RegistryKey::open(*m_store, root, path, RegAccess::Read | RegAccess::Write, &key);
    if (status != RegOk)
        return failStatus(status, keyText);
    // With --all-values, the names are gathered before any deletion, so the index-based
    // enumeration never runs while values are disappearing.
    if (o.allValues) {
        if (!o.force && !confirm(QStringLiteral("Delete every value of %1?").arg(keyText)))
            return fail(RegTool::NotConfirmed, QStringLiteral("values of %1 not deleted (use --force)").arg(keyText));
        QStringList names;
        QString name;
        for (std::uint32_t i = 0; m_store->enumValue(key.handle(), i, &name, nullptr, nullptr) == RegOk; ++i)
            names.append(name);
        // The deletions share one transaction, committed at the end. A value that is already gone
        // (RegNotFound) is passed over.
        RegistryStore::Transaction transaction(*m_store);
        for (const QString& n : names) {
            status = m_store->deleteValue(key.handle(), n);
            if (status != RegOk && status != RegNotFound)
                return failStatus(status, keyText);
        }
        status = transaction.commit();
        return status == RegOk ? int(RegTool::Success) : failStatus(status, keyText);
    }
    const QString valueName = o.hasValue ? o.value : QString();
    const QString shown = valueName.isEmpty() ? QStringLiteral("(Default)") : valueName;
    // Unlike add, a missing value is reported before any prompt.
    if (m_store->queryValue(key.handle(), valueName, nullptr, nullptr) != RegOk)
        return fail(RegTool::NotFound, QStringLiteral("value %1 of %2: not found").arg(shown, keyText));
    if (!o.force && !confirm(QStringLiteral("Delete value %1 of %2?").arg(shown, keyText)))
        return fail(RegTool::NotConfirmed, QStringLiteral("value %1 not deleted (use --force)").arg(shown));
    status = m_store->deleteValue(key.handle(), valueName);
    return status == RegOk ? int(RegTool::Success) : failStatus(status, QStringLiteral("value %1 of %2").arg(shown, keyText));
}

int Tool::importFile(const Options& o)
{
    const QString& file = o.positional[0];
    const Status status = RegFile::importFile(*m_store, file);
    // A store failure exits with the store's code. Any other failure is a file problem, prefixed
    // with file:line when the status carries a line, for example "settings.reg:12: ...".
    if (status.isStoreFailure())
        return fail(storeExitCode(status.code()), QStringLiteral("%1 not imported: %2").arg(file, status.message()));
    if (!status.isOk()) {
        const QString where = status.line() > 0 ? QStringLiteral("%1:%2").arg(file).arg(status.line()) : file;
        return fail(RegTool::FileFailed, QStringLiteral("%1: %2").arg(where, status.message()));
    }
    return RegTool::Success;
}

int Tool::exportKey(const Options& o)
{
    RegHandle root = 0;
    QString path;
    if (const Status key = parseKey(o.positional[0], &root, &path); !key.isOk())
        return usage(key.message());
    RegistryKey probe;
    // Opens the key first so that a missing key fails before any file is created or replaced.
    const RegStatus status = RegistryKey::open(*m_store, root, path, RegAccess::Read, &probe);
    if (status != RegOk)
        return failStatus(status, o.positional[0]);
    probe.close();
    const QString& file = o.positional[1];
    // With "-", pending text is flushed and the bytes go straight to the output device, so they
    // match a file byte for byte. A stream without a device gets the decoded text instead.
    if (file == QLatin1String("-")) {
        // "-": the file's bytes to standard output, as written to a file.
        QByteArray bytes;
        const Status made = RegFile::exportBytes(*m_store, o.positional[0], &bytes);
        if (made.isStoreFailure())
            return fail(storeExitCode(made.code()), QStringLiteral("%1 not exported: %2").arg(o.positional[0], made.message()));
        if (!made.isOk())
            return fail(RegTool::FileFailed, made.message());
        m_io.out.flush();
        if (QIODevice* device = m_io.out.device()) {
            if (device->write(bytes) != bytes.size())
                return fail(RegTool::FileFailed, QStringLiteral("standard output: %1").arg(device->errorString()));
        } else {
            QString text;
            if (const Status decoded = RegFile::decode(bytes, &text); !decoded.isOk())
                return fail(RegTool::FileFailed, decoded.message());
            m_io.out << text;
        }
        m_io.out.flush();
        return RegTool::Success;
    }
    // An existing file is replaced only with --force or a confirmed prompt.
    if (QFile::exists(file) && !o.force && !confirm(QStringLiteral("%1 exists. Replace it?").arg(file)))
        return fail(RegTool::NotConfirmed, QStringLiteral("%1 exists; not replaced (use --force)").arg(file));
    const Status written = RegFile::exportFile(*m_store, o.positional[0], file);
    if (written.isStoreFailure())
        return fail(storeExitCode(written.code()), QStringLiteral("%1 not exported: %2").arg(file, written.message()));
    if (!written.isOk())
        return fail(RegTool::FileFailed, written.message());
    return RegTool::Success;
}

int Tool::protect(const Options& o, bool on)
{
    RegHandle root = 0;
    QString path;
    if (const Status key = parseKey(o.positional[0], &root, &path); !key.isOk())
        return usage(key.message());
    // --check only reports. It exits with Success when the key is protected and with NotFound when
    // it is not, so a script can test the exit code.
    if (o.check) {
        bool isProtected = false;
        const RegStatus status = m_store->isProtected(root, path, &isProtected);
        if (status != RegOk)
            return failStatus(status, o.positional[0]);
        m_io.out << (isProtected ? "protected" : "not protected") << "\n";
        m_io.out.flush();
        return isProtected ? RegTool::Success : RegTool::NotFound;
    }
    // on comes from the verb: protect sets the mark and unprotect clears it.
    const RegStatus status = m_store->setProtected(root, path, on);
    return status == RegOk ? int(RegTool::Success) : failStatus(status, o.positional[0]);
}

int Tool::check()
{
    // The store's integrity report is printed as it is. Only the exact text "ok" counts as
    // success.
    const QString result = m_store->integrityCheck();
    m_io.out << result << "\n";
    m_io.out.flush();
    return result == QLatin1String("ok") ? RegTool::Success : RegTool::StoreFailed;
}

} // namespace

int RegTool::run(const QStringList& args, Io& io)
{
    // A Tool keeps state for one run (verb, store path, store), so each call builds a fresh one.
    Tool tool(io);
    return tool.main(args);
}

int RegTool::run(int argc, char** argv)
{
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    QTextStream out(stdout);
    QTextStream err(stderr);
    QTextStream in(stdin);
    // Confirmation prompts are allowed only when standard input is a terminal; otherwise confirm()
    // answers no.
    Io io{out, err, &in, ::isatty(STDIN_FILENO) != 0};
    return run(args, io);
}

} // namespace kestrine::server
