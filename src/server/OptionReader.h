#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <span>

namespace kestrine::server {

// What an option's value is: it names the value in an error ("--trace needs
// a file name") and tells the shell completion what to offer.
enum class ValueKind {
    None,     // a flag: takes no value
    File,
    Folder,
    Command,  // a command line (one word for the shell)
    Address,  // a D-Bus address
    BusName,
    Number,
    Text,     // any text, the empty text included
    RegType,  // a registry value type (REG_SZ, ...)
};

// One option of a command, as its table lists it. The same row drives the
// reading of the command line, the --help text, the manual page and the
// shell completion, so that they cannot disagree.
struct Option {
    const char* name;       // the long form, "--trace"
    char shortName;         // 'v' for -v, or 0
    const char* valueName;  // the value's placeholder in help, "FILE"; nullptr for a flag
    ValueKind kind;
    const char* help;       // one or more lines, without indentation

    bool takesValue() const { return kind != ValueKind::None; }
};

// Reads a command line against a table of options:
//
//   --name value, --name=value   an option with a value (the next word is
//                                the value whatever it looks like, so a
//                                value may start with a dash)
//   --name, -n                   a flag, or the short form of an option
//   -n value                     the short form of an option with a value
//   --                           ends the options; every word after it is
//                                an argument
//   -                            an argument (standard input or output)
//
// Anything else starting with a dash is an unknown option. Words that are
// not options are arguments, in order. The reader never fails on any input:
// a mistake ends the reading with error() set and nothing more read.
class OptionReader {
public:
    enum class Error {
        None,
        UnknownOption,   // --foo
        MissingValue,    // --trace at the end, or --trace= where a value is needed
        UnexpectedValue, // --quiet=yes
    };

    // One option as given, in the order given.
    struct Given {
        const Option* option;
        QString value;
    };

    // `tables` are searched in order; the first row with the name wins.
    explicit OptionReader(std::initializer_list<std::span<const Option>> tables);

    // With stopAtArgument, the reading ends at the first argument (which is
    // not read): for options that come before a verb. Returns false on a
    // mistake (see error()).
    bool read(const QStringList& words, bool stopAtArgument = false);

    const QList<Given>& given() const { return m_given; }
    const QStringList& arguments() const { return m_arguments; }
    // The index in `words` where the reading stopped: words.size() unless
    // stopAtArgument stopped it (or a mistake did).
    qsizetype stoppedAt() const { return m_stoppedAt; }

    bool has(const char* name) const;
    // The value of the last occurrence of `name` (empty when not given).
    QString value(const char* name) const;

    Error error() const { return m_error; }
    // The option word that caused the error, as the user wrote its name.
    const QString& errorOption() const { return m_errorOption; }
    // "unknown option --foo", "--trace needs a file name",
    // "--quiet takes no value"; empty without an error.
    QString errorText() const;

    // "a file name", "a number", ...: what a value of this kind is called.
    static QString valueNoun(ValueKind kind);
    // "--trace" or "-v" as the user would write it: "-v, --verbose".
    static QString label(const Option& option);

private:
    const Option* findLong(QStringView name) const;
    const Option* findShort(QChar name) const;
    bool fail(Error error, const QString& option);

    QList<std::span<const Option>> m_tables;
    QList<Given> m_given;
    QStringList m_arguments;
    qsizetype m_stoppedAt = 0;
    Error m_error = Error::None;
    QString m_errorOption;
};

} // namespace kestrine::server
