# shellcheck shell=bash
# Bash completion for ipctalk: its programs and stand-ins, list, demo and the scenes, and the
# options of each. The names come from the ipctalk being completed, so they are always its own;
# so do the options of ipc_peek and ipc_watch, each of which prints its list when asked.
_ipctalk() {
  local cur="${COMP_WORDS[COMP_CWORD]}" command="${COMP_WORDS[0]}" words="" scene scenes i ended=0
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
        # The arguments of a command: files, and after --encoding its three ways.
        [ "${COMP_WORDS[COMP_CWORD - 1]}" = --encoding ] && words="text base64 both"
        # An option, until a -- ends them: ipc_peek and ipc_watch each print their own list,
        # touching nothing else; every other command takes --help or --version alone.
        for ((i = 2; i < COMP_CWORD; i++)); do [ "${COMP_WORDS[i]}" = -- ] && ended=1; done
        if [ -z "$words" ] && [ "$ended" -eq 0 ] && [ "${cur#-}" != "$cur" ]; then
          if [ "${COMP_WORDS[1]}" = ipc_peek ] || [ "${COMP_WORDS[1]}" = ipc_watch ]; then
            words=$("$command" "${COMP_WORDS[1]}" --list-options 2>/dev/null) || words=""
          elif [ "$COMP_CWORD" -eq 2 ]; then
            words="--help --version"
          fi
        fi
        if [ -z "$words" ]; then
          mapfile -t COMPREPLY < <(compgen -f -- "$cur")
          return 0
        fi ;;
    esac
  fi
  mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}
complete -F _ipctalk ipctalk
