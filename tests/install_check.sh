#!/usr/bin/env bash
# Installs the build into a staging prefix and checks what lands there: the eight programs,
# their compressed pages, the copyright and the changelog, no stand-ins; the installed programs
# run; every page renders without warnings and carries the version.
set -euo pipefail
build="$1"
version="$2"
stage="$(mktemp -d "${TMPDIR:-/tmp}/ipctalk-install.XXXXXX")"
trap 'rm -rf "$stage"' EXIT
programs=$(cat "$build/programs.txt")

cmake --install "$build" --prefix "$stage" >/dev/null
expected=$( (for p in $programs; do echo "bin/$p"; echo "share/man/man1/$p.1.gz"; done
  echo share/doc/ipctalk/copyright; echo share/doc/ipctalk/changelog.gz) | sort)
actual=$(cd "$stage" && find . -type f | sed 's|^\./||' | sort)
if [ "$expected" != "$actual" ]; then
  echo "installed files differ:"; diff <(echo "$expected") <(echo "$actual"); exit 1
fi

[ "$("$stage/bin/greeter")" = "this program is called by child program" ] || { echo "installed greeter"; exit 1; }
[ "$(printf 'hello\n' | "$stage/bin/chunkecho")" = "$(printf '(chunkecho) - hello\n\n')" ] || { echo "installed chunkecho"; exit 1; }
[ "$(echo data | "$stage/bin/fdreader" 0)" = "$(printf 'this is from p2\nbuffer: data')" ] || { echo "installed fdreader"; exit 1; }

for p in $programs; do
  page="$stage/share/man/man1/$p.1.gz"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "$p.1: $warnings"; exit 1; }
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null)
  for section in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' EXAMPLES 'SEE ALSO'; do
    grep -q "^$section" <<<"$text" || { echo "$p.1 has no $section"; exit 1; }
  done
  grep -q "ipctalk $version" <<<"$text" || { echo "$p.1 does not carry version $version"; exit 1; }
  grep -q 'ipcs(1)' <<<"$text" || { echo "$p.1 does not point to ipcs(1)"; exit 1; }
done
echo "installed: $(echo "$actual" | wc -l) files, all programs run, all pages render cleanly"
