/*
 * Parses a command line against one or more option tables and keeps what it found for later
 * lookups. The constructor fixes the tables. read() resets every result, walks the words once and
 * fills the given options and the arguments, or stops at the first mistake through fail(), which
 * records the error and the option word. has() and value() then search the given list. errorText()
 * turns the recorded error back into a message, looking the option up again to name its value
 * kind. The lookups report nothing until read() has run.
 */
#include "server/OptionReader.h"

namespace kestrine::server {

OptionReader::OptionReader(std::initializer_list<std::span<const Option>> tables) : m_tables(tables) {}

// Searches the tables in constructor order and returns the first row whose long name equals the
// whole word, so "--reg" never matches "--registry". A name listed in two tables resolves to the
// earlier table's row.
const Option* OptionReader::findLong(QStringView name) const
{
    for (std::span<const Option> table : m_tables) {
        for (const Option& option : table) {
            if (name == QLatin1StringView(option.name))
                return &option;
        }
    }
    return nullptr;
}

// Rows whose shortName is 0 have no short form and are skipped. As in findLong, the first table
// that lists the letter wins.
const Option* OptionReader::findShort(QChar name) const
{
    for (std::span<const Option> table : m_tables) {
        for (const Option& option : table) {
            if (option.shortName != 0 && name == QLatin1Char(option.shortName))
                return &option;
        }
    }
    return nullptr;
}

// Returns false so that read() can end with `return fail(...)`. m_given and m_arguments keep
// whatever was read before the mistake.
bool OptionReader::fail(Error error, const QString& option)
{
    m_error = error;
    m_errorOption = option;
    return false;
}

// Each call starts from empty results, so one reader can be reused. m_stoppedAt is set at the top
// of every pass, so a return from inside the loop leaves it at the word being read. For example,
// with stopAtArgument, the words {"--registry", "x.db", "query"} consume index 1 as the value and
// stop at index 2, the verb.
bool OptionReader::read(const QStringList& words, bool stopAtArgument)
{
    m_given.clear();
    m_arguments.clear();
    m_error = Error::None;
    m_errorOption.clear();
    for (qsizetype i = 0; i < words.size(); ++i) {
        m_stoppedAt = i;
        const QString& word = words[i];
        // Without stopAtArgument, every later word becomes an argument, even one starting with a
        // dash. With it, they are left for the caller, starting just past the "--".
        if (word == QLatin1String("--")) {
            if (!stopAtArgument) {
                m_arguments += words.mid(i + 1);
                m_stoppedAt = words.size();
            } else {
                m_stoppedAt = i + 1;  // the "--" is read: what follows is the verb
            }
            return true;
        }
        // A lone "-" is an argument, not an option.
        if (!word.startsWith(u'-') || word == QLatin1String("-")) {
            if (stopAtArgument)
                return true;
            m_arguments.append(word);
            continue;
        }

        const Option* option = nullptr;
        QString name = word;
        QString value;
        bool inlineValue = false;
        // Only the long form accepts "=value". eq > 2 needs at least one name character, so "--=x"
        // keeps the whole word as its name and is then reported as unknown.
        if (word.startsWith(QLatin1String("--"))) {
            const qsizetype eq = word.indexOf(u'=');
            if (eq > 2) {
                name = word.left(eq);
                value = word.mid(eq + 1);
                inlineValue = true;
            }
            option = findLong(name);
        } else if (word.size() == 2) {
            option = findShort(word[1]);
        }
        if (!option)
            return fail(Error::UnknownOption, name);
        // A flag is recorded with an empty value: has() finds it and value() gives the empty text.
        if (!option->takesValue()) {
            if (inlineValue)
                return fail(Error::UnexpectedValue, name);
            m_given.append({option, QString()});
            continue;
        }
        // The next word is taken as the value whatever it looks like, so "--data -5" reads "-5".
        // When no word is left, the value is missing.
        if (!inlineValue) {
            if (i + 1 >= words.size())
                return fail(Error::MissingValue, name);
            value = words[++i];
        }
        // Only free text may be empty: an empty file name is a mistake.
        if (value.isEmpty() && option->kind != ValueKind::Text)
            return fail(Error::MissingValue, name);
        m_given.append({option, value});
    }
    m_stoppedAt = words.size();
    return true;
}

// Compares against the row's long name, so a flag given as "-v" is found under its long form.
bool OptionReader::has(const char* name) const
{
    for (const Given& g : m_given) {
        if (qstrcmp(g.option->name, name) == 0)
            return true;
    }
    return false;
}

// Searches from the end so that a repeated option gives its last value. For example, "--registry a
// --registry b" gives "b".
QString OptionReader::value(const char* name) const
{
    for (qsizetype i = m_given.size() - 1; i >= 0; --i) {
        if (qstrcmp(m_given[i].option->name, name) == 0)
            return m_given[i].value;
    }
    return QString();
}

QString OptionReader::errorText() const
{
    switch (m_error) {
    case Error::None:
        return QString();
    case Error::UnknownOption:
        return QStringLiteral("unknown option %1").arg(m_errorOption);
    // m_errorOption holds either a long name ("--trace", or the part before '=') or a
    // two-character short word, so at(1) is the letter. The row is looked up again only to name
    // its value kind. Without a row, the generic noun is used.
    case Error::MissingValue: {
        const Option* option =
            m_errorOption.startsWith(QLatin1String("--")) ? findLong(m_errorOption) : findShort(m_errorOption.at(1));
        return QStringLiteral("%1 needs %2").arg(m_errorOption, valueNoun(option ? option->kind : ValueKind::Text));
    }
    case Error::UnexpectedValue:
        return QStringLiteral("%1 takes no value").arg(m_errorOption);
    }
    return QString();
}

// None and Text have no noun of their own and share the generic "a value".
QString OptionReader::valueNoun(ValueKind kind)
{
    switch (kind) {
    case ValueKind::File: return QStringLiteral("a file name");
    case ValueKind::Folder: return QStringLiteral("a folder");
    case ValueKind::Command: return QStringLiteral("a command");
    case ValueKind::Address: return QStringLiteral("a D-Bus address");
    case ValueKind::BusName: return QStringLiteral("a bus name");
    case ValueKind::Number: return QStringLiteral("a number");
    case ValueKind::RegType: return QStringLiteral("a value type");
    case ValueKind::None:
    case ValueKind::Text: break;
    }
    return QStringLiteral("a value");
}

// A row with short 'v', name "--verbose" and no valueName gives "-v, --verbose". A valueName
// "FILE" would add " FILE" after it.
QString OptionReader::label(const Option& option)
{
    QString text = QLatin1String(option.name);
    if (option.shortName != 0)
        text = QStringLiteral("-%1, %2").arg(QLatin1Char(option.shortName)).arg(text);
    if (option.valueName)
        text += u' ' + QLatin1String(option.valueName);
    return text;
}

} // namespace kestrine::server
