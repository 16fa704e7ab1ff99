# shellcheck shell=bash
# Bash completion for ipctalk: its programs and stand-ins, list, demo and the scenes, and the
# options. The names come from the ipctalk being completed, so they are always its own.
_ipctalk() {
  local cur="${COMP_WORDS[COMP_CWORD]}" command="${COMP_WORDS[0]}" words
  if [ "$COMP_CWORD" -eq 1 ]; then
    words="$("$command" list 2>/dev/null | cut -d' ' -f1) list demo --help --version"
  elif [ "${COMP_WORDS[1]}" = demo ]; then
    words="$("$command" demo --list 2>/dev/null) --list --help"
  else
    # The arguments of a program: whatever it takes, files included.
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    return 0
  fi
  mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}
complete -F _ipctalk ipctalk
