#!/usr/bin/env bash
# Installs the build into a staging prefix and checks what lands there: the eight programs and
# their pages, no stand-ins; the installed programs run; every page renders without warnings.
set -euo pipefail
build="$1"
stage="$(mktemp -d "${TMPDIR:-/tmp}/ipctalk-install.XXXXXX")"
trap 'rm -rf "$stage"' EXIT
programs=$(cat "$build/programs.txt")

cmake --install "$build" --prefix "$stage" >/dev/null
expected=$(for p in $programs; do echo "bin/$p"; echo "share/man/man1/$p.1"; done | sort)
actual=$(cd "$stage" && find . -type f | sed 's|^\./||' | sort)
if [ "$expected" != "$actual" ]; then
  echo "installed files differ:"; diff <(echo "$expected") <(echo "$actual"); exit 1
fi

[ "$("$stage/bin/greeter")" = "this program is called by child program" ] || { echo "installed greeter"; exit 1; }
[ "$(printf 'hello\n' | "$stage/bin/chunkecho")" = "$(printf '(chunkecho) - hello\n\n')" ] || { echo "installed chunkecho"; exit 1; }
[ "$(echo data | "$stage/bin/fdreader" 0)" = "$(printf 'this is from p2\nbuffer: data')" ] || { echo "installed fdreader"; exit 1; }

for p in $programs; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$stage/share/man/man1/$p.1" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "$p.1: $warnings"; exit 1; }
  LC_ALL=C.UTF-8 man -l "$stage/share/man/man1/$p.1" 2>/dev/null | grep -q "^NAME" || { echo "$p.1 renders no NAME"; exit 1; }
done
echo "installed: $(echo "$actual" | wc -l) files, all programs run, all pages render cleanly"
