#pragma once

#include <QStringList>

class QTextStream;

namespace kestrine::server {

// `kestrine [GLOBAL OPTIONS] COMMAND [OPTIONS] [ARGUMENTS]`: reads the
// global options, answers `help`, `--help` and `--version` itself, and hands
// the rest to the command's own entry point. Global options given before the
// command are handed on as if given after it (`kestrine --registry F sim` is
// `kestrine sim --registry F`); -v before `reg` only turns on the logging.
//
// Exit status: the command's; 2 for a bad command line, as in every command.
class CommandLine {
public:
    static int run(int argc, char** argv);

    // `kestrine help [COMMAND [VERB]]`, and the hidden forms the build uses:
    // `--man` (the manual page in roff) and `--completion bash|zsh`.
    static int help(const QStringList& args, QTextStream& out, QTextStream& err);

    // The debug output of the kestrine.* logging categories: off unless
    // asked for. QT_LOGGING_RULES still takes precedence (Qt applies it
    // after these rules), so a user can narrow it to one category.
    static void setVerboseLogging(bool on);
};

} // namespace kestrine::server
