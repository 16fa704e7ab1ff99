# shellcheck shell=bash
# shellcheck disable=SC2154 # build: set by the check that sources this file
# A scratch folder for a check that installs the build: made by mktemp and checked before it is
# used, with the build's install_manifest.txt and folder record saved in it and put back, and the
# folder removed, at exit. Sourced by such a check, which has set `build` and defined fail();
# `scratch_install NAME` sets `tmp`.
scratch_install() {
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/ipctalk-$1.XXXXXX") || fail "cannot make a scratch folder for $1"
  case "$tmp" in
    /*/"ipctalk-$1".??????) [ -d "$tmp" ] || fail "mktemp gave no folder: '$tmp'" ;;
    *) fail "mktemp gave no folder: '$tmp'" ;;
  esac
  mkdir "$tmp/saved"
  local f
  for f in install_manifest.txt install_folders.txt; do [ ! -e "$build/$f" ] || cp -p "$build/$f" "$tmp/saved/$f"; done
  trap restore_install EXIT
}

restore_install() {
  local f
  for f in install_manifest.txt install_folders.txt; do
    rm -f "$build/$f"
    [ ! -e "$tmp/saved/$f" ] || cp -p "$tmp/saved/$f" "$build/$f"
  done
  rm -rf "$tmp"
}
