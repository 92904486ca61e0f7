#include "server/ShellCompletion.h"

#include "server/HelpText.h"

#include <QMap>

namespace kestrine::server {

namespace {

using Command = HelpText::Command;

const char* const RegTypes = "REG_SZ REG_EXPAND_SZ REG_MULTI_SZ REG_DWORD REG_QWORD REG_BINARY REG_NONE";

QString optionWords(std::span<const Option> options)
{
    QStringList words;
    for (const Option& o : options) {
        if (o.shortName != 0)
            words << QStringLiteral("-%1").arg(QLatin1Char(o.shortName));
        words << QLatin1String(o.name);
    }
    return words.join(u' ');
}

QString commandWords(std::span<const Command> commands)
{
    QStringList words;
    for (const Command& c : commands)
        words << QLatin1String(c.name);
    return words.join(u' ');
}

// Every option that takes a value, by kind, over all tables: the script
// skips their values when it looks for the command, and completes them.
QMap<ValueKind, QStringList> valuedOptions()
{
    QMap<ValueKind, QStringList> byKind;
    auto add = [&](std::span<const Option> options) {
        for (const Option& o : options) {
            if (!o.takesValue())
                continue;
            QStringList& names = byKind[o.kind];
            if (!names.contains(QLatin1String(o.name)))
                names << QLatin1String(o.name);
        }
    };
    add(HelpText::globalOptions());
    for (const Command& c : HelpText::commands()) {
        add(c.options);
        for (const Command& verb : c.verbs)
            add(verb.options);
    }
    return byKind;
}

QString bashArguments(const Command& c)
{
    return c.arguments == ValueKind::File ? QStringLiteral("_kestrine_reply -f") : QStringLiteral("COMPREPLY=()");
}

// ---- zsh -----------------------------------------------------------------------------------------

QString zshText(const char* help)
{
    // The first line up to a parenthesis or semicolon: what the option is,
    // without its details.
    QString text = QString::fromUtf8(help).section(u'\n', 0, 0);
    for (const char* end : {" (", ";"}) {
        const qsizetype at = text.indexOf(QLatin1String(end));
        if (at > 0)
            text.truncate(at);
    }
    text = text.simplified();
    text.replace(u'\\', QLatin1String("\\\\"));
    text.replace(u'[', QLatin1String("\\["));
    text.replace(u']', QLatin1String("\\]"));
    text.replace(u'\'', QLatin1String("'\\''"));
    return text;
}

QString zshAction(ValueKind kind, const char* valueName)
{
    const QString name = QString::fromLatin1(valueName).toLower();
    switch (kind) {
    case ValueKind::File:
    case ValueKind::Command: return QStringLiteral(":%1:_files").arg(name);
    case ValueKind::Folder: return QStringLiteral(":%1:_files -/").arg(name);
    case ValueKind::RegType: return QStringLiteral(":%1:(%2)").arg(name, QLatin1String(RegTypes));
    default: return QStringLiteral(":%1: ").arg(name);
    }
}

QString zshOptionSpecs(std::span<const Option> options, const QString& indent)
{
    QString out;
    for (const Option& o : options) {
        const QString help = zshText(o.help);
        const QString equals = o.takesValue() ? QStringLiteral("=") : QString();
        const QString action = o.takesValue() ? zshAction(o.kind, o.valueName) : QString();
        out += indent;
        if (o.shortName != 0) {
            out += QStringLiteral("'(-%1 %2)'{-%1,%2%3}'[%4]%5' \\\n")
                       .arg(QLatin1Char(o.shortName))
                       .arg(QLatin1String(o.name), equals, help, action);
        } else {
            out += QStringLiteral("'%1%2[%3]%4' \\\n").arg(QLatin1String(o.name), equals, help, action);
        }
    }
    return out;
}

QString zshArgument(const Command& c)
{
    if (c.arguments == ValueKind::File) {
        return c.argumentPattern ? QStringLiteral("'*:file:_files -g \"%1\"'").arg(QLatin1String(c.argumentPattern))
                                 : QStringLiteral("'*:file:_files'");
    }
    if (c.arguments == ValueKind::Text)
        return QStringLiteral("'*:key: '");
    return QStringLiteral("'*: :'");
}

QString zshDescribeList(const char* variable, std::span<const Command> commands, const QString& indent)
{
    QString out = indent + QStringLiteral("local -a %1\n").arg(QLatin1String(variable));
    out += indent + QStringLiteral("%1=(\n").arg(QLatin1String(variable));
    for (const Command& c : commands)
        out += indent + QStringLiteral("  '%1:%2'\n").arg(QLatin1String(c.name), zshText(c.summary));
    out += indent + QStringLiteral(")\n");
    return out;
}

} // namespace

QString ShellCompletion::bash()
{
    const QMap<ValueKind, QStringList> valued = valuedOptions();
    QStringList all;
    for (const QStringList& names : valued)
        all += names;
    const QString fileOptions = (valued.value(ValueKind::File) + valued.value(ValueKind::Command)).join(u'|');
    const QString folderOptions = valued.value(ValueKind::Folder).join(u'|');
    const QString typeOptions = valued.value(ValueKind::RegType).join(u'|');
    QStringList other;
    for (auto it = valued.begin(); it != valued.end(); ++it) {
        if (it.key() != ValueKind::File && it.key() != ValueKind::Command && it.key() != ValueKind::Folder
            && it.key() != ValueKind::RegType)
            other += it.value();
    }

    QString out = QStringLiteral(
        "# bash completion for kestrine. Made by `kestrine help --completion bash` from\n"
        "# the command's own help tables; do not edit.\n"
        "\n"
        "# compgen's answers, one to a line (file names may hold spaces).\n"
        "_kestrine_reply()\n"
        "{\n"
        "    local words IFS=$' \\t\\n'\n"
        "    words=$(compgen \"$@\" -- \"$cur\")\n"
        "    IFS=$'\\n'\n"
        "    COMPREPLY=( $words )\n"
        "}\n"
        "\n"
        "_kestrine()\n"
        "{\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev= command= word i\n"
        "    local -a args=()\n"
        "    (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        "    # The command and its arguments so far; option values are skipped.\n"
        "    for (( i = 1; i < COMP_CWORD; i++ )); do\n"
        "        word=${COMP_WORDS[i]}\n"
        "        case $word in\n"
        "            %1) (( i++ )) ;;\n"
        "            -*) ;;\n"
        "            *) if [[ -z $command ]]; then command=$word; else args+=(\"$word\"); fi ;;\n"
        "        esac\n"
        "    done\n"
        "    case $prev in\n"
        "        %2) _kestrine_reply -f; return ;;\n"
        "        %3) _kestrine_reply -d; return ;;\n"
        "        %4) _kestrine_reply -W \"%5\"; return ;;\n"
        "        %6) COMPREPLY=(); return ;;\n"
        "    esac\n")
                      .arg(all.join(u'|'), fileOptions, folderOptions, typeOptions, QLatin1String(RegTypes),
                           other.join(u'|'));
    out += QStringLiteral(
               "    case $command in\n"
               "        '')\n"
               "            if [[ $cur == -* ]]; then _kestrine_reply -W \"%1\"\n"
               "            else _kestrine_reply -W \"%2\"; fi ;;\n")
               .arg(optionWords(HelpText::globalOptions()), commandWords(HelpText::commands()));
    for (const Command& c : HelpText::commands()) {
        out += QStringLiteral("        %1)\n").arg(QLatin1String(c.name));
        if (QLatin1String(c.name) == QLatin1String("help")) {
            out += QStringLiteral(
                       "            if [[ $cur == -* ]]; then _kestrine_reply -W \"%1\"\n"
                       "            elif (( ${#args[@]} == 0 )); then _kestrine_reply -W \"%2\"\n"
                       "            elif (( ${#args[@]} == 1 )) && [[ ${args[0]} == reg ]]; then _kestrine_reply -W \"%3\"\n"
                       "            else COMPREPLY=(); fi ;;\n")
                       .arg(optionWords(c.options), commandWords(HelpText::commands()),
                            commandWords(HelpText::command(u"reg")->verbs));
            continue;
        }
        if (c.verbs.empty()) {
            out += QStringLiteral(
                       "            if [[ $cur == -* ]]; then _kestrine_reply -W \"%1\"\n"
                       "            else %2; fi ;;\n")
                       .arg(optionWords(c.options), bashArguments(c));
            continue;
        }
        out += QStringLiteral(
                   "            if (( ${#args[@]} == 0 )); then\n"
                   "                if [[ $cur == -* ]]; then _kestrine_reply -W \"%1\"\n"
                   "                else _kestrine_reply -W \"%2\"; fi\n"
                   "                return\n"
                   "            fi\n"
                   "            case ${args[0]} in\n")
                   .arg(optionWords(c.options), commandWords(c.verbs));
        for (const Command& verb : c.verbs) {
            out += QStringLiteral(
                       "                %1)\n"
                       "                    if [[ $cur == -* ]]; then _kestrine_reply -W \"%2\"\n"
                       "                    else %3; fi ;;\n")
                       .arg(QLatin1String(verb.name), optionWords(verb.options), bashArguments(verb));
        }
        out += QStringLiteral(
            "                *) COMPREPLY=() ;;\n"
            "            esac ;;\n");
    }
    out += QStringLiteral(
        "        *) _kestrine_reply -f ;;\n"
        "    esac\n"
        "}\n"
        "\n"
        "complete -o filenames -F _kestrine kestrine\n");
    return out;
}

QString ShellCompletion::zsh()
{
    const QString in2 = QStringLiteral("  ");
    const QString in6 = QStringLiteral("      ");
    const QString in10 = QStringLiteral("          ");
    const Command* reg = HelpText::command(u"reg");
    QString out = QStringLiteral(
        "#compdef kestrine\n"
        "# zsh completion for kestrine. Made by `kestrine help --completion zsh` from\n"
        "# the command's own help tables; do not edit.\n"
        "\n"
        "_kestrine() {\n"
        "  local curcontext=$curcontext state line ret=1\n");
    out += zshDescribeList("commands", HelpText::commands(), in2);
    out += zshDescribeList("verbs", reg->verbs, in2);
    out += QStringLiteral("  _arguments -C \\\n") + zshOptionSpecs(HelpText::globalOptions(), QStringLiteral("    "))
           + QStringLiteral(
               "    '1: :->command' \\\n"
               "    '*:: :->args' && ret=0\n"
               "  case $state in\n"
               "    command) _describe -t commands 'kestrine command' commands && ret=0 ;;\n"
               "    args)\n"
               "      curcontext=${curcontext%:*:*}:kestrine-$words[1]:\n"
               "      case $words[1] in\n");
    for (const Command& c : HelpText::commands()) {
        out += QStringLiteral("        %1)\n").arg(QLatin1String(c.name));
        if (QLatin1String(c.name) == QLatin1String("help")) {
            out += in10 + QStringLiteral("_arguments \\\n") + zshOptionSpecs(c.options, in10 + in2)
                   + in10 + QStringLiteral("  '1: :_describe -t commands command commands' \\\n")
                   + in10 + QStringLiteral("  '2: :_describe -t verbs verb verbs' && ret=0 ;;\n");
            continue;
        }
        if (c.verbs.empty()) {
            out += in10 + QStringLiteral("_arguments \\\n") + zshOptionSpecs(c.options, in10 + in2) + in10
                   + QStringLiteral("  %1 && ret=0 ;;\n").arg(zshArgument(c));
            continue;
        }
        out += in10 + QStringLiteral("_arguments -C \\\n") + zshOptionSpecs(c.options, in10 + in2) + in10
               + QStringLiteral("  '1: :->verb' '*:: :->verbargs' && ret=0\n") + in10
               + QStringLiteral("case $state in\n") + in10
               + QStringLiteral("  verb) _describe -t verbs 'kestrine reg verb' verbs && ret=0 ;;\n") + in10
               + QStringLiteral("  verbargs)\n") + in10 + QStringLiteral("    case $words[1] in\n");
        for (const Command& verb : c.verbs) {
            out += in10 + QStringLiteral("      %1) _arguments \\\n").arg(QLatin1String(verb.name))
                   + zshOptionSpecs(verb.options, in10 + QStringLiteral("          ")) + in10
                   + QStringLiteral("          %1 && ret=0 ;;\n").arg(zshArgument(verb));
        }
        out += in10 + QStringLiteral("    esac ;;\n") + in10 + QStringLiteral("esac ;;\n");
    }
    out += in6 + QStringLiteral("esac ;;\n");
    out += QStringLiteral(
        "  esac\n"
        "  return ret\n"
        "}\n"
        "\n"
        "_kestrine \"$@\"\n");
    return out;
}

} // namespace kestrine::server
