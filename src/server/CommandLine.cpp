/*
 * Parses kestrine's command line: global options come first, then a command name that picks a
 * tool, and each tool gets an argv rebuilt from the remaining words. The global --registry and
 * --verbose options are passed on only to commands whose help lists them, while --help goes to
 * every command. The help command is handled here and prints the overview, a command's or verb's
 * help, the manual page, or a completion script. Usage errors print to stderr and return
 * HelpText::UsageExit.
 */
#include "server/CommandLine.h"

#include "platform/RegistryStore.h"
#include "server/RegServerTool.h"
#include "server/HelpText.h"
#include "server/ManPage.h"
#include "server/OptionReader.h"
#include "server/RegTool.h"
#include "server/ServeTool.h"
#include "server/ShellCompletion.h"
#include "server/SimTool.h"
#include "server/DoctorTool.h"
#include "server/StatusTool.h"

#include <QLoggingCategory>
#include <QTextStream>

#include <cstdio>
#include <vector>

namespace kestrine::server {

namespace {

// An argv of our own for the commands' entry points, which take one.
class Words {
public:
    // Pointers are taken only after m_bytes is complete, and they stay valid while this Words
    // object lives; the trailing null follows the argv convention, and argc() leaves it out.
    explicit Words(const QStringList& words)
    {
        for (const QString& w : words)
            m_bytes.push_back(w.toLocal8Bit());
        for (QByteArray& b : m_bytes)
            m_pointers.push_back(b.data());
        m_pointers.push_back(nullptr);
    }
    int argc() const { return int(m_bytes.size()); }
    char** argv() { return m_pointers.data(); }

private:
    std::vector<QByteArray> m_bytes;
    std::vector<char*> m_pointers;
};

// Compares exact option names, such as "--registry", against the options the command declares.
bool takes(const HelpText::Command& command, const char* option)
{
    for (const Option& o : command.options) {
        if (qstrcmp(o.name, option) == 0)
            return true;
    }
    return false;
}

int unknownCommand(QTextStream& err, const QString& what, const QString& name)
{
    // what is " help" when called from help(), so the message reads "kestrine help: unknown
    // command ...".
    err << "kestrine" << what << ": unknown command '" << name << "' (see kestrine help)\n";
    err.flush();
    return HelpText::UsageExit;
}

} // namespace

void CommandLine::setVerboseLogging(bool on)
{
    QLoggingCategory::setFilterRules(on ? QStringLiteral("kestrine.*.debug=true")
                                        : QStringLiteral("kestrine.*.debug=false"));
}

int CommandLine::help(const QStringList& args, QTextStream& out, QTextStream& err)
{
    const HelpText::Command& self = *HelpText::command(u"help");
    // Accepted in addition to the help command's listed options, but kept in a separate list of
    // their own.
    static const Option hidden[] = {
        {"--man", 0, nullptr, ValueKind::None, "print the manual page in roff"},
        {"--completion", 0, "SHELL", ValueKind::Text, "print the completion script for bash or zsh"},
    };
    OptionReader reader({self.options, hidden});
    if (!reader.read(args))
        return HelpText::usageError(err, self, reader.errorText());
    // When several are given, --help is checked first, then --man, then --completion.
    if (reader.has("--help")) {
        out << HelpText::help(self);
    } else if (reader.has("--man")) {
        out << ManPage::text();
    } else if (reader.has("--completion")) {
        const QString shell = reader.value("--completion");
        if (shell == QLatin1String("bash"))
            out << ShellCompletion::bash();
        else if (shell == QLatin1String("zsh"))
            out << ShellCompletion::zsh();
        else
            return HelpText::usageError(err, self, QStringLiteral("no completion for the shell '%1' (bash, zsh)").arg(shell));
    } else if (reader.arguments().isEmpty()) {
        out << HelpText::overview();
    } else {
        const QStringList& words = reader.arguments();
        const HelpText::Command* command = HelpText::command(words[0]);
        if (!command)
            return unknownCommand(err, QStringLiteral(" help"), words[0]);
        const HelpText::Command* verb = nullptr;
        if (words.size() > 1) {
            // A command without verbs accepts no second word, so any second word is a usage error.
            verb = command->verbs.empty() ? nullptr : HelpText::command(words[1], command);
            if (!verb)
                return HelpText::usageError(err, self, QStringLiteral("no verb '%1' in kestrine %2")
                                                           .arg(words[1], QLatin1String(command->name)));
        }
        // At most two words are allowed: a command and one of its verbs.
        if (words.size() > 2)
            return HelpText::usageError(err, self, QStringLiteral("too many arguments"));
        out << (verb ? HelpText::help(*verb, command) : HelpText::help(*command));
    }
    out.flush();
    return 0;
}

int CommandLine::run(int argc, char** argv)
{
    // Debug logging stays off until --verbose is found below.
    setVerboseLogging(false);
    // The store's tuning the user chose (KESTRINE_REGISTRY_WAIT), for every
    // command; a server adds its own way of waiting.
    platform::RegistryStore::setDefaultOptions(platform::RegistryStore::Options::fromEnvironment());
    QTextStream out(stdout);
    QTextStream err(stderr);
    QStringList words;
    for (int i = 1; i < argc; ++i)
        words << QString::fromLocal8Bit(argv[i]);

    // Reading stops where the global options end; stoppedAt() gives that index, so rest starts at
    // the command name.
    OptionReader global({HelpText::globalOptions()});
    if (!global.read(words, true)) {
        err << "kestrine: " << global.errorText() << " (see kestrine help)\n";
        err.flush();
        return HelpText::UsageExit;
    }
    // --version is answered before any command is looked at, even when one follows.
    if (global.has("--version")) {
        out << "kestrine " << HelpText::Version << "\n";
        return 0;
    }
    const QStringList rest = words.mid(global.stoppedAt());
    // With no command, --help prints the overview to stdout and returns 0; otherwise the overview
    // goes to stderr with the usage exit code.
    if (rest.isEmpty()) {
        if (global.has("--help")) {
            out << HelpText::overview();
            return 0;
        }
        err << HelpText::overview();
        return HelpText::UsageExit;
    }
    const QString name = rest[0];
    const HelpText::Command* command = HelpText::command(name);
    if (!command)
        return unknownCommand(err, QString(), name);

    const bool verbose = global.has("--verbose");
    QStringList handedOn;
    // Global options are passed on only if the command declares them, so its own option reader is
    // never handed an option it does not know.
    if (global.has("--registry") && takes(*command, "--registry"))
        handedOn << QStringLiteral("--registry=") + global.value("--registry");
    if (verbose && takes(*command, "--verbose"))
        handedOn << QStringLiteral("--verbose");
    if (global.has("--help"))
        handedOn << QStringLiteral("--help");
    if (verbose)
        setVerboseLogging(true);

    // Handed-on options come before the command's own words: for a command that takes --verbose,
    // "kestrine --verbose NAME a b" gives it "--verbose a b".
    const QStringList commandWords = handedOn + rest.mid(1);
    if (name == QLatin1String("help"))
        return help(commandWords, out, err);
    // argv[0] is "kestrine" and argv[1] is the command name; reg and regserver/unregserver get
    // argc - 2 and argv + 2, starting past both, while the other tools get the whole array.
    Words w(QStringList{QStringLiteral("kestrine"), name} + commandWords);
    if (name == QLatin1String("reg"))
        return RegTool::run(w.argc() - 2, w.argv() + 2);
    if (name == QLatin1String("regserver") || name == QLatin1String("unregserver"))
        return RegServerTool::run(name.startsWith(u'u'), w.argc() - 2, w.argv() + 2);
    if (name == QLatin1String("sim"))
        return SimTool::main(w.argc(), w.argv());
    if (name == QLatin1String("status"))
        return StatusTool::main(w.argc(), w.argv());
    if (name == QLatin1String("doctor"))
        return DoctorTool::main(w.argc(), w.argv());
    // Any other known command goes to ServeTool, since unknown names were already refused above.
    return ServeTool::main(w.argc(), w.argv());
}

} // namespace kestrine::server
