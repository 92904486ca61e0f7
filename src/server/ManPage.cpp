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
        ".SH SEE ALSO\n"
        "The documentation in Kestrine's docs/ folder: scenarios.md, trace.md,\n"
        "registry.md, dbus.md, logging.md.\n");
    return out;
}

} // namespace kestrine::server
