# bash completion for zel.
#
# zel prints the candidates for a command line when its last argument is
# --generate-bash-completion: it is given the words typed so far and then the
# word under the cursor (empty when there is none). bash filters the
# candidates by that word.
_zel_complete() {
  local cur="${COMP_WORDS[COMP_CWORD]}"
  local -a typed=("${COMP_WORDS[@]:1:COMP_CWORD-1}")
  local candidates
  candidates=$("${COMP_WORDS[0]}" "${typed[@]}" "$cur" --generate-bash-completion 2>/dev/null)
  local IFS=$'\n'
  COMPREPLY=($(compgen -W "$candidates" -- "$cur"))
}
complete -o bashdefault -o default -F _zel_complete zel
