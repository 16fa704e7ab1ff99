#!/usr/bin/env bash
# Installs the build as a user would, under a prefix of their own and with DESTDIR, and reads
# what the installed pages say against what is there: every path a page names exists, the
# MANPATH and mandb lines of ipctalk(1) work as written, and the uninstall removes every file
# and every folder the install made, but no folder that stood before. The build's own
# install_manifest.txt and folder record are put back as they were.
# Usage: install_prefix_check.sh BUILD SOURCE
set -euo pipefail
case "${1:-}" in -*) echo "install_prefix_check.sh: unknown argument '$1'" >&2; exit 2 ;; esac
[ $# -eq 2 ] || { echo "usage: install_prefix_check.sh BUILD SOURCE" >&2; exit 2; }
fail() { echo "install prefix check: $*"; exit 1; }
build=$(cd "$1" && pwd) || fail "cannot enter the build $1"
source=$(cd "$2" && pwd) || fail "cannot enter the sources $2"
dir=$(dirname -- "$0") && [ -n "$dir" ] || fail "cannot find its own folder"
here=$(cd "$dir" && pwd) || fail "cannot enter its own folder $dir"
# shellcheck source=tests/helpers/scratch_install.sh
. "$here/scratch_install.sh"
scratch_install prefix
rm -f "$build/install_manifest.txt" "$build/install_folders.txt"

# What stood before: the prefix with a man folder holding a page of someone else's, a folder of
# its own beside what the install makes, and two empty folders the install also writes into
# (bin, as a fresh home has it, and share/doc). All must survive the uninstall, and nothing else
# may stay behind.
# A long prefix, as a home folder deep in a file server may give: a page must still render without
# a warning where a path meets the line's end.
prefix="$tmp/home/a-user-with-a-rather-long-name/on/a/file/server/.local"
mkdir -p "$prefix/share/man/man5" "$prefix/own" "$prefix/bin" "$prefix/share/doc"
echo "someone else's" >"$prefix/share/man/man5/other.5"
# The sources read as pages too (man -l man/talker1.1 in the checkout): no placeholder in them.
status=0
placeholders=$(grep -lE '@[A-Z_]+@' "$source"/man/*.1) || status=$?
[ "$status" -le 1 ] || fail "cannot read the pages of $source/man"
[ -z "$placeholders" ] || fail "placeholders in: $placeholders"
listing() { (cd "$1" && find . | grep -v '^\./saved' | sort); }
before=$(listing "$tmp") || fail "cannot list $tmp"
cmake --install "$build" --prefix "$prefix" >/dev/null

bash "$here/page_paths.sh" / "$prefix" || fail "a page under $prefix names a path that is not there"
for page in "$prefix"/share/man/man1/*.gz; do
  name="${page##*/}"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "$name under $prefix cannot be rendered: $warnings"
  [ -z "$warnings" ] || fail "$name under $prefix: $warnings"
done
render() { LC_ALL=C.UTF-8 MANWIDTH=1000 man -l "$prefix/share/man/man1/$1.gz" 2>/dev/null; }
ipctalk_page=$(render ipctalk.1) || fail "ipctalk(1) under $prefix cannot be rendered"

# The lines of ipctalk(1) for an install whose bin folder is not on PATH, followed as written.
# grep finds no line: the page gives none, which the test after says.
manpath_line=$(grep -oE 'export MANPATH=[^ ]*' <<<"$ipctalk_page" | head -1) || [ -n "$manpath_line" ] || manpath_line=""
[ "$manpath_line" = "export MANPATH=$prefix/share/man:" ] || fail "ipctalk(1) gives no MANPATH line for $prefix: '$manpath_line'"
mandb_line=$(grep -oE 'mandb -q [^ ]*' <<<"$ipctalk_page" | head -1) || [ -n "$mandb_line" ] || mandb_line=""
[ "$mandb_line" = "mandb -q $prefix/share/man" ] || fail "ipctalk(1) gives no mandb line for $prefix: '$mandb_line'"
found=$(bash -c "$manpath_line; man -w talker1") || fail "with ipctalk(1)'s MANPATH, man -w talker1 failed"
[ "$found" = "$prefix/share/man/man1/talker1.1ipctalk.gz" ] || fail "with ipctalk(1)'s MANPATH, man -w talker1 gives '$found'"
# Before mandb has indexed them, apropos finds none of them; after the page's line, all. (Only
# the prefix's folder is searched: the machine's own index may know an installed package.)
# apropos ends non-zero where it finds nothing, and grep where it counts none.
none=$(MANPATH="$prefix/share/man" apropos ipctalk 2>/dev/null | grep -c "1ipctalk") || none=0
[ "$none" -eq 0 ] || fail "apropos found pages before mandb ran"
installed=$(listing "$tmp") || fail "cannot list $tmp"
bash -c "$mandb_line" >/dev/null 2>&1 || fail "$mandb_line failed"
indexed=$(comm -13 <(echo "$installed") <(listing "$tmp")) || fail "cannot learn what mandb wrote"
found=$(MANPATH="$prefix/share/man" apropos ipctalk | awk '{ print $1 }' | sort) || fail "after $mandb_line, apropos ipctalk failed"
expected=$(printf '%s\n' ipctalk | sort - "$build/programs.txt" "$build/peers.txt" "$build/tools.txt") ||
  fail "cannot read the command lists of $build"
[ "$found" = "$expected" ] || fail "after $mandb_line, apropos ipctalk finds: $found"
# Each command's usage, as --help prints it, is its page's synopsis, which names --help and
# --version too.
while IFS= read -r c; do
  synopsis=$(render "$c.1ipctalk" | sed -n '/^SYNOPSIS/,/^[A-Z]/p' | sed '1d;$d; s/^ *//; /^$/d') || fail "$c(1) cannot be rendered"
  grep -qxF -- "$c --help | --version" <<<"$synopsis" || fail "$c(1) does not give --help and --version: $synopsis"
  while IFS= read -r line; do
    grep -qxF -- "$line" <<<"$synopsis" || fail "$c --help says '$line'; its page's synopsis: $synopsis"
  done < <("$prefix/libexec/ipctalk/$c" --help | sed -n '1,/^[^ u]/p' | grep -E '^(usage: |       )' | sed 's/^usage: //; s/^ *//')
done < <(cat "$build/programs.txt" "$build/peers.txt" "$build/tools.txt")
# The same for ipctalk, whose usage lines say what each form does after two blanks.
synopsis=$(render ipctalk.1 | sed -n '/^SYNOPSIS/,/^[A-Z]/p' | sed '1d;$d; s/^ *//; /^$/d') || fail "ipctalk(1) cannot be rendered"
usage=$("$prefix/bin/ipctalk" --help | grep -E '^(usage: |       )' | sed -E 's/^usage: //; s/^ +//; s/ {2,}.*$//') ||
  fail "ipctalk --help gives no usage"
[ "$usage" = "$synopsis" ] || fail "ipctalk --help gives: $usage; ipctalk(1)'s synopsis: $synopsis"
# The README points to each command's page and says what a signal leaves it: both of its tables
# name every command of the build.
for table in '| command | what it is | page |' '| command | cleans up on | leaves an object on |'; do
  rows=$(sed -n "/^${table//|/[|]}\$/,/^\$/p" "$source/README.md" | cut -d'|' -f2) || fail "cannot read $source/README.md"
  [ -n "$rows" ] || fail "README.md has no table '$table'"
  while IFS= read -r c; do
    grep -qF "\`$c\`" <<<"$rows" || fail "README.md's table '$table' has no row for $c"
  done < <(cat "$build/programs.txt" "$build/peers.txt" "$build/tools.txt")
done
# ipctalk's own help names the same folder as the pages do.
"$prefix/bin/ipctalk" --help | grep -qxF "  export PATH=$prefix/libexec/ipctalk:\$PATH" || fail "ipctalk --help names another folder"
talker1_page=$(render talker1.1ipctalk) || fail "talker1(1) cannot be rendered"
grep -qF "export PATH=$prefix/libexec/ipctalk:\$PATH" <<<"$talker1_page" || fail "talker1(1) names another folder"

cmake -DIPCTALK_BUILD="$build" -P "$source/cmake/uninstall.cmake" >/dev/null || fail "the uninstall failed"
# What mandb wrote is not the install's: it stays in the man folder that stood before.
after=$(listing "$tmp") || fail "cannot list $tmp"
expected=$(printf '%s\n' "$before" "$indexed" | sed '/^$/d' | sort) || fail "cannot sort what stood before"
[ "$after" = "$expected" ] || { diff <(echo "$expected") <(echo "$after") || true; fail "the uninstall left or took the above"; }
other=$(cat "$prefix/share/man/man5/other.5") || fail "the uninstall took another's page"
[ "$other" = "someone else's" ] || fail "the uninstall touched another's page"

# With DESTDIR, as a package build stages /usr/local: the pages name /usr/local, and the files
# stand under DESTDIR until they are moved there.
dest="$tmp/dest"
mkdir -p "$dest/usr/local/share/own"
before=$(listing "$dest") || fail "cannot list $dest"
DESTDIR="$dest" cmake --install "$build" --prefix /usr/local >/dev/null
bash "$here/page_paths.sh" "$dest" /usr/local || fail "a page staged under DESTDIR names a path that is not there"
! zgrep -q "$dest" "$dest"/usr/local/share/man/man1/*.gz || fail "a page names the DESTDIR folder"
DESTDIR="$dest" cmake -DIPCTALK_BUILD="$build" -P "$source/cmake/uninstall.cmake" >/dev/null || fail "the uninstall with DESTDIR failed"
after=$(listing "$dest") || fail "cannot list $dest"
[ "$after" = "$before" ] || { diff <(echo "$before") <(echo "$after") || true; fail "the uninstall with DESTDIR left or took the above"; }
echo "install prefix check: the pages name the folders of $prefix and of /usr/local under DESTDIR, all there; the uninstall left what stood before"
