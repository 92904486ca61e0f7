#pragma once

#include "server/OptionReader.h"

#include <QString>

#include <span>

class QTextStream;

namespace kestrine::server {

// The help of every `kestrine` command, in one place: a table per command
// with its synopsis, description, options, environment and exit status.
// `--help`, `kestrine help`, the manual page (ManPage) and the shell
// completion (ShellCompletion) are all made from these tables, and the
// commands read their command lines with the same option rows, so a new
// option appears everywhere at once.
class HelpText {
public:
    struct ExitStatus {
        int code;
        const char* meaning;
    };
    struct Variable {
        const char* name;
        const char* help;
    };
    struct Command {
        const char* name;         // "sim"; for the verbs of reg, "query"
        const char* synopsis;     // after "kestrine ", one line per form
        const char* summary;      // one line for the list of commands
        const char* description;  // paragraphs separated by an empty line
        std::span<const Option> options;
        ValueKind arguments;      // what the words that are not options are (completion)
        const char* argumentPattern;  // a file pattern for them ("*.json"), or nullptr
        std::span<const Variable> environment;
        std::span<const ExitStatus> exitStatus;
        const char* notes;        // a closing paragraph, or nullptr
        std::span<const Command> verbs;  // the verbs of `kestrine reg`
    };

    static constexpr const char* Version = "0.1.0";

    // The options taken before the command (and handed on to it).
    static std::span<const Option> globalOptions();
    static std::span<const Variable> environment();
    static std::span<const Command> commands();
    // nullptr when there is no such command (or verb of `parent`).
    static const Command* command(QStringView name, const Command* parent = nullptr);

    // `kestrine help`: the commands and the global options.
    static QString overview();
    // `kestrine COMMAND --help` (or `kestrine reg VERB --help` with parent).
    static QString help(const Command& command, const Command* parent = nullptr);
    // "usage: kestrine sim [SCENARIO.json] [options]" and its further forms.
    static QString usageLines(const Command& command, const Command* parent = nullptr);
    // "kestrine reg query"
    static QString toolName(const Command& command, const Command* parent = nullptr);

    // Every command's answer to a bad command line: one line naming the
    // mistake and where help is, then the synopsis, on `err`. Returns
    // UsageExit.
    static int usageError(QTextStream& err, const Command& command, const QString& message,
                          const Command* parent = nullptr);
    // The exit status of a bad command line, the same for every command.
    static constexpr int UsageExit = 2;

    // The text of an option table: "  --trace FILE     write ...".
    static QString optionRows(std::span<const Option> options);
};

} // namespace kestrine::server
