# Completion of latchsweep's options and of its target (a file or a folder)
# for bash.

_latchsweep() {
    local current=${COMP_WORDS[COMP_CWORD]}
    case $current in
    --wait=* | --gentle=*)
        # A number of seconds: nothing to offer.
        COMPREPLY=()
        ;;
    -*)
        mapfile -t COMPREPLY < <(compgen -W '--list -l --yes -y --wait --wait= --gentle
            --gentle= -g --json --pause --version --help -h' -- "$current")
        # --wait= and --gentle= are completed with their number still to come.
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace
        ;;
    *)
        compopt -o filenames
        mapfile -t COMPREPLY < <(compgen -f -- "$current")
        ;;
    esac
}
complete -F _latchsweep latchsweep
