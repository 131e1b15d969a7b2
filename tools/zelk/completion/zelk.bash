# bash completion for zelk. Commands and options are read from zelk's own
# --help, so they cannot drift from the program; installed as
# share/bash-completion/completions/zelk.

# The options of one command ("" for zelk itself), from its --help: one line
# per option, "NAMES VALUE" where VALUE is 1 when the option takes a value.
_zelk_options() {
    local cmd=$1 var="_zelk_opts_${1:-top}"
    if [[ -z ${!var+x} ]]; then
        local text
        text=$(command "${_zelk_prog:-zelk}" $cmd --help 2>/dev/null |
            sed -nE 's/^  (-[^ ]+)( ([A-Z][A-Z0-9:_]*)(=[^ ]*)?)?( .*)?$/\1 \3/p')
        printf -v "$var" '%s' "$text"
    fi
    printf '%s\n' "${!var}"
}

_zelk() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local _zelk_prog=${COMP_WORDS[0]}
    local commands="encode decode inspect listen send demo" cmd="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case " $commands " in *" ${COMP_WORDS[i]} "*) cmd=${COMP_WORDS[i]}; break;; esac
    done
    COMPREPLY=()
    if [[ -z $cmd && $cur != -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
        return
    fi

    local names=() valued=() line
    while read -r line; do
        [[ -n $line ]] || continue
        local spelled=${line%% *} type=${line#* }
        [[ $line == *" "* ]] || type=""
        local IFS=,
        for name in $spelled; do
            names+=("$name")
            [[ -n $type ]] && valued+=("$name")
        done
        unset IFS
    done < <(_zelk_options "$cmd")

    # The value of an option: files, directories, or nothing to offer.
    local v
    for v in "${valued[@]}"; do
        [[ $prev == "$v" ]] || continue
        case $prev in
            --files-dir) mapfile -t COMPREPLY < <(compgen -d -- "$cur") ;;
            -o|--output|--key-file|--port-file) mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
        esac
        return
    done

    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "${names[*]}" -- "$cur")
    else
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
}

complete -o filenames -F _zelk zelk
