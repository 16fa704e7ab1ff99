#!/usr/bin/env bash
# Runs the EXAMPLES of every installed page as a reader would type them: the build installed
# under a prefix of its own, its bin folder on PATH, each page's example blocks in order as one
# shell script on a terminal of its own with job control (as at an interactive prompt: a
# background job keeps SIGINT, and kill %1 reaches every process of its pipeline),
# every command of which must succeed, in an empty folder, in IPC and process namespaces of its
# own. Afterwards no queue, segment or process may remain there. A block that the page itself
# says is not run (its paragraph says "not run") is left out. Needs root or user namespaces;
# without them it says so and ends 77 (skipped). The build's install_manifest.txt and folder
# record are put back as they were. Usage: page_examples.sh BUILD
set -euo pipefail
case "${1:-}" in -*) echo "page_examples.sh: unknown argument '$1'" >&2; exit 2 ;; esac
[ $# -eq 1 ] || { echo "usage: page_examples.sh BUILD" >&2; exit 2; }
fail() { echo "page examples: $*"; exit 1; }
build=$(cd "$1" && pwd) || fail "cannot enter the build $1"
dir=$(dirname -- "$0") && [ -n "$dir" ] || fail "cannot find its own folder"
here=$(cd "$dir" && pwd) || fail "cannot enter its own folder $dir"
if [ "$EUID" -eq 0 ]; then
  isolate=(unshare --ipc --pid --fork --mount-proc)
else
  isolate=(unshare --user --map-root-user --ipc --pid --fork --mount-proc)
fi
"${isolate[@]}" true 2>/dev/null || { echo "page examples: skipped: no IPC and process namespaces of its own (${isolate[*]})"; exit 77; }

# shellcheck source=tests/helpers/scratch_install.sh
. "$here/scratch_install.sh"
scratch_install examples
prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

# The example blocks of a page's source: the .nf ... .fi blocks after .SH EXAMPLES, with the roff
# escapes they use undone, less any block that the text since the block before says is not run.
examples() {
  zcat "$1" | awk '
    /^\.SH / { inside = ($0 ~ /^\.SH EXAMPLES/); next }
    !inside { next }
    /^\.nf/ { block = 1; next }
    /^\.fi/ { block = 0; said = ""; next }
    block { if (said !~ /not run/) print; next }
    { said = said " " $0 }
  ' | sed -e 's/\\-/-/g' -e 's/\\(aq/'"'"'/g' -e 's/\\f[BIRP]//g' -e 's/\\e/\\/g'
}

# Inside the namespaces: the example, then what it left. Output goes to files of the page's own.
run_one() {
  local page="$1" name work
  name="${page##*/}"
  name="${name%.gz}"
  work="$tmp/$name"
  mkdir -p "$work/folder"
  examples "$page" >"$work/example.sh"
  [ -s "$work/example.sh" ] || { echo "$name: no example to run" >"$work/verdict"; return; }
  # shellcheck disable=SC2016
  timeout -s KILL 90 "${isolate[@]}" env PATH="$prefix/bin:/usr/bin:/bin" HOME="$work" bash -c '
    cd "$1/folder" || exit 1
    status=0
    # A terminal of its own, as at a prompt: only there does the shell run each job in a process
    # group of its own, so that kill %1 reaches every process of a pipeline.
    script -qefc "bash -e -m $1/example.sh" /dev/null >"$1/out" 2>&1 </dev/null || status=$?
    [ "$status" -eq 0 ] || { echo "it ended with status $status"; exit 1; }
    # Its background jobs may still be cleaning up: give them 10 s to end. Only builtins here, so
    # that the look itself starts no process.
    others() {
      running=""
      for p in /proc/[0-9]*; do
        [ "${p#/proc/}" != 1 ] && [ -r "$p/status" ] || continue
        state=""
        while read -r k v _; do [ "$k" = State: ] && { state=$v; break; }; done <"$p/status" 2>/dev/null || continue
        [ -z "$state" ] || [ "$state" = Z ] || running="$running ${p#/proc/}"
      done
      [ -n "$running" ]
    }
    deadline=$((SECONDS + 10))
    while others; do
      [ "$SECONDS" -lt "$deadline" ] || { echo "processes left running:$running"; ps -o pid,args -p "${running# }" 2>/dev/null; exit 1; }
      sleep 0.05
    done
    left=$(ipcs -q -m | grep "^0x" || true)
    [ -z "$left" ] || { echo "objects left: $left"; exit 1; }
    echo ok
  ' _ "$work" >"$work/verdict" 2>&1 || true
}
pages=("$prefix"/share/man/man1/*.gz)
for page in "${pages[@]}"; do run_one "$page" & done
wait
bad=0
for page in "${pages[@]}"; do
  name="${page##*/}"
  name="${name%.gz}"
  verdict=$(cat "$tmp/$name/verdict" 2>/dev/null) || verdict="no verdict"
  if [ "$verdict" != ok ]; then
    bad=1
    echo "== $name: $verdict"
    echo "-- the example:"; cat "$tmp/$name/example.sh"
    echo "-- what its terminal showed:"; cat "$tmp/$name/out" 2>/dev/null || true
  fi
done
[ "$bad" -eq 0 ] || fail "the pages above have an example that does not run as written"
echo "page examples: the examples of ${#pages[@]} pages ran as written and left nothing"
