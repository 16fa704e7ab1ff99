#!/usr/bin/env bash
# Reads every page installed under ROOT/PREFIX rendered, as a reader would, and checks each
# absolute path it names: one under PREFIX must be there under ROOT (the staging folder of a
# DESTDIR install or an unpacked package; / for a plain install), any other must exist on this
# machine and name nothing of ours. Prints each path that is not there and ends 1 if any.
# Usage: page_paths.sh ROOT PREFIX
set -euo pipefail
case "${1:-}" in -*) echo "page_paths.sh: unknown argument '$1'" >&2; exit 2 ;; esac
[ $# -eq 2 ] || { echo "usage: page_paths.sh ROOT PREFIX" >&2; exit 2; }
root="${1%/}"
prefix="${2%/}"
pages=("$root$prefix"/share/man/man1/*ipctalk*.gz)
[ -e "${pages[0]}" ] || { echo "page paths: no page under $root$prefix/share/man/man1"; exit 1; }
bad=0
for page in "${pages[@]}"; do
  # A width no line reaches, so that no path is broken over two lines.
  name="${page##*/}"
  text=$(LC_ALL=C.UTF-8 MANWIDTH=1000 man -l "$page" 2>/dev/null) || { echo "$page: cannot be rendered"; bad=1; continue; }
  [ -n "$text" ] || { echo "$page: renders empty"; bad=1; continue; }
  paths=$(grep -oE "(^|[][ =:(\"'<>])/[^] :,;()\"'<>]*" <<<"$text" | sed -E "s/^[][ =:(\"'<>]//; s/[.]\$//" | sort -u) ||
    paths=""  # grep finds no path: a page that names none
  while IFS= read -r path; do
    [ -n "$path" ] || continue
    case "$path" in
      "$prefix" | "$prefix"/*) [ -e "$root$path" ] || { echo "$name: $path is not there"; bad=1; } ;;
      *ipctalk*) echo "$name: $path names ours outside $prefix"; bad=1 ;;
      *) [ -e "$path" ] || { echo "$name: $path is not there"; bad=1; } ;;
    esac
  done <<<"$paths"
done
exit "$bad"
