# bash completion for kestrine. Made by `kestrine help --completion bash` from
# the command's own help tables; do not edit.

# compgen's answers, one to a line (file names may hold spaces).
_kestrine_reply()
{
    local words IFS=$' \t\n'
    words=$(compgen "$@" -- "$cur")
    IFS=$'\n'
    COMPREPLY=( $words )
}

_kestrine()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev= command= word i
    local -a args=()
    (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}
    # The command and its arguments so far; option values are skipped.
    for (( i = 1; i < COMP_CWORD; i++ )); do
        word=${COMP_WORDS[i]}
        case $word in
            --registry|--trace|--points|--plot|--server-trace|--path|--library|--services|--exec|--address|--name|--bus-name|--grace|--value|--data|--separator|--user-key|--class|--description|--type) (( i++ )) ;;
            -*) ;;
            *) if [[ -z $command ]]; then command=$word; else args+=("$word"); fi ;;
        esac
    done
    case $prev in
        --registry|--trace|--points|--plot|--server-trace|--path|--library|--exec) _kestrine_reply -f; return ;;
        --services) _kestrine_reply -d; return ;;
        --type) _kestrine_reply -W "REG_SZ REG_EXPAND_SZ REG_MULTI_SZ REG_DWORD REG_QWORD REG_BINARY REG_NONE"; return ;;
        --address|--name|--bus-name|--grace|--value|--data|--separator|--user-key|--class|--description) COMPREPLY=(); return ;;
    esac
    case $command in
        '')
            if [[ $cur == -* ]]; then _kestrine_reply -W "--registry -v --verbose -h --help --version"
            else _kestrine_reply -W "sim reg serve status doctor regserver unregserver help"; fi ;;
        sim)
            if [[ $cur == -* ]]; then _kestrine_reply -W "--trace --points --plot --registry --server --server-trace -q --quiet -v --verbose --print-demo -h --help"
            else _kestrine_reply -f; fi ;;
        reg)
            if (( ${#args[@]} == 0 )); then
                if [[ $cur == -* ]]; then _kestrine_reply -W "--registry -h --help"
                else _kestrine_reply -W "query add delete import export protect unprotect check path"; fi
                return
            fi
            case ${args[0]} in
                query)
                    if [[ $cur == -* ]]; then _kestrine_reply -W "--value --default --recursive -h --help"
                    else COMPREPLY=(); fi ;;
                add)
                    if [[ $cur == -* ]]; then _kestrine_reply -W "--value --default --type --data --separator --force -h --help"
                    else COMPREPLY=(); fi ;;
                delete)
                    if [[ $cur == -* ]]; then _kestrine_reply -W "--value --default --all-values --force -h --help"
                    else COMPREPLY=(); fi ;;
                import)
                    if [[ $cur == -* ]]; then _kestrine_reply -W "-h --help"
                    else _kestrine_reply -f; fi ;;
                export)
                    if [[ $cur == -* ]]; then _kestrine_reply -W "--force -h --help"
                    else _kestrine_reply -f; fi ;;
                protect)
                    if [[ $cur == -* ]]; then _kestrine_reply -W "--check -h --help"
                    else COMPREPLY=(); fi ;;
                unprotect)
                    if [[ $cur == -* ]]; then _kestrine_reply -W "-h --help"
                    else COMPREPLY=(); fi ;;
                check)
                    if [[ $cur == -* ]]; then _kestrine_reply -W "-h --help"
                    else COMPREPLY=(); fi ;;
                path)
                    if [[ $cur == -* ]]; then _kestrine_reply -W "-h --help"
                    else COMPREPLY=(); fi ;;
                *) COMPREPLY=() ;;
            esac ;;
        serve)
            if [[ $cur == -* ]]; then _kestrine_reply -W "--address --name --trace --registry --grace --driven-clock -v --verbose -h --help"
            else COMPREPLY=(); fi ;;
        status)
            if [[ $cur == -* ]]; then _kestrine_reply -W "--address --json -v --verbose -h --help"
            else COMPREPLY=(); fi ;;
        doctor)
            if [[ $cur == -* ]]; then _kestrine_reply -W "--address --registry --services --user-key --json -v --verbose -h --help"
            else COMPREPLY=(); fi ;;
        regserver)
            if [[ $cur == -* ]]; then _kestrine_reply -W "--registry --exec --services --class --bus-name --path --library --description -v --verbose -h --help"
            else COMPREPLY=(); fi ;;
        unregserver)
            if [[ $cur == -* ]]; then _kestrine_reply -W "--registry --services --class -v --verbose -h --help"
            else COMPREPLY=(); fi ;;
        help)
            if [[ $cur == -* ]]; then _kestrine_reply -W "-h --help"
            elif (( ${#args[@]} == 0 )); then _kestrine_reply -W "sim reg serve status doctor regserver unregserver help"
            elif (( ${#args[@]} == 1 )) && [[ ${args[0]} == reg ]]; then _kestrine_reply -W "query add delete import export protect unprotect check path"
            else COMPREPLY=(); fi ;;
        *) _kestrine_reply -f ;;
    esac
}

complete -o filenames -F _kestrine kestrine
