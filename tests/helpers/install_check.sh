#!/usr/bin/env bash
# Installs the build into a staging prefix and checks what lands there and that it works as
# installed: ipctalk on PATH, the programs and stand-ins in their own folder, a compressed page
# for each (found by name and by its section suffix), the demonstration's files, the copyright
# and the changelog. With PREFIX, checks what `cmake --install` already put there instead.
# Usage: install_check.sh BUILD VERSION [PREFIX]
set -euo pipefail
case "${1:-}" in -*) echo "install_check.sh: unknown argument '$1'" >&2; exit 2 ;; esac
[ $# -eq 2 ] || [ $# -eq 3 ] || { echo "usage: install_check.sh BUILD VERSION [PREFIX]" >&2; exit 2; }
build="$1"
version="$2"
fail() { echo "install check: $*"; exit 1; }
dir=$(dirname -- "$0") && [ -n "$dir" ] || fail "cannot find its own folder"
if [ $# -ge 3 ]; then
  stage=$(cd "$3" && pwd) || fail "cannot enter $3"
else
  stage=$(mktemp -d "${TMPDIR:-/tmp}/ipctalk-install.XXXXXX") || fail "cannot make a staging folder"
  case "$stage" in /*/ipctalk-install.??????) [ -d "$stage" ] || exit 1 ;; *) echo "install check: mktemp gave no folder: '$stage'"; exit 1 ;; esac
  # The build's own record of its last install is put back as it was.
  saved=$(mktemp -d "${TMPDIR:-/tmp}/ipctalk-install-saved.XXXXXX") || { rm -rf "$stage"; fail "cannot make a folder to save the build's install record in"; }
  case "$saved" in /*/ipctalk-install-saved.??????) [ -d "$saved" ] || exit 1 ;; *) echo "install check: mktemp gave no folder: '$saved'"; exit 1 ;; esac
  for f in install_manifest.txt install_folders.txt; do [ ! -e "$build/$f" ] || cp -p "$build/$f" "$saved/$f"; done
  restore() {
    for f in install_manifest.txt install_folders.txt; do
      rm -f "$build/$f"
      [ ! -e "$saved/$f" ] || cp -p "$saved/$f" "$build/$f"
    done
    rm -rf "$stage" "$saved"
  }
  trap restore EXIT
  rm -f "$build/install_folders.txt"
  cmake --install "$build" --prefix "$stage" >/dev/null
fi
programs=$(cat "$build/programs.txt") || fail "cannot read $build/programs.txt"
# Every command beside the programs: the stand-ins and the tools.
peers=$(cat "$build/peers.txt" "$build/tools.txt") || fail "cannot read $build/peers.txt and $build/tools.txt"
# shellcheck disable=SC2086 # one name a word
names=$(printf '%s\n' $programs $peers) || fail "cannot list the commands"
[ -n "$programs" ] && [ -n "$peers" ] || fail "the build's lists name no command"
# Fails unless COMMAND ends 0 and prints WANT (less its last newlines). Usage: shows WANT WHAT COMMAND...
shows() {
  local want="$1" what="$2" got
  shift 2
  got=$("$@") || fail "$what: status $?"
  [ "$got" = "$want" ] || fail "$what: $got"
}

expected=$(bash "$dir/installed_files.sh" "$build") || fail "installed_files.sh failed"
actual=$(cd "$stage" && find . -type f | sed 's|^\./||' | sort) || fail "cannot list $stage"
if [ "$expected" != "$actual" ]; then
  echo "installed files differ:"; diff <(echo "$expected") <(echo "$actual"); exit 1
fi

# ipctalk runs each command under its own name, from any folder.
ipctalk="$stage/bin/ipctalk"
cd "$stage"
shows "this program is called by child program" "ipctalk greeter" "$ipctalk" greeter
shows "(chunkecho) - hello" "ipctalk chunkecho" "$ipctalk" chunkecho <<<hello
shows $'this is from p2\nbuffer: data' "ipctalk fdreader" "$ipctalk" fdreader 0 <<<data
shows $'this is from p2\nbuffer: piped' "ipctalk pipe_launcher" "$ipctalk" pipe_launcher fdreader piped
err=$("$ipctalk" segreader 2>&1 >/dev/null) && fail "segreader without shmfile succeeded"
[ "$err" = "segreader: key file shmfile: No such file or directory (looked in $stage; an empty file of that name will do)" ] ||
  fail "segreader's diagnostic: $err"
listed=$("$ipctalk" list | awk '{ print $1 }') || fail "ipctalk list failed"
[ "$listed" = "$names" ] || fail "ipctalk list names: $listed"
"$ipctalk" --help | grep -xF >/dev/null "  export PATH=$stage/libexec/ipctalk:\$PATH" || fail "ipctalk --help has no PATH line"
shows "ipctalk $version" "ipctalk --version" "$ipctalk" --version
# A name is a whole catalogue entry as it stands: never a pattern, a path or several lines.
for wrong in no-such-program ../../bin/sh --no-such-option 'talker.' 'talker[12]' '.*' \
  $'../../../bin/true\ngreeter' $'greeter\n' "$stage/libexec/ipctalk/greeter"; do
  status=0; out=$("$ipctalk" "$wrong" 2>"$stage/ipctalk.err") || status=$?
  shown=$(printf '%q' "$wrong") || shown="?"
  [ "$status" -eq 2 ] && [ -z "$out" ] || fail "ipctalk $shown: status $status, output '$out'"
  grep -q "^ipctalk: " "$stage/ipctalk.err" || fail "ipctalk $shown said nothing on stderr"
  ! grep -q $'\e' "$stage/ipctalk.err" || fail "ipctalk $shown echoed raw bytes"
done
rm -f "$stage/ipctalk.err"
status=0; "$ipctalk" $'\e]0;owned\a' 2>"$stage/ipctalk.err" || status=$?
[ "$status" -eq 2 ] && ! grep -q $'\e' "$stage/ipctalk.err" || fail "ipctalk shows an escape sequence raw"
rm -f "$stage/ipctalk.err"
status=0; "$ipctalk" >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "ipctalk without arguments: status $status"

# The demonstration runs from the installed files alone.
out=$("$ipctalk" demo pipes 2>&1) || { echo "$out"; fail "ipctalk demo pipes failed"; }
grep -q 'buffer: Hello through the pipe' <<<"$out" || { echo "$out"; fail "ipctalk demo pipes showed no pipe"; }
shows $'chat\ndesk\npipes\nwatch' "ipctalk demo --list" "$ipctalk" demo --list
# A scene name that is no scene, a newline or escape bytes in it, is refused in the demo's own
# words (never the shell's), shown quoted, before anything runs.
for wrong in $'pipes\nchat' $'chat\n' $'\e]0;owned\a' ''; do
  status=0; "$ipctalk" demo "$wrong" >"$stage/demo.out" 2>"$stage/demo.err" || status=$?
  shown=$(printf '%q' "$wrong") || shown="?"
  [ "$status" -eq 2 ] && [ ! -s "$stage/demo.out" ] || fail "ipctalk demo $shown: status $status"
  said=$(cat "$stage/demo.err") || said="?"
  grep -q "^demo: no scene " <<<"$said" && ! grep -q -e $'\e' -e ' line [0-9]' <<<"$said" ||
    fail "ipctalk demo $shown said: $said"
done
rm -f "$stage/demo.out" "$stage/demo.err"

export MANPATH="$stage/share/man"
for p in $programs $peers; do
  shows "$stage/share/man/man1/$p.1ipctalk.gz" "man -w $p" man -w "$p"
  shows "$stage/share/man/man1/$p.1ipctalk.gz" "man -w 1ipctalk $p" man -w 1ipctalk "$p"
done
for page in "$stage"/share/man/man1/*.gz; do
  name="${page##*/}"
  name="${name%.gz}"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "$name cannot be rendered: $warnings"
  [ -z "$warnings" ] || fail "$name: $warnings"
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null) || fail "$name cannot be rendered"
  for section in NAME SYNOPSIS DESCRIPTION SECURITY 'EXIT STATUS' EXAMPLES 'SEE ALSO'; do
    grep -q "^$section" <<<"$text" || fail "$name has no $section"
  done
  grep -q "ipctalk $version" <<<"$text" || fail "$name does not carry version $version"
  grep -q 'ipcs(1)' <<<"$text" || fail "$name does not point to ipcs(1)"
  tr -s ' \n' ' ' <<<"$text" | grep -q 'open to every local user (mode 0666' || fail "$name does not say its objects are open to all"
  grep -q "export PATH=/.*/ipctalk:\$PATH" <<<"$text" || fail "$name shows no PATH line"
done
# Every page is found by apropos under the project's name, and ipctalk(1) points to every page.
index=$(mktemp -d "${TMPDIR:-/tmp}/ipctalk-apropos.XXXXXX") || fail "cannot make a folder for the index"
cp -r "$stage/share/man" "$index/man"
mandb -q "$index/man" >/dev/null 2>&1 || { rm -rf "$index"; fail "mandb cannot index the pages"; }
found=$(MANPATH="$index/man" apropos ipctalk | awk '{ print $1 }' | sort) || { rm -rf "$index"; fail "apropos ipctalk failed"; }
rm -rf "$index"
all=$(printf '%s\nipctalk\n' "$names" | sort) || fail "cannot sort the commands' names"
[ "$found" = "$all" ] || fail "apropos ipctalk finds: $found"
see_also=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$stage/share/man/man1/ipctalk.1.gz" 2>/dev/null | sed -n '/^SEE ALSO/,$p') ||
  fail "ipctalk(1) cannot be rendered"
for p in $programs $peers; do
  grep -q "$p(1ipctalk)" <<<"$see_also" || fail "ipctalk(1) does not name $p in SEE ALSO"
done

# Tab completion, called as bash-completion calls it: the words so far and the one to complete.
complete_words() {
  bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _ipctalk; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$stage/share/bash-completion/completions/ipctalk" "$ipctalk" "$@" | sort | tr '\n' ' '
}
shows "talker1 talker2 talker3 " "completion of 'ipctalk ta'" complete_words ta
shows "demo desk_server " "completion of 'ipctalk d'" complete_words d
shows "--help --version " "completion of 'ipctalk --'" complete_words --
shows "--help --list chat desk pipes watch " "completion of 'ipctalk demo '" complete_words demo ""
shows "desk " "completion of 'ipctalk demo de'" complete_words demo de
# What takes nothing more is offered nothing; after a scene, only the scenes not yet named.
shows " " "completion of 'ipctalk list '" complete_words list ""
shows " " "completion of 'ipctalk --help '" complete_words --help ""
shows "desk pipes watch " "completion of 'ipctalk demo chat '" complete_words demo chat ""
shows " " "completion of 'ipctalk demo --list '" complete_words demo --list ""

count=$(wc -l <<<"$actual") || fail "cannot count the installed files"
echo "installed: $count files; ipctalk runs the commands and the demonstration; all pages render cleanly"
