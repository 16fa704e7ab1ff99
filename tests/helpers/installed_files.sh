#!/usr/bin/env bash
# The files an install of BUILD holds, relative to its prefix, sorted: for the install check
# and the package check; with --package, those of the Debian package, which alone carries the
# lintian override. Usage: installed_files.sh BUILD [--package]
set -euo pipefail
case "${1:-}" in -*) echo "installed_files.sh: unknown argument '$1'" >&2; exit 2 ;; esac
[ $# -eq 1 ] || { [ $# -eq 2 ] && [ "$2" = --package ]; } || { echo "usage: installed_files.sh BUILD [--package]" >&2; exit 2; }
build="$1"
package="${2:-}"
# The lists name one program a line.
programs=$(cat "$build/programs.txt" "$build/peers.txt" "$build/tools.txt") ||
  { echo "installed_files.sh: cannot read the program lists of $build" >&2; exit 1; }
[ -n "$programs" ] || { echo "installed_files.sh: the program lists of $build name nothing" >&2; exit 1; }
{
  echo bin/ipctalk
  echo share/man/man1/ipctalk.1.gz
  for p in $programs; do
    echo "libexec/ipctalk/$p"
    echo "share/man/man1/$p.1ipctalk.gz"
  done
  for f in catalogue lib.sh run scenes/10-chat.sh scenes/20-desk.sh scenes/30-pipes.sh scenes/40-watch.sh; do
    echo "share/ipctalk/$f"
  done
  echo share/doc/ipctalk/copyright
  echo share/doc/ipctalk/json.md
  echo share/doc/ipctalk/changelog.gz
  echo share/bash-completion/completions/ipctalk
  [ "$package" != --package ] || echo share/lintian/overrides/ipctalk
} | sort
