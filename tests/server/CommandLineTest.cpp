// The kestrine command line as a user meets it: help from one table in
// every form (--help, kestrine help, the manual page, shell completion), the
// same usage errors in every command, global options before or after the
// command, the trace on standard output, and the debug logging switch.
#include "server/CommandLine.h"
#include "server/HelpText.h"
#include "server/ManPage.h"
#include "server/ShellCompletion.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrine::server;

namespace {

// Applies to each wait separately: starting, finishing and, after a kill, finishing again.
constexpr int Deadline = 60000;  // ms for one run of the executable

// code stays −1 when the program times out or does not exit normally.
struct ProgramRun {
    int code = -1;
    QString out, err;
};

// Runs a program with a known environment and collects its exit code and both outputs as UTF-8.
// folder sets the working directory, which relative file names and shell completion depend on.
ProgramRun runProgram(const QString& program, const QStringList& args, const QString& folder = QString())
{
    QProcess p;
    p.setProgram(program);
    p.setArguments(args);
    if (!folder.isEmpty())
        p.setWorkingDirectory(folder);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // offscreen lets the program start without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Removing the user's logging rules keeps their settings from adding or hiding lines in the
    // outputs that the tests compare.
    env.remove(QStringLiteral("QT_LOGGING_RULES"));
    // Without it Qt warns on standard error, which the tests read.
    static QTemporaryDir runtime;
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    p.setProcessEnvironment(env);
    p.start();
    ProgramRun r;
    // On a timeout the process is killed and waited for, so it does not outlive the test. r.code
    // stays −1 and err says why.
    if (!p.waitForStarted(Deadline) || !p.waitForFinished(Deadline)) {
        p.kill();
        p.waitForFinished(Deadline);
        r.err = QStringLiteral("did not finish in time");
        return r;
    }
    // A crash gives −1, so it can never match 0 or HelpText::UsageExit.
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

ProgramRun kestrine(const QStringList& args)
{
    // Runs the kestrine binary from the build tree; args are passed without a shell.
    return runProgram(QStringLiteral(KESTRINE_BINARY_DIR "/bin/kestrine"), args);
}

QString sourceFile(const char* path)
{
    // Resolves a path relative to the source tree, for files that are kept under version control.
    return QDir(QStringLiteral(KESTRINE_SOURCE_DIR)).absoluteFilePath(QLatin1String(path));
}

QString readText(const QString& path)
{
    QFile f(path);
    // An unreadable file gives a marker text that names it. The comparison then fails and the
    // message shows the path, instead of comparing an empty string.
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("<cannot read %1>").arg(path);
}

// The first line of a text.
QString firstLine(const QString& text)
{
    // For a text without a newline this returns the whole text.
    return text.section(u'\n', 0, 0);
}

// Every command in HelpText::commands() must print the same help for "help NAME" and "NAME
// --help", exit with 0, start with its usage line and mention each of its options. Each verb must
// match between "help NAME VERB" and "NAME VERB -h". The bare command list must show each command
// on its own line, indented two spaces.
TEST(CommandLineTest, HelpIsTheSameAsVerbHelpForEveryCommandAndVerb)
{
    for (const HelpText::Command& command : HelpText::commands()) {
        const QString name = QLatin1String(command.name);
        SCOPED_TRACE(name.toStdString());
        const ProgramRun viaHelp = kestrine({QStringLiteral("help"), name});
        const ProgramRun viaOption = kestrine({name, QStringLiteral("--help")});
        EXPECT_EQ(viaHelp.code, 0) << viaHelp.err.toStdString();
        EXPECT_EQ(viaOption.code, 0) << viaOption.err.toStdString();
        EXPECT_EQ(viaHelp.out, viaOption.out);
        EXPECT_TRUE(viaHelp.out.startsWith(QStringLiteral("usage: kestrine ") + name)) << viaHelp.out.toStdString();
        for (const Option& option : command.options)
            EXPECT_TRUE(viaHelp.out.contains(QLatin1String(option.name))) << option.name;
        for (const HelpText::Command& verb : command.verbs) {
            SCOPED_TRACE(verb.name);
            const ProgramRun one = kestrine({QStringLiteral("help"), name, QLatin1String(verb.name)});
            EXPECT_EQ(one.code, 0);
            EXPECT_EQ(one.out, kestrine({name, QLatin1String(verb.name), QStringLiteral("-h")}).out);
            EXPECT_TRUE(one.out.startsWith(QStringLiteral("usage: kestrine %1 %2").arg(name, QLatin1String(verb.name))));
        }
    }
    const ProgramRun list = kestrine({QStringLiteral("help")});
    EXPECT_EQ(list.code, 0);
    EXPECT_EQ(list.out, kestrine({QStringLiteral("--help")}).out);
    for (const HelpText::Command& command : HelpText::commands())
        EXPECT_TRUE(list.out.contains(QStringLiteral("\n  %1 ").arg(QLatin1String(command.name)))) << command.name;
    // --version prints only the program name and HelpText::Version, followed by a newline.
    EXPECT_EQ(kestrine({QStringLiteral("--version")}).out, QStringLiteral("kestrine %1\n").arg(QLatin1String(HelpText::Version)));
}

// Every usage error exits with HelpText::UsageExit and writes nothing to standard output. The
// first line of standard error is compared exactly, including the pointer to the matching help.
// When usage is set, the second line must start with that usage. A fault in a verb's options
// refers to the verb's help, as in "reg path --foo"; "help reg frob" refers to "help help".
TEST(CommandLineTest, UsageErrorsLookTheSameInEveryCommand)
{
    static const struct {
        const char* name;
        QStringList args;
        const char* firstLine;
        const char* usage;  // the start of the second line, or nullptr
    } cases[] = {
        {"sim: unknown option", {"sim", "--foo"}, "kestrine sim: unknown option --foo (see kestrine help sim)",
         "usage: kestrine sim "},
        {"sim: value to a flag", {"sim", "--quiet=yes"}, "kestrine sim: --quiet takes no value (see kestrine help sim)",
         "usage: kestrine sim "},
        {"serve: unknown option", {"serve", "--foo"}, "kestrine serve: unknown option --foo (see kestrine help serve)",
         "usage: kestrine serve "},
        {"serve: missing value", {"serve", "--address"},
         "kestrine serve: --address needs a D-Bus address (see kestrine help serve)", "usage: kestrine serve "},
        {"serve: an argument", {"serve", "now"}, "kestrine serve: unexpected argument now (see kestrine help serve)",
         "usage: kestrine serve "},
        {"reg: unknown option", {"reg", "--foo"}, "kestrine reg: unknown option --foo (see kestrine help reg)",
         "usage: kestrine reg "},
        {"reg: unknown verb option", {"reg", "path", "--foo"},
         "kestrine reg: unknown option --foo (see kestrine help reg path)", "usage: kestrine reg path"},
        {"regserver: unknown option", {"regserver", "--foo"},
         "kestrine regserver: unknown option --foo (see kestrine help regserver)", "usage: kestrine regserver "},
        {"unregserver: regserver's option", {"unregserver", "--exec", "/bin/true"},
         "kestrine unregserver: unknown option --exec (see kestrine help unregserver)", "usage: kestrine unregserver "},
        {"help: unknown command", {"help", "frob"}, "kestrine help: unknown command 'frob' (see kestrine help)", nullptr},
        {"help: unknown verb", {"help", "reg", "frob"},
         "kestrine help: no verb 'frob' in kestrine reg (see kestrine help help)", "usage: kestrine help "},
        {"unknown command", {"frob"}, "kestrine: unknown command 'frob' (see kestrine help)", nullptr},
        {"unknown global option", {"--foo", "sim"}, "kestrine: unknown option --foo (see kestrine help)", nullptr},
        {"global option without its value", {"--registry"}, "kestrine: --registry needs a file name (see kestrine help)",
         nullptr},
    };
    // Cases with usage set to nullptr leave the second line unchecked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun r = kestrine(c.args);
        EXPECT_EQ(r.code, HelpText::UsageExit) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
        EXPECT_EQ(firstLine(r.err), QLatin1String(c.firstLine)) << r.err.toStdString();
        if (c.usage)
            EXPECT_TRUE(r.err.section(u'\n', 1, 1).startsWith(QLatin1String(c.usage))) << r.err.toStdString();
    }
    // Bare kestrine with no arguments prints the top-level usage to standard error and fails with
    // the usage exit code.
    const ProgramRun bare = kestrine({});
    EXPECT_EQ(bare.code, HelpText::UsageExit);
    EXPECT_TRUE(bare.err.startsWith("usage: kestrine ")) << bare.err.toStdString();
}

// "reg path" prints the store's path. So the output equals the given store plus a newline only if
// --registry was taken, whether it came before the command, joined with =, before the verb or
// after it, and also next to -v.
TEST(CommandLineTest, GlobalOptionsWorkBeforeOrAfterTheCommand)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString store = dir.filePath(QStringLiteral("store.db"));
    static const struct {
        const char* name;
        QStringList args;  // STORE stands for the store's path
    } cases[] = {
        {"before the command", {"--registry", "STORE", "reg", "path"}},
        {"before the command, with =", {"--registry=STORE", "reg", "path"}},
        {"before the verb", {"reg", "--registry", "STORE", "path"}},
        {"after the verb", {"reg", "path", "--registry", "STORE"}},
        {"with -v before the command", {"-v", "--registry", "STORE", "reg", "path"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList args = c.args;
        // STORE is replaced by the real path in the temporary folder, so the case table can stay
        // static.
        args.replaceInStrings(QStringLiteral("STORE"), store);
        const ProgramRun r = kestrine(args);
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        EXPECT_EQ(r.out, store + u'\n');
    }
    // sim takes the store before and after the command alike: a store in a
    // folder that does not exist stops it before it runs.
    for (const QStringList& args : {QStringList{"--registry", "/nonexistent/dir/s.db", "sim"},
                                    QStringList{"sim", "--registry=/nonexistent/dir/s.db"}}) {
        SCOPED_TRACE(args.join(u' ').toStdString());
        const ProgramRun r = kestrine(args);
        // The folder check happens before the simulation starts, so the error is a usage error
        // naming the store, whichever side of the command the option is on.
        EXPECT_EQ(r.code, HelpText::UsageExit);
        EXPECT_TRUE(r.err.contains("kestrine sim: no folder for the store /nonexistent/dir/s.db")) << r.err.toStdString();
    }
}

// A scenario that runs in a moment: ready, one touch, Terminate. Empty
// when it cannot be written.
static QString quickScenario(const QTemporaryDir& dir)
{
    // A time scale of 0 and no warm-up keep the run short. The file is closed by QFile's
    // destructor when the function returns, before any caller runs kestrine.
    const QString path = dir.filePath(QStringLiteral("quick.json"));
    QFile f(path);
    // An invalid dir leaves the path without a folder to write into, so the empty return lets the
    // caller's ASSERT stop the test.
    if (!dir.isValid() || !f.open(QIODevice::WriteOnly))
        return {};
    f.write(R"({"controller": {"timeScale": 0}, "machine": {"warmUp": 0},
                "steps": [{"waitFor": "ready"}, {"touch": "sphere"}, {"host": "Terminate"}]})");
    return path;
}

// With "--trace -" standard output must hold only trace lines, each one valid JSON. The
// transcript, with its Summary and a note of where the trace went, moves to standard error.
TEST(CommandLineTest, SimTraceToStandardOutputMovesTheTranscriptToStandardError)
{
    QTemporaryDir dir;
    const QString scenario = quickScenario(dir);
    ASSERT_FALSE(scenario.isEmpty());
    const ProgramRun r = kestrine({QStringLiteral("sim"), scenario, QStringLiteral("--trace"), QStringLiteral("-")});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    // The output ends with a newline, so splitting leaves an empty last element. That element is
    // checked for emptiness and then left out of the JSON check.
    const QStringList lines = r.out.split(u'\n');
    // More than 20 lines shows that a real trace was written, not a stray line that happens to
    // parse.
    ASSERT_GT(lines.size(), 20) << r.out.toStdString();
    EXPECT_TRUE(lines.last().isEmpty()) << "every line ends";
    for (const QString& line : lines.mid(0, lines.size() - 1)) {
        QJsonParseError e;
        QJsonDocument::fromJson(line.toUtf8(), &e);
        ASSERT_EQ(e.error, QJsonParseError::NoError) << "only the trace on standard output: " << line.toStdString();
    }
    EXPECT_TRUE(r.err.contains("Summary")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("trace     standard output")) << r.err.toStdString();

    // "--server-trace -" with --server is refused as a usage error and writes nothing to standard
    // output.
    const ProgramRun server = kestrine({QStringLiteral("sim"), QStringLiteral("--server"), QStringLiteral("--server-trace"),
                                 QStringLiteral("-")});
    EXPECT_EQ(server.code, HelpText::UsageExit);
    EXPECT_TRUE(server.out.isEmpty());
}

// The points as CSV on standard output, the transcript beside them on
// standard error; two outputs cannot share standard output.
TEST(CommandLineTest, SimPointsToStandardOutput)
{
    QTemporaryDir dir;
    const QString scenario = quickScenario(dir);
    ASSERT_FALSE(scenario.isEmpty());
    const ProgramRun r = kestrine({QStringLiteral("sim"), scenario, QStringLiteral("--points"), QStringLiteral("-")});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    // CSV rows end in CRLF; SkipEmptyParts drops the empty piece after the last row, leaving the
    // header and one row for the single touch.
    const QStringList rows = r.out.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(rows.size(), 2) << "the header and one touch: " << r.out.toStdString();
    EXPECT_TRUE(rows[0].startsWith(QLatin1String("kind,x,y,z"))) << rows[0].toStdString();
    EXPECT_TRUE(rows[1].startsWith(QLatin1String("touch,"))) << rows[1].toStdString();
    EXPECT_TRUE(r.err.contains("Summary")) << r.err.toStdString();
    // The test process and kestrine share a working directory, so a file named "-" there would
    // mean the dash was taken as a file name.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("-")));

    const ProgramRun both = kestrine({QStringLiteral("sim"), scenario, QStringLiteral("--points"), QStringLiteral("-"),
                                      QStringLiteral("--trace=-")});
    // --points and --trace cannot both write to standard output, so giving both is a usage error.
    EXPECT_EQ(both.code, HelpText::UsageExit);
    EXPECT_TRUE(both.err.contains("only one of --trace and --points")) << both.err.toStdString();
}

// Each kestrine category, created before the switch, must follow setVerboseLogging for debug
// output only, while warnings stay on. A Qt category must keep debug off even when verbose is on.
// Verbose logging ends switched off.
TEST(CommandLineTest, VerboseTurnsOnTheDebugOutputOfKestrinesCategories)
{
    // Names as the categories in src/ have them.
    for (const char* name : {"kestrine.agent", "kestrine.bus", "kestrine.sim.controller", "kestrine.registry"}) {
        SCOPED_TRACE(name);
        QLoggingCategory category(name);
        CommandLine::setVerboseLogging(true);
        EXPECT_TRUE(category.isDebugEnabled());
        CommandLine::setVerboseLogging(false);
        EXPECT_FALSE(category.isDebugEnabled());
        EXPECT_TRUE(category.isWarningEnabled()) << "only debug output is switched";
    }
    QLoggingCategory other("qt.core.other");
    CommandLine::setVerboseLogging(true);
    EXPECT_FALSE(other.isDebugEnabled()) << "Qt's own categories stay as they are";
    CommandLine::setVerboseLogging(false);
}

// ManPage::text() is the one source of the manual page. The copy in the source tree, the built
// copy (if the build wrote one) and "help --man" must all equal it. Every global, command and verb
// option must appear escaped, each command needs its .SS heading, and each synopsis form must sit
// on its own line after ".B kestrine".
TEST(CommandLineTest, TheManualPageComesFromTheHelpTables)
{
    const QString page = ManPage::text();
    // The copy kept in the tree and the one the build writes are current.
    EXPECT_EQ(readText(sourceFile("docs/man/kestrine.1")), page)
        << "regenerate with: build/bin/kestrine help --man > docs/man/kestrine.1";
    const QString built = QStringLiteral(KESTRINE_BINARY_DIR "/man/kestrine.1");
    if (QFile::exists(built))
        EXPECT_EQ(readText(built), page);
    EXPECT_EQ(kestrine({QStringLiteral("help"), QStringLiteral("--man")}).out, page);

    // Options are matched after ManPage::escape, since the page holds their roff-escaped form.
    auto everyOption = [&](std::span<const Option> options) {
        for (const Option& o : options)
            EXPECT_TRUE(page.contains(ManPage::escape(QLatin1String(o.name)))) << o.name;
    };
    everyOption(HelpText::globalOptions());
    for (const HelpText::Command& c : HelpText::commands()) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(page.contains(QStringLiteral(".SS \"kestrine %1").arg(QLatin1String(c.name))));
        // Each form of a command of several (regserver) on a line of its
        // own in the synopsis.
        for (const QString& form : QString::fromUtf8(c.synopsis).split(u'\n'))
            EXPECT_TRUE(page.contains(QStringLiteral(".B kestrine\n") + ManPage::escape(form) + u'\n')) << form.toStdString();
        everyOption(c.options);
        for (const HelpText::Command& verb : c.verbs)
            everyOption(verb.options);
    }

    // A heading is one line: its quotes close on it.
    for (const QString& line : page.split(u'\n')) {
        // A heading whose quotes do not close on its own line would pull the next lines into it.
        if (line.startsWith(QLatin1String(".SS ")))
            EXPECT_TRUE(line.count(u'"') == 2 && line.endsWith(u'"')) << line.toStdString();
    }

    // Roff that groff reads without a warning (when groff is there).
    const QString groff = QStandardPaths::findExecutable(QStringLiteral("groff"));
    // Without groff the roff check is skipped; the other checks above have already run.
    if (groff.isEmpty())
        return;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // -ww turns on all of groff's warnings and -z discards the output, so any warning shows as
    // text on standard error.
    const ProgramRun check = runProgram(groff, {QStringLiteral("-man"), QStringLiteral("-ww"), QStringLiteral("-z"),
                                         sourceFile("docs/man/kestrine.1")});
    EXPECT_EQ(check.code, 0);
    EXPECT_TRUE(check.err.isEmpty()) << check.err.toStdString();
}

// The bash and zsh scripts in the tree must equal what ShellCompletion generates, and each
// command's options must appear in both scripts.
TEST(CommandLineTest, TheCompletionScriptsAreCurrent)
{
    EXPECT_EQ(readText(sourceFile("resources/completion/kestrine.bash")), ShellCompletion::bash())
        << "regenerate with: build/bin/kestrine help --completion bash > resources/completion/kestrine.bash";
    EXPECT_EQ(readText(sourceFile("resources/completion/_kestrine")), ShellCompletion::zsh())
        << "regenerate with: build/bin/kestrine help --completion zsh > resources/completion/_kestrine";
    const QString bash = ShellCompletion::bash(), zsh = ShellCompletion::zsh();
    for (const HelpText::Command& c : HelpText::commands()) {
        for (const Option& o : c.options) {
            EXPECT_TRUE(bash.contains(QLatin1String(o.name))) << c.name << " " << o.name;
            EXPECT_TRUE(zsh.contains(QLatin1String(o.name))) << c.name << " " << o.name;
        }
    }
}

// Runs the bash script in a folder with known files and reads its completions. words holds the
// command line split at spaces, and COMP_CWORD is the last index. For "kestrine " the split gives
// "kestrine" and an empty word, so index 1 completes an empty word. COMPREPLY is printed one per
// line and sorted, so the order of the reply does not matter.
TEST(CommandLineTest, BashCompletesCommandsVerbsOptionsAndFiles)
{
    const QString bash = QStandardPaths::findExecutable(QStringLiteral("bash"));
    if (bash.isEmpty())
        GTEST_SKIP() << "no bash";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Opening for writing creates each file empty; the temporary QFile closes it right away. The
    // file names let both plain and spaced names complete.
    for (const char* name : {"run.json", "run two.json", "store.db"})
        QFile(dir.filePath(QLatin1String(name))).open(QIODevice::WriteOnly);
    QDir(dir.path()).mkdir(QStringLiteral("services"));

    static const struct {
        const char* words;  // the command line up to the word being completed
        const char* reply;  // COMPREPLY, one word to a line, sorted
    } cases[] = {
        {"kestrine s", "serve\nsim\nstatus"},
        {"kestrine ", "doctor\nhelp\nreg\nregserver\nserve\nsim\nstatus\nunregserver"},
        {"kestrine --reg", "--registry"},
        {"kestrine --registry store.db s", "serve\nsim\nstatus"},
        {"kestrine sim --tr", "--trace"},
        {"kestrine sim -", "--help\n--plot\n--points\n--print-demo\n--quiet\n--registry\n--server\n--server-trace\n"
                           "--trace\n--verbose\n-h\n-q\n-v"},
        {"kestrine sim run", "run two.json\nrun.json"},
        {"kestrine sim --trace st", "store.db"},
        {"kestrine serve --gr", "--grace"},
        {"kestrine serve --grace ", ""},
        {"kestrine reg ", "add\ncheck\ndelete\nexport\nimport\npath\nprotect\nquery\nunprotect"},
        {"kestrine reg --registry store.db q", "query"},
        {"kestrine reg query HKLM --re", "--recursive"},
        {"kestrine reg add HKLM --type REG_D", "REG_DWORD"},
        {"kestrine reg import r", "run two.json\nrun.json"},
        {"kestrine regserver --services s", "services"},
        {"kestrine unregserver --e", ""},
        {"kestrine help re", "reg\nregserver"},
        {"kestrine help reg ex", "export"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        // The words as bash would split them ("run two" aside: no case needs it).
        QStringList words = QString::fromLatin1(c.words).split(u' ');
        QString array;
        for (const QString& w : words)
            array += QStringLiteral(" '%1'").arg(w);
        const QString script = QStringLiteral("source '%1'; COMP_WORDS=(%2); COMP_CWORD=%3; _kestrine; "
                                              "printf '%s\\n' \"${COMPREPLY[@]}\" | sort")
                                   .arg(sourceFile("resources/completion/kestrine.bash"), array)
                                   .arg(words.size() - 1);
        const ProgramRun r = runProgram(bash, {QStringLiteral("-c"), script}, dir.path());
        ASSERT_EQ(r.code, 0) << r.err.toStdString();
        // An empty COMPREPLY still prints one empty line, which trimming turns into the empty
        // reply that the cases without completions expect.
        EXPECT_EQ(r.out.trimmed(), QLatin1String(c.reply)) << r.out.toStdString();
    }
}

TEST(CommandLineTest, ZshReadsItsCompletionScript)
{
    const QString zsh = QStandardPaths::findExecutable(QStringLiteral("zsh"));
    if (zsh.isEmpty())
        GTEST_SKIP() << "no zsh";
    // zsh -n reads and checks the syntax of the script without running it.
    const ProgramRun r = runProgram(zsh, {QStringLiteral("-n"), sourceFile("resources/completion/_kestrine")});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
}

} // namespace
