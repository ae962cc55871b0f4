# Completion of latchsweep's options and of its target (a file or a folder)
# for bash, with bash-completion's helpers.

_latchsweep() {
    local cur prev words cword
    # "=" joined to its word: --wait=5 is one word here, as the program reads it.
    _init_completion -n = || return
    case $cur in
    --wait=* | --gentle=*)
        # A number of seconds: nothing to offer.
        COMPREPLY=()
        ;;
    -*)
        # Each option as the program takes it: short ones stand alone.
        mapfile -t COMPREPLY < <(compgen -W '--list -l --yes -y --wait --wait= --gentle
            --gentle= -g --json --pause --version --help -h' -- "$cur")
        # --wait= and --gentle= are completed with their number still to come.
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace
        ;;
    *)
        _filedir
        ;;
    esac
}
complete -F _latchsweep latchsweep
