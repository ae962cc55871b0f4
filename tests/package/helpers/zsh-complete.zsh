# zsh -f zsh-complete.zsh WORDS
# What zsh's completion offers after WORDS, one match a line: an interactive
# zsh on a pseudo-terminal, with only zsh's own defaults (no startup files,
# its compiled-in fpath), is sent WORDS and a Tab; each match that a
# completion function adds is printed as it is added.
zmodload zsh/zpty
zpty shell zsh -f -i
zpty -w shell "PS1='' PROMPT='' RPROMPT=''"
zpty -w shell 'autoload -Uz compinit && compinit -u -D'
zpty -w shell 'compadd () { local -a hits; builtin compadd -O hits "$@"; (( $#hits )) && print -rl -- "<hit>"${^hits}; builtin compadd "$@" }'
zpty -w shell 'zstyle ":completion:*" menu no'
# The markers are typed in two pieces so that the echo of the line typed
# does not read as the marker.
zpty -w shell 'print -- "<rea""dy>"'
zpty -r shell line '*<ready>*'
zpty -w -n shell "$1"$'\t'
zpty -w -n shell $'\C-u'
zpty -w shell 'print -- "<do""ne>"'
typeset -aU hits
while zpty -r shell line; do
    [[ $line == *'<done>'* ]] && break
    [[ $line == *'<hit>'* ]] && hits+=("${${line##*<hit>}%%$'\r'}")
done
zpty -d shell
print -rl -- $hits
