# bash completion for zel.
#
# zel prints the candidates for the words typed so far when the line ends
# with --generate-bash-completion; this function hands them to bash. Options
# are offered when the current word starts with a dash.
_zel_complete() {
  local cur="${COMP_WORDS[COMP_CWORD]}"
  local -a typed=("${COMP_WORDS[@]:1:COMP_CWORD-1}")
  local candidates
  if [[ "$cur" == -* ]]; then
    candidates=$("${COMP_WORDS[0]}" "${typed[@]}" "$cur" --generate-bash-completion 2>/dev/null)
  else
    candidates=$("${COMP_WORDS[0]}" "${typed[@]}" --generate-bash-completion 2>/dev/null)
  fi
  local IFS=$'\n'
  COMPREPLY=($(compgen -W "$candidates" -- "$cur"))
}
complete -o bashdefault -o default -F _zel_complete zel
