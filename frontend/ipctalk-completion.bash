# shellcheck shell=bash
# Bash completion for ipctalk: its programs and stand-ins, list, demo and the scenes, and the
# options. The names come from the ipctalk being completed, so they are always its own.
_ipctalk() {
  local cur="${COMP_WORDS[COMP_CWORD]}" command="${COMP_WORDS[0]}" words="" scene scenes i
  COMPREPLY=()
  if [ "$COMP_CWORD" -eq 1 ]; then
    # Names that cannot be had complete to the words of ipctalk itself.
    words=$("$command" list 2>/dev/null | cut -d' ' -f1) || words=""
    words+=" list demo --help --version"
  else
    case "${COMP_WORDS[1]}" in
      # These take nothing after them.
      list | --help | -h | --version) return 0 ;;
      demo)
        # An option stands alone; after a scene come only the scenes not yet named.
        [ "$COMP_CWORD" -gt 2 ] && [ "${COMP_WORDS[2]#-}" != "${COMP_WORDS[2]}" ] && return 0
        [ "$COMP_CWORD" -eq 2 ] && words="--list --help"
        scenes=$("$command" demo --list 2>/dev/null) || scenes=""
        for scene in $scenes; do
          for ((i = 2; i < COMP_CWORD; i++)); do [ "${COMP_WORDS[i]}" = "$scene" ] && continue 2; done
          words+=" $scene"
        done ;;
      *)
        # The arguments of a program: whatever it takes, files included.
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return 0 ;;
    esac
  fi
  mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}
complete -F _ipctalk ipctalk
