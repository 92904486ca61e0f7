#include "server/ManPage.h"

#include "server/HelpText.h"

namespace kestrine::server {

namespace {

// Help texts are wrapped for a terminal; roff fills its own lines, so a
// paragraph becomes one line and an empty line a new paragraph.
QString paragraphs(const char* text)
{
    QString out;
    for (const QString& paragraph : QString::fromUtf8(text).split(QStringLiteral("\n\n"))) {
        if (!out.isEmpty())
            out += QStringLiteral(".PP\n");
        out += ManPage::escape(paragraph.simplified()) + u'\n';
    }
    return out;
}

QString optionItems(std::span<const Option> options)
{
    QString out;
    for (const Option& o : options) {
        out += QStringLiteral(".TP\n");
        if (o.shortName != 0)
            out += QStringLiteral("\\fB\\-%1\\fR, ").arg(QLatin1Char(o.shortName));
        out += QStringLiteral("\\fB%1\\fR").arg(ManPage::escape(QLatin1String(o.name)));
        if (o.valueName)
            out += QStringLiteral(" \\fI%1\\fR").arg(ManPage::escape(QLatin1String(o.valueName)));
        out += u'\n' + ManPage::escape(QString::fromUtf8(o.help).simplified()) + u'\n';
    }
    return out;
}

QString commandSection(const HelpText::Command& c)
{
    // A command of several forms is headed by its name, its forms following
    // one a line: a heading is one line.
    const QStringList forms = QString::fromUtf8(c.synopsis).split(u'\n');
    const QString heading = forms.size() == 1 ? forms[0] : QString::fromUtf8(c.name);
    QString out = QStringLiteral(".SS \"kestrine %1\"\n").arg(ManPage::escape(heading).replace(u'"', QLatin1String("\\(dq")));
    if (forms.size() > 1) {
        out += QStringLiteral(".nf\n");
        for (const QString& form : forms)
            out += QStringLiteral("kestrine ") + ManPage::escape(form) + u'\n';
        out += QStringLiteral(".fi\n.PP\n");
    }
    out += paragraphs(c.description);
    if (!c.options.empty())
        out += QStringLiteral(".PP\nOptions:\n.RS\n") + optionItems(c.options) + QStringLiteral(".RE\n");
    if (!c.exitStatus.empty()) {
        out += QStringLiteral(".PP\nExit status:\n.RS\n");
        for (const HelpText::ExitStatus& e : c.exitStatus) {
            out += QStringLiteral(".TP\n.B %1\n").arg(e.code);
            out += ManPage::escape(QString::fromUtf8(e.meaning).simplified()) + u'\n';
        }
        out += QStringLiteral(".RE\n");
    }
    if (c.notes)
        out += QStringLiteral(".PP\n") + paragraphs(c.notes);
    return out;
}

} // namespace

QString ManPage::escape(const QString& text)
{
    QString out;
    for (const QChar c : text) {
        if (c == u'\\')
            out += QLatin1String("\\e");
        else if (c == u'-')
            out += QLatin1String("\\-");
        else
            out += c;
    }
    // A line starting with a control character would be read as a request.
    if (out.startsWith(u'.') || out.startsWith(u'\''))
        out.prepend(QLatin1String("\\&"));
    return out;
}

QString ManPage::text()
{
    QString out = QStringLiteral(
        ".\\\" The manual page of kestrine, made by `kestrine help --man` from the\n"
        ".\\\" help tables of the command itself. Do not edit.\n"
        ".TH KESTRINE 1 \"\" \"Kestrine %1\" \"User Commands\"\n"
        ".SH NAME\n"
        "kestrine \\- machine agent for coordinate measuring machines\n"
        ".SH SYNOPSIS\n")
                      .arg(QLatin1String(HelpText::Version));
    bool first = true;
    for (const HelpText::Command& c : HelpText::commands()) {
        for (const QString& form : QString::fromUtf8(c.synopsis).split(u'\n')) {
            out += first ? QString() : QStringLiteral(".br\n");
            out += QStringLiteral(".B kestrine\n") + escape(form) + u'\n';
            first = false;
        }
    }
    out += QStringLiteral(
        ".SH DESCRIPTION\n"
        "Kestrine drives a coordinate measuring machine for a host measurement\n"
        "application: it brings the machine into service, keeps a point measurement\n"
        "armed, sends every touched point to its data port and carries out the\n"
        "machine operations the data port asks for.\n"
        ".PP\n"
        "\\fBkestrine help\\fR \\fICOMMAND\\fR and \\fBkestrine\\fR \\fICOMMAND\\fR \\fB\\-\\-help\\fR\n"
        "show the help of one command.\n"
        ".SH GLOBAL OPTIONS\n"
        "These come before the command; a command that takes them reads them after\n"
        "it as well.\n");
    out += optionItems(HelpText::globalOptions());
    out += QStringLiteral(".SH COMMANDS\n");
    for (const HelpText::Command& c : HelpText::commands()) {
        out += commandSection(c);
        for (const HelpText::Command& verb : c.verbs)
            out += commandSection(verb);
    }
    out += QStringLiteral(".SH ENVIRONMENT\n");
    auto variables = [&](std::span<const HelpText::Variable> list) {
        for (const HelpText::Variable& v : list) {
            out += QStringLiteral(".TP\n.B %1\n").arg(escape(QLatin1String(v.name)));
            out += escape(QString::fromUtf8(v.help).simplified()) + u'\n';
        }
    };
    variables(HelpText::environment());
    for (const HelpText::Command& c : HelpText::commands())
        variables(c.environment);
    out += QStringLiteral(
        ".SH FILES\n"
        ".TP\n"
        ".I $KESTRINE_HOME/registry.db\n"
        "the settings store (default $XDG_DATA_HOME/kestrine/registry.db, else\n"
        "~/.local/share/kestrine/registry.db); \\fBkestrine reg path\\fR names the one in use\n"
        ".TP\n"
        ".I $XDG_DATA_HOME/dbus\\-1/services/org.kestrine.Kestrine1.service\n"
        "the service file \\fBkestrine regserver\\fR writes, by which the session bus\n"
        "starts \\fBkestrine serve\\fR\n"
        ".TP\n"
        ".I ENU70000.DLL, DEU70000.DLL, ...\n"
        "the operator texts, data files in Kestrine's data folder\n"
        ".SH EXAMPLES\n"
        "Run the simulated machine's demo:\n"
        ".PP\n"
        ".RS\n"
        "kestrine sim\n"
        ".RE\n"
        ".PP\n"
        "Register the server with the session bus, and a host's own data port:\n"
        ".PP\n"
        ".RS\n"
        "kestrine regserver\n"
        ".br\n"
        "kestrine regserver \\-\\-class Pellow.OleDataPort \\-\\-bus\\-name com.example.Host\n"
        ".RE\n"
        ".PP\n"
        "Check what a host needs, and see the live agent's state:\n"
        ".PP\n"
        ".RS\n"
        "kestrine doctor\n"
        ".br\n"
        "kestrine status \\-\\-json\n"
        ".RE\n"
        ".PP\n"
        "Show the agent's settings and save them to a file:\n"
        ".PP\n"
        ".RS\n"
        "kestrine reg query \"HKLM\\\\SOFTWARE\\\\Korvatek\" \\-\\-recursive\n"
        ".br\n"
        "kestrine reg export \"HKLM\\\\SOFTWARE\\\\Korvatek\" settings.reg\n"
        ".RE\n"
        ".SH SEE ALSO\n"
        "The documentation in Kestrine's docs/ folder: scenarios.md, trace.md,\n"
        "registry.md, dbus.md, logging.md.\n");
    return out;
}

} // namespace kestrine::server
