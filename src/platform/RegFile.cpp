// Reading and writing registry-editor files.
//
// Import runs in two passes. The parser turns the text into a list of
// operations, each with its line, and stops at the first error; only a file
// that parses completely is applied, inside one store transaction that is
// rolled back on the first failing operation. Nothing is written for a file
// with any error.
#include "platform/RegFile.h"

#include "platform/RegistryKey.h"
#include "platform/RegistryStore.h"
#include "platform/TextCodec.h"

#include <QFile>
#include <QSaveFile>
#include <QStringEncoder>

#include <algorithm>
#include <vector>

namespace kestrine::platform {

namespace {

// Both header texts are compared with the trimmed first line, exactly and case-sensitively;
// exports always write the version 5.00 one.
const QString Version5Header = QStringLiteral("Windows Registry Editor Version 5.00");
const QString Version4Header = QStringLiteral("REGEDIT4");
// These are the full hive names. splitKeyPath also accepts HKLM and HKCR, and exportBytes uses the
// classes name to rename keys found below the classes key.
const QString MachineHive = QStringLiteral("HKEY_LOCAL_MACHINE");
const QString ClassesHive = QStringLiteral("HKEY_CLASSES_ROOT");

// Windows-1252 in its 0x80..0x9F range (elsewhere it is Latin-1).
const char16_t Cp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// 8-bit text: UTF-8 when it is valid UTF-8, else Windows-1252, the code page
// Windows machines in the measurement rooms write. Every character is kept,
// a leading U+FEFF included.
QString decode8Bit(const QByteArray& bytes)
{
    // UTF-8 is tried first; only when the bytes are not valid UTF-8 is the text rebuilt byte by
    // byte below.
    bool valid = false;
    QString text = TextCodec::fromUtf8(bytes, &valid);
    if (valid)
        return text;
    text.clear();
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // Bytes 0x80 to 0x9F go through the table at index b - 0x80, so byte 0x85 takes element 5.
        // Every other byte becomes the code point of the same value, so 0x41 gives A and 0xE9
        // gives U+00E9.
        text.append(b >= 0x80 && b <= 0x9F ? QChar(Cp1252High[b - 0x80]) : QChar(char16_t(b)));
    }
    return text;
}

QByteArray toUtf16Le(const QString& text)
{
    // This encoder writes no byte-order mark; exportBytes adds FF FE itself in front of the whole
    // file.
    QStringEncoder encoder(QStringEncoder::Utf16LE);
    return encoder.encode(text);
}

bool isTextType(std::uint32_t type)
{
    // These are the three types whose hex data is text: converted to UTF-8 on import and back to
    // UTF-16LE on export.
    return type == RegType::Sz || type == RegType::ExpandSz || type == RegType::MultiSz;
}

// One step of an import. Key lines fill root, path and display; value lines fill name, type and
// data. The line field is the file's 1-based line, used in error messages.
struct Operation {
    enum Kind { OpenKey, DeleteKey, SetValue, DeleteValue };
    Operation(Kind k, int l) : kind(k), line(l) {}
    Kind kind;
    int line;
    RegHandle root = 0;
    QString path;     // below the root
    QString display;  // the key as the file names it
    QString name;
    std::uint32_t type = 0;
    QByteArray data;
};

// ---- Parsing ---------------------------------------------------------------------------

// A fault of the file's text, at its line.
Status syntaxError(int line, QString message)
{
    // The message becomes an invalid-data status that carries the line number.
    return Status::invalidData(std::move(message)).atLine(line);
}

class Parser {
public:
    explicit Parser(const QString& text)
    {
        QString t = text;
        // CRLF is replaced before a lone CR; the other order would turn each CRLF into two breaks
        // and shift every later line number by one.
        t.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        m_lines = t.split(QLatin1Char('\n'));
    }

    Status parse(std::vector<Operation>* ops)
    {
        if (m_lines.isEmpty())
            return syntaxError(1, QStringLiteral("empty file"));
        QString header = m_lines.first();
        // decode8Bit keeps a leading U+FEFF, so it is stripped here, from the header only.
        if (header.startsWith(QChar(0xFEFF)))
            header.remove(0, 1);
        header = header.trimmed();
        if (header == Version5Header) {
            m_version5 = true;
        } else if (header == Version4Header) {
            m_version5 = false;
        } else {
            return syntaxError(1, QStringLiteral("not a registry file: the first line must be \"%1\" or \"%2\"")
                                               .arg(Version5Header, Version4Header));
        }
        bool haveKey = false;
        bool keyDeleted = false;
        for (int i = 1; i < m_lines.size(); ++i) {
            const int lineNo = i + 1;
            // Only spaces and tabs on the left are trimmed here; empty lines and lines starting
            // with ';' are comments and are skipped.
            QString line = trimLeft(m_lines[i]);
            if (line.isEmpty() || line.startsWith(QLatin1Char(';')))
                continue;
            if (line.startsWith(QLatin1Char('['))) {
                line = line.trimmed();
                if (!line.endsWith(QLatin1Char(']')))
                    return syntaxError(lineNo, QStringLiteral("a key line must end with \"]\""));
                // The brackets are dropped. A leading '-' marks a deletion, so [-HKLM\Software\X]
                // becomes a DeleteKey of Software\X below the local machine root.
                QString keyText = line.mid(1, line.size() - 2);
                Operation op{Operation::OpenKey, lineNo};
                if (keyText.startsWith(QLatin1Char('-'))) {
                    op.kind = Operation::DeleteKey;
                    keyText.remove(0, 1);
                }
                if (!RegFile::splitKeyPath(keyText, &op.root, &op.path)) {
                    return syntaxError(
                        lineNo, QStringLiteral("unknown root key in \"%1\" (this store keeps HKEY_LOCAL_MACHINE and "
                                               "HKEY_CLASSES_ROOT)")
                                    .arg(keyText));
                }
                // Every part of the path is checked; empty parts from doubled or trailing
                // backslashes are skipped, not rejected.
                for (const QString& part : op.path.split(QLatin1Char('\\'), Qt::SkipEmptyParts)) {
                    if (part.size() > MaxKeyNameLength)
                        return syntaxError(lineNo, QStringLiteral("key name longer than %1 characters")
                                                                .arg(MaxKeyNameLength));
                }
                op.display = keyText;
                haveKey = true;
                // This tracks whether the latest key line is a deletion, so that the value lines
                // following it are refused.
                keyDeleted = op.kind == Operation::DeleteKey;
                ops->push_back(std::move(op));
                continue;
            }
            if (line.startsWith(QLatin1Char('"')) || line.startsWith(QLatin1Char('@'))) {
                if (!haveKey)
                    return syntaxError(lineNo, QStringLiteral("a value before the first key line"));
                if (keyDeleted)
                    return syntaxError(lineNo, QStringLiteral("a value below a key deletion"));
                Operation op{Operation::SetValue, lineNo};
                // parseValue takes i by reference and moves it past any continued lines, so the
                // loop resumes after them.
                const Status status = parseValue(i, &op);
                if (!status.isOk())
                    return status;
                ops->push_back(std::move(op));
                continue;
            }
            return syntaxError(lineNo, QStringLiteral("unexpected text \"%1\"").arg(line.left(40)));
        }
        return Status::ok();
    }

private:
    static QString trimLeft(const QString& s)
    {
        qsizetype i = 0;
        while (i < s.size() && (s[i] == QLatin1Char(' ') || s[i] == QLatin1Char('\t')))
            ++i;
        return s.mid(i);
    }

    // A quoted text starting at s[*pos] == '"', with \\ and \" escapes.
    static Status parseQuoted(const QString& s, qsizetype* pos, QString* out)
    {
        qsizetype i = *pos + 1;
        out->clear();
        while (i < s.size()) {
            const QChar c = s[i];
            if (c == QLatin1Char('"')) {
                *pos = i + 1;
                return Status::ok();
            }
            if (c == QLatin1Char('\\')) {
                // A backslash as the last character ends the loop and falls through to the
                // missing-quote error.
                if (i + 1 >= s.size())
                    break;
                const QChar e = s[i + 1];
                if (e != QLatin1Char('\\') && e != QLatin1Char('"'))
                    return Status::invalidData(QStringLiteral("unknown escape \"\\%1\" in quoted text").arg(e));
                out->append(e);
                i += 2;
                continue;
            }
            out->append(c);
            ++i;
        }
        return Status::invalidData(QStringLiteral("quoted text without its closing \""));
    }

    // Parses the value line at m_lines[*index], joining continued lines.
    Status parseValue(int& index, Operation* op)
    {
        // This is the 1-based number of the value's first line, used for errors about the whole
        // value even when it runs over continued lines.
        const int firstLine = index + 1;
        QString line = trimLeft(m_lines[index]);
        qsizetype pos = 0;
        // @ names the default value: op->name stays empty, and export writes that back as @.
        if (line.startsWith(QLatin1Char('@'))) {
            pos = 1;
        } else if (const Status name = parseQuoted(line, &pos, &op->name); !name.isOk()) {
            return name.atLine(firstLine);
        }
        while (pos < line.size() && line[pos].isSpace())
            ++pos;
        if (pos >= line.size() || line[pos] != QLatin1Char('='))
            return syntaxError(firstLine, QStringLiteral("\"=\" expected after the value name"));
        ++pos;
        while (pos < line.size() && line[pos].isSpace())
            ++pos;
        const QString rest = line.mid(pos);

        // "name"=- deletes the value; the SetValue kind set by the caller is changed here.
        if (rest.trimmed() == QLatin1String("-")) {
            op->kind = Operation::DeleteValue;
            return Status::ok();
        }
        if (rest.startsWith(QLatin1Char('"'))) {
            qsizetype p = 0;
            QString text;
            if (const Status quoted = parseQuoted(rest, &p, &text); !quoted.isOk())
                return quoted.atLine(firstLine);
            // Only whitespace may follow the closing quote.
            if (!rest.mid(p).trimmed().isEmpty())
                return syntaxError(firstLine, QStringLiteral("unexpected text after the quoted value"));
            op->type = RegType::Sz;
            // The text is stored as UTF-8 with a terminating NUL: "ab" becomes the three bytes 61
            // 62 00.
            op->data = text.toUtf8() + '\0';
            return Status::ok();
        }
        if (rest.startsWith(QLatin1String("dword:"), Qt::CaseInsensitive)) {
            const QString digits = rest.mid(6).trimmed();
            bool ok = false;
            const uint value = digits.toUInt(&ok, 16);
            // toUInt with base 16 would accept a sign or a 0x prefix, so both are refused
            // explicitly, along with anything outside 1 to 8 digits. dword:0000002a gives 42, and
            // dword:123456789 is refused.
            if (!ok || digits.isEmpty() || digits.size() > 8 || digits.startsWith(QLatin1Char('+'))
                || digits.startsWith(QLatin1Char('-')) || digits.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
                return syntaxError(firstLine, QStringLiteral("dword: needs one to eight hexadecimal digits"));
            op->type = RegType::Dword;
            op->data.resize(4);
            // The value is stored little-endian: 42 becomes 2a 00 00 00.
            for (int b = 0; b < 4; ++b)
                op->data[b] = char((value >> (8 * b)) & 0xFF);
            return Status::ok();
        }
        // hex:, hex(n): and their upper-case forms go to parseHex with the rest of the line.
        if (rest.startsWith(QLatin1String("hex"), Qt::CaseInsensitive))
            return parseHex(index, rest, firstLine, op);
        return syntaxError(firstLine, QStringLiteral("unknown value data \"%1\"").arg(rest.left(40)));
    }

    Status parseHex(int& index, const QString& first, int firstLine, Operation* op)
    {
        // hex:  or  hex(n):
        qsizetype pos = 3;
        // Plain hex: keeps the binary type; hex(n): replaces it with n read as hexadecimal, so
        // hex(7): gives type 7 and hex(b): gives type 11.
        std::uint32_t type = RegType::Binary;
        if (pos < first.size() && first[pos] == QLatin1Char('(')) {
            const qsizetype close = first.indexOf(QLatin1Char(')'), pos);
            bool ok = false;
            const QString number = close < 0 ? QString() : first.mid(pos + 1, close - pos - 1);
            type = number.toUInt(&ok, 16);
            // A missing ')', empty text, non-hex digits or more than eight digits are refused.
            if (close < 0 || !ok || number.isEmpty() || number.size() > 8)
                return syntaxError(firstLine, QStringLiteral("hex(n): needs a hexadecimal type number"));
            pos = close + 1;
        }
        if (pos >= first.size() || first[pos] != QLatin1Char(':'))
            return syntaxError(firstLine, QStringLiteral("\":\" expected after hex"));
        ++pos;

        // The byte list, over as many lines as end in "\".
        QByteArray bytes;
        QString segment = first.mid(pos);
        int lineNo = firstLine;
        for (;;) {
            QString s = segment.trimmed();
            // A line ending in a backslash continues on the next line; the backslash is removed
            // before the items are split.
            const bool continued = s.endsWith(QLatin1Char('\\'));
            if (continued)
                s.chop(1);
            const QStringList items = s.split(QLatin1Char(','));
            for (int k = 0; k < items.size(); ++k) {
                const QString item = items[k].trimmed();
                if (item.isEmpty()) {
                    // A trailing comma before a continuation, or an empty list.
                    if (k == items.size() - 1)
                        continue;
                    return syntaxError(lineNo, QStringLiteral("empty item in the hex list"));
                }
                bool ok = false;
                const uint b = item.toUInt(&ok, 16);
                // Each byte item is one or two hex digits with no sign: 0a and A pass, while 100
                // and +1 fail.
                if (!ok || item.size() > 2 || item.startsWith(QLatin1Char('+')) || item.startsWith(QLatin1Char('-')))
                    return syntaxError(lineNo, QStringLiteral("\"%1\" is not a hexadecimal byte").arg(item));
                bytes.append(char(b));
            }
            if (!continued)
                break;
            // A continuation on the file's last line is an error, not an empty tail.
            if (index + 1 >= m_lines.size())
                return syntaxError(lineNo, QStringLiteral("the file ends inside a continued line"));
            ++index;
            // Byte errors in a continued line report that line. index is shared with parse, which
            // resumes after it.
            lineNo = index + 1;
            segment = m_lines[index];
        }

        op->type = type;
        // The type decides whether the bytes are text to convert or data kept as they are.
        if (isTextType(type)) {
            // Text types keep text: UTF-16LE in version 5.00 files, 8-bit
            // text in REGEDIT4; in the store, UTF-8.
            if (m_version5) {
                // UTF-16 needs an even byte count: 41 00 00 00 decodes to A and a NUL, which is
                // stored as 41 00.
                if (bytes.size() % 2 != 0)
                    return syntaxError(firstLine, QStringLiteral("text data of odd length in UTF-16"));
                op->data = TextCodec::fromUtf16Le(bytes).toUtf8();
            } else {
                // REGEDIT4 text bytes are read as UTF-8 or Windows-1252, the same way a whole file
                // is.
                op->data = decode8Bit(bytes).toUtf8();
            }
        } else {
            // Binary and all other types keep their bytes exactly.
            op->data = bytes;
        }
        return Status::ok();
    }

    QStringList m_lines;
    bool m_version5 = true;
};

// ---- Applying --------------------------------------------------------------------------

Status applyOperations(RegistryStore& store, const std::vector<Operation>& ops)
{
    // The transaction opens before the first operation; if it cannot begin, the store's status is
    // returned and nothing is touched.
    RegistryStore::Transaction transaction(store);
    if (transaction.status() != RegOk)
        return store.statusOf(transaction.status());
    // Key lines open only for reading. Write access is requested at the first value line below the
    // key, so a key line with no values never needs it.
    RegistryKey key;          // the current key, for reading
    RegistryKey writableKey;  // the same, opened for writing when a value is written
    const Operation* current = nullptr;
    // A failure of the store itself is returned as it is; any other failure gets a description and
    // the operation's line.
    auto failure = [&store](const Operation& op, const QString& what, RegStatus status) {
        const Status failed = store.statusOf(status);
        return failed.isStoreFailure() ? failed : failed.withContext(what).atLine(op.line);
    };
    for (const Operation& op : ops) {
        RegStatus status = RegOk;
        switch (op.kind) {
        case Operation::OpenKey:
            // A new key line closes the previous writable handle, so the next value reopens it for
            // this key.
            writableKey.close();
            // The key is created when it is missing, so a key line alone adds an empty key.
            status = RegistryKey::create(store, op.root, op.path, RegAccess::Read, &key);
            if (status != RegOk)
                return failure(op, QStringLiteral("cannot create key %1").arg(op.display), status);
            // This points into ops, which outlives the loop.
            current = &op;
            break;
        case Operation::DeleteKey:
            key.close();
            writableKey.close();
            // No key is current after a deletion. The parser allows no value before a key line or
            // below a deletion, so current is set whenever a value operation is reached.
            current = nullptr;
            status = store.deleteTree(op.root, op.path);
            // Deleting a key that does not exist is not an error.
            if (status != RegOk && status != RegNotFound)
                return failure(op, QStringLiteral("cannot delete key %1").arg(op.display), status);
            break;
        case Operation::SetValue:
        case Operation::DeleteValue:
            if (!writableKey.isOpen()) {
                // The key is opened once per key line, with read and write access, and kept for
                // the value lines that follow.
                status = RegistryKey::open(store, current->root, current->path, RegAccess::Read | RegAccess::Write,
                                           &writableKey);
                if (status != RegOk)
                    return failure(op, QStringLiteral("cannot write to key %1").arg(current->display), status);
            }
            if (op.kind == Operation::SetValue) {
                status = store.setValue(writableKey.handle(), op.name, op.type, op.data);
                if (status != RegOk)
                    return failure(op, QStringLiteral("cannot write value \"%1\"").arg(op.name), status);
            } else {
                status = store.deleteValue(writableKey.handle(), op.name);
                // As with keys, deleting a missing value succeeds.
                if (status != RegOk && status != RegNotFound)
                    return failure(op, QStringLiteral("cannot delete value \"%1\"").arg(op.name), status);
            }
            break;
        }
    }
    // Both handles are closed before the commit.
    key.close();
    writableKey.close();
    // The commit's result decides the outcome; any early return above leaves the transaction
    // uncommitted.
    return store.statusOf(transaction.commit());
}

Status importDecoded(RegistryStore& store, const QString& text)
{
    // Every line is parsed before anything is applied, so a syntax error on the last line still
    // means nothing is written.
    std::vector<Operation> ops;
    Parser parser(text);
    const Status parsed = parser.parse(&ops);
    if (!parsed.isOk())
        return parsed;
    return applyOperations(store, ops);
}

// ---- Export ----------------------------------------------------------------------------

QString quoted(const QString& text)
{
    // Backslashes are doubled before quotes are escaped; the other order would double the
    // backslash just added. The text a"b comes out as "a\"b".
    QString out = text;
    out.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    out.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

// REG_SZ data that the quoted form holds exactly: valid UTF-8 without NUL,
// CR or LF, ending in at most one NUL.
bool plainText(const QByteArray& data, QString* text)
{
    // One trailing NUL is allowed, so ab plus a NUL is written as "ab". Text with an inner NUL or
    // a line break is not plain.
    QByteArray body = data;
    if (body.endsWith('\0'))
        body.chop(1);
    if (body.contains('\0') || body.contains('\r') || body.contains('\n'))
        return false;
    bool valid = false;
    *text = TextCodec::fromUtf8(body, &valid);
    // Invalid UTF-8 also rules out the quoted form.
    return valid;
}

void appendHex(QString* out, const QString& prefix, const QByteArray& bytes)
{
    // Lines of at most 80 characters, continued with "\" and two spaces.
    QString line = prefix;
    // Each byte becomes two lower-case hex digits, followed by a comma unless it is the last byte.
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const bool last = i + 1 == bytes.size();
        const QString item = QStringLiteral("%1").arg(uint(static_cast<unsigned char>(bytes[i])), 2, 16, QLatin1Char('0'))
                             + (last ? QString() : QStringLiteral(","));
        // Room for the item and, unless it is the last, the "\" after it.
        if (line.size() + item.size() + (last ? 0 : 1) > 80 && line.size() > 2) {
            out->append(line + QLatin1String("\\\r\n"));
            line = QStringLiteral("  ");
        }
        line += item;
    }
    // With no bytes the line is just the prefix, as in hex:, which the parser reads back as empty
    // data.
    out->append(line + QLatin1String("\r\n"));
}

QString valueLine(const QString& name, std::uint32_t type, const QByteArray& data)
{
    // An empty name is written as @, matching how the parser reads @.
    const QString prefix = (name.isEmpty() ? QStringLiteral("@") : quoted(name)) + QLatin1Char('=');
    QString text;
    // REG_SZ is quoted only when plainText says the quoted form holds it exactly; otherwise it
    // falls through to the hex(n) form below.
    if (type == RegType::Sz && plainText(data, &text))
        return prefix + quoted(text) + QLatin1String("\r\n");
    // A dword needs exactly four bytes, read little-endian: 2a 00 00 00 gives dword:0000002a. Any
    // other size is written as hex(n).
    if (type == RegType::Dword && data.size() == 4) {
        std::uint32_t v = 0;
        for (int b = 3; b >= 0; --b)
            v = (v << 8) | static_cast<unsigned char>(data[b]);
        return prefix + QStringLiteral("dword:%1\r\n").arg(v, 8, 16, QLatin1Char('0'));
    }
    QString out;
    if (isTextType(type)) {
        // Text types are stored as UTF-8 and written as UTF-16LE bytes, the form the version 5.00
        // parser expects.
        appendHex(&out, prefix + QStringLiteral("hex(%1):").arg(type, 0, 16), toUtf16Le(TextCodec::fromUtf8(data)));
    } else if (type == RegType::Binary) {
        // Binary data keeps the short hex: form; other types name their type number in
        // hexadecimal, as in hex(b): for type 11.
        appendHex(&out, prefix + QStringLiteral("hex:"), data);
    } else {
        appendHex(&out, prefix + QStringLiteral("hex(%1):").arg(type, 0, 16), data);
    }
    return out;
}

// Appends a key's line and its values.
RegStatus exportValues(RegistryStore& store, RegHandle key, const QString& display, QString* out)
{
    // Each key block is its key line, then its values, then a blank line.
    out->append(QLatin1Char('[') + display + QLatin1String("]\r\n"));
    // Values are read by index from 0 until the store reports no more items.
    for (std::uint32_t i = 0;; ++i) {
        QString name;
        std::uint32_t type = 0;
        QByteArray data;
        const RegStatus status = store.enumValue(key, i, &name, &type, &data);
        if (status == RegNoMoreItems)
            break;
        if (status != RegOk)
            return status;
        out->append(valueLine(name, type, data));
    }
    out->append(QLatin1String("\r\n"));
    return RegOk;
}

// Exports the key `top` and everything below it, depth first: each key, its
// values, then its subkeys. A loop with its own stack and a depth limit, and
// every subkey name must name a subkey: a name that opened the key itself
// (empty text) would otherwise export it for ever.
Status exportTree(RegistryStore& store, RegHandle top, const QString& topDisplay, QString* out)
{
    // One stack entry per key being walked: its handle, its name as written, and the index of the
    // next subkey to ask for.
    struct Level {
        RegistryKey key;  // not open for `top`, which the caller holds
        QString display;
        std::uint32_t next = 0;
    };
    auto failed = [&store](const QString& display, RegStatus status) {
        const Status failed = store.statusOf(status);
        return failed.isStoreFailure() ? failed : failed.withContext(QStringLiteral("cannot read %1").arg(display));
    };
    // The top key's own block comes first, before any subkey.
    RegStatus status = exportValues(store, top, topDisplay, out);
    if (status != RegOk)
        return failed(topDisplay, status);
    std::vector<Level> levels;
    // The top entry has no open key of its own; the loop uses the caller's handle for it.
    levels.push_back(Level{RegistryKey(), topDisplay, 0});
    while (!levels.empty()) {
        // The reference is used only before the push_back below, which may move the vector's
        // elements.
        Level& level = levels.back();
        const RegHandle key = level.key.isOpen() ? level.key.handle() : top;
        QString name;
        // next is advanced before the result is checked, so the following pass asks for the next
        // subkey.
        status = store.enumKey(key, level.next++, &name);
        if (status == RegNoMoreItems) {
            levels.pop_back();
            continue;
        }
        if (status != RegOk)
            return failed(level.display, status);
        if (name.isEmpty() || name.contains(QLatin1Char('\\'))) {
            return Status::invalidData(QStringLiteral("cannot export %1: its subkey name \"%2\" names no subkey")
                                           .arg(level.display, name));
        }
        // levels counts the top plus each open key above the current one. With MaxExportDepth 3, a
        // key three levels below the top is exported and one four levels below is refused.
        if (levels.size() > std::size_t(RegFile::MaxExportDepth)) {
            return Status::invalidData(QStringLiteral("cannot export %1: keys nested deeper than %2 levels below it")
                                           .arg(topDisplay)
                                           .arg(RegFile::MaxExportDepth));
        }
        const QString display = level.display + QLatin1Char('\\') + name;
        RegistryKey child;
        // The child is opened by its name relative to the parent's handle.
        status = RegistryKey::open(store, key, name, RegAccess::Read, &child);
        if (status != RegOk)
            return failed(display, status);
        status = exportValues(store, child.handle(), display, out);
        if (status != RegOk)
            return failed(display, status);
        // The child stays open on the stack until its subkeys are done, and is closed when it is
        // popped.
        levels.push_back(Level{std::move(child), display, 0});
    }
    return Status::ok();
}

} // namespace

bool RegFile::splitKeyPath(const QString& fullPath, RegHandle* root, QString* relative)
{
    const qsizetype slash = fullPath.indexOf(QLatin1Char('\\'));
    // Only the text before the first backslash names the hive, compared in upper case:
    // hklm\Software gives the local machine root and the path Software.
    const QString hive = (slash < 0 ? fullPath : fullPath.left(slash)).toUpper();
    if (hive == MachineHive || hive == QLatin1String("HKLM"))
        *root = LocalMachineRoot;
    else if (hive == ClassesHive || hive == QLatin1String("HKCR"))
        *root = ClassesRoot;
    else
        return false;
    *relative = slash < 0 ? QString() : fullPath.mid(slash + 1);
    return true;
}

Status RegFile::readFile(const QString& path, QByteArray* bytes)
{
    // The buffer is cleared first so that every failure returns with no bytes.
    bytes->clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Status::ioError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    const Status tooLarge = Status::invalidData(
        QStringLiteral("%1 is larger than %2 MiB: not a registry file").arg(path).arg(MaxFileSize / (1024 * 1024)));
    // A regular file's size is checked before reading.
    if (file.size() > MaxFileSize)
        return tooLarge;
    // In pieces, up to one byte over the limit: a device or a pipe has no size.
    while (bytes->size() <= MaxFileSize) {
        // This reads at most 1 MiB at a time and never more than MaxFileSize + 1 bytes in all;
        // reaching that extra byte ends the loop.
        const QByteArray piece = file.read(std::min<qint64>(1024 * 1024, MaxFileSize + 1 - bytes->size()));
        if (piece.isEmpty())
            break;
        bytes->append(piece);
    }
    // A read error drops whatever was read.
    if (file.error() != QFileDevice::NoError) {
        bytes->clear();
        return Status::ioError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    }
    // Holding the extra byte proves the source is over the limit.
    if (bytes->size() > MaxFileSize) {
        bytes->clear();
        return tooLarge;
    }
    return Status::ok();
}

Status RegFile::decode(const QByteArray& bytes, QString* text)
{
    if (bytes.size() > MaxFileSize) {
        return Status::invalidData(
            QStringLiteral("larger than %1 MiB: not a registry file").arg(MaxFileSize / (1024 * 1024)));
    }
    // FF FE marks UTF-16LE; the mark is dropped, and the rest must be whole 16-bit units.
    if (bytes.startsWith("\xFF\xFE")) {
        if (bytes.size() % 2 != 0)
            return Status::invalidData(QStringLiteral("UTF-16 file of odd length"));
        *text = TextCodec::fromUtf16Le(QByteArrayView(bytes).sliced(2));
        return Status::ok();
    }
    // FE FF, big-endian UTF-16, is refused.
    if (bytes.startsWith("\xFE\xFF"))
        return syntaxError(1, QStringLiteral("UTF-16 big-endian files are not read; save as UTF-16LE"));
    *text = decode8Bit(bytes.startsWith("\xEF\xBB\xBF") ? bytes.mid(3) : bytes);
    return Status::ok();
}

Status RegFile::importFile(RegistryStore& store, const QString& path)
{
    QByteArray bytes;
    const Status read = readFile(path, &bytes);
    // A read failure is returned before any decoding.
    return read.isOk() ? importBytes(store, bytes) : read;
}

Status RegFile::importBytes(RegistryStore& store, const QByteArray& bytes)
{
    QString text;
    const Status decoded = decode(bytes, &text);
    return decoded.isOk() ? importDecoded(store, text) : decoded;
}

Status RegFile::importText(RegistryStore& store, const QString& text)
{
    // Text is limited by its character count, measured against the byte limit.
    if (text.size() > MaxFileSize) {
        return Status::invalidData(
            QStringLiteral("more than %1 MiB of text: not registry settings").arg(MaxFileSize / (1024 * 1024)));
    }
    return importDecoded(store, text);
}

Status RegFile::exportBytes(RegistryStore& store, const QString& keyPath, QByteArray* bytes)
{
    RegHandle root = 0;
    QString relative;
    // Only the two hives the store keeps can be exported.
    if (!splitKeyPath(keyPath, &root, &relative)) {
        return Status::invalidArgument(
            QStringLiteral("unknown root key in \"%1\" (use HKEY_LOCAL_MACHINE or HKEY_CLASSES_ROOT)").arg(keyPath));
    }
    RegistryKey key;
    // A failure of the store tells of the store; any other names the key.
    auto failed = [&store, &keyPath](const char* what, RegStatus status) {
        const Status failed = store.statusOf(status);
        return failed.isStoreFailure() ? failed : failed.withContext(QLatin1StringView(what) + keyPath);
    };
    // The key must exist; export never creates it.
    RegStatus status = RegistryKey::open(store, root, relative, RegAccess::Read, &key);
    if (status != RegOk)
        return failed("cannot open ", status);

    // The key's own name as stored; keys below the classes key under the
    // hive name they were asked by.
    QString display;
    // The display name is the path the store keeps for the key.
    status = store.keyPath(key.handle(), &display);
    if (status != RegOk)
        return failed("cannot read ", status);
    // A key requested below HKEY_CLASSES_ROOT is stored below HKEY_LOCAL_MACHINE\SOFTWARE\Classes,
    // so that prefix is replaced: ...\Classes\.txt is written as HKEY_CLASSES_ROOT\.txt.
    if (root == ClassesRoot)
        display = ClassesHive + display.mid(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes").size());

    // The header comes first, then an empty line, with CRLF line ends as in every exported line.
    QString text = Version5Header + QLatin1String("\r\n\r\n");
    // An error anywhere in the tree returns without touching *bytes.
    const Status exported = exportTree(store, key.handle(), display, &text);
    if (!exported.isOk())
        return exported;
    *bytes = QByteArray("\xFF\xFE", 2) + toUtf16Le(text);
    return Status::ok();
}

Status RegFile::exportFile(RegistryStore& store, const QString& keyPath, const QString& path)
{
    QByteArray bytes;
    const Status status = exportBytes(store, keyPath, &bytes);
    if (!status.isOk())
        return status;
    QSaveFile file(path);
    // QSaveFile writes to a separate file and replaces the target only on commit, so any failure
    // here leaves an existing file unchanged.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return Status::ioError(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    return Status::ok();
}

} // namespace kestrine::platform
