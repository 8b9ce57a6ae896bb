#!/usr/bin/env bash
# The shell commands of README.md and docs/*.md, run as the documents show them.
#
# Every fenced block of these documents says what it is in its info string:
#   ```sh                a shell script: run with bash -e; it must end with status 0
#   ```console           a transcript: each "$ " line is a command (it goes on in lines that
#                        begin with "> ", or after a line ending in "\"), the lines under it are
#                        what it prints (standard output and standard error), compared
#                        exactly; "..." in a line stands for any text, and a line that begins
#                        with "..." for any number of lines. A command ending in "&" runs in
#                        the background with its output not shown. Exit statuses are not
#                        checked: show one with "; echo $?" where it matters.
#   ```console frames    as console, with the daemon behind qvam-tap: each command's output is
#                        followed by the frames of its connections as docs/protocol.md shows them
#   ```sh illustration   (or console illustration) shown, never run: builds, installs, long runs
#   ```text, lua, json, cpp, xml   no shell commands (a "$ " line in a text block fails)
# A block without an info string fails, so that a new command cannot go untested unnoticed.
#
# The blocks run one after another inside the private namespace, each in a tree of its own whose
# entries are the source tree's, with build/ this build, the build's tools first on PATH and
# empty tmpfs over /var/opt and /tmp; what a block leaves running is stopped after it.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
[ "${QVSP_HERMETIC:-}" = 1 ] || { echo "docs: run under tests/hermetic" >&2; exit 2; }
export LANG=C.UTF-8

work=$build/docs-test
rm -rf "$work"
mkdir -p "$work/blocks" "$work/tree"
for entry in "$src"/* "$src"/.[!.]*; do
  [ -e "$entry" ] || continue
  case "${entry##*/}" in build | build-* | .git) continue ;; esac
  ln -s "$entry" "$work/tree/"
done
ln -s "$build" "$work/tree/build"
# A private /tmp as well, unless the trees are in it (then blocks share the host's /tmp).
private_tmp=0
case "$src/ $build/" in
  /tmp/* | *" /tmp/"*) ;;
  *) mount -t tmpfs -o mode=1777 tmpfs /tmp && private_tmp=1 ;;
esac
export PATH="$build:$PATH"
if [ -n "${QVSP_PRELOAD:-}" ]; then  # a sanitizer build: the stock interpreter needs its runtime
  mkdir -p "$work/bin"
  printf '#!/bin/sh\nLD_PRELOAD="%s" exec %s "$@"\n' "$QVSP_PRELOAD" "$(command -v lua5.3)" \
    >"$work/bin/lua5.3"
  chmod +x "$work/bin/lua5.3"
  export PATH="$work/bin:$PATH"
fi
unset QVA_TRACE QVA_TRACE_FILE

cd "$src"
failures=0
fail() { echo "FAIL $where: $*"; failures=$((failures + 1)); }

# The comparison itself: what it must accept and what it must not.
where=comparison
matches() { lua5.3 tests/support/doc_blocks.lua match <(printf "$1") <(printf "$2") >/dev/null; }
matches 'a [1].\n' 'a [1].\n' && matches 'x ... z\n' 'x y z\n' && matches 'a\n...\nb\n' 'a\nb\n' \
  && matches 'a\n... more\nb\n' 'a\n1\n2\nb\n' && ! matches 'a\n' 'a\nb\n' \
  && ! matches 'a.c\n' 'abc\n' && ! matches 'x ... z\n' 'x y\n' && ! matches 'a\n' 'b\n' \
  || fail "doc_blocks.lua match does not compare as docs.sh says"
where=marks
lua5.3 tests/support/doc_blocks.lua split "$work/blocks" README.md docs/*.md || fail "blocks marked wrongly (above)"
# A wait on a file that a command in the background writes may start before the file exists:
# such waits read it with grep -s (a missing file would print grep's complaint into the output).
where=waits
! grep -n 'until grep -q[^s]' README.md docs/*.md || fail "waits with grep -q, not -qs (above)"
scratch() {
  rm -rf /var/opt/* 2>/dev/null || true
  [ "$private_tmp" = 0 ] || rm -rf /tmp/* /tmp/.[!.]* 2>/dev/null || true
}

# Runs SCRIPT in a process group of its own in the block's tree, at most 30 s; then stops what
# the block left running.
run_group() {
  local script=$1 out=$2 rc=0
  rm -f "$work/pgid"
  # Descriptors the test inherited are closed: the documents show the numbers of a fresh shell.
  (cd "$work/tree" && exec timeout -s KILL 30 setsid bash -c '
     for fd in /proc/self/fd/*; do fd=${fd##*/}; [ "$fd" -le 2 ] || eval "exec $fd>&-"; done
     echo $$ >"$1"; set -e; . "$2"' bash "$work/pgid" "$script" >"$out" 2>&1 </dev/null) || rc=$?
  local pgid
  pgid=$(cat "$work/pgid" 2>/dev/null) || return $rc
  kill -TERM -- -"$pgid" 2>/dev/null || true
  for _ in $(seq 20); do kill -0 -- -"$pgid" 2>/dev/null || break; sleep 0.05; done
  kill -KILL -- -"$pgid" 2>/dev/null || true
  return $rc
}

# The frames of the connections opened since LINE of the tap's dump, in the order they were
# accepted (their numbers), without the numbers; a connection without frames is the daemon's
# reachability probe.
frames_since() {
  for _ in $(seq 40); do  # until every connection opened since then has closed
    [ "$(tail -n +"$1" "$work/frames.dump" | grep -c 'opened$')" = \
      "$(tail -n +"$1" "$work/frames.dump" | grep -c 'closed$')" ] && break
    sleep 0.05
  done
  tail -n +"$1" "$work/frames.dump" | awk '
    /^== connection [0-9]+ opened$/ {
      for (i = ++n; i > 1 && order[i - 1] > $3 + 0; i--) order[i] = order[i - 1]
      order[i] = $3 + 0
      next
    }
    /^== connection [0-9]+ closed$/ { next }
    /^== connection [0-9]+ / { cur = $3 + 0; sub(/^== connection [0-9]+ /, ""); framed[cur] = 1 }
    { buf[cur] = buf[cur] $0 "\n" }
    END {
      for (i = 1; i <= n; i++)
        if (framed[order[i]]) printf "%s", buf[order[i]]
        else print "(a connection opened and closed without a request: the reachability probe)"
    }'
}

# The daemon behind qvam-tap on the plug-in's path, for all frames blocks one after another;
# --unmasked, since protocol.md shows the bytes as they pass (im_migrate_baseline's key as well).
start_tap() {
  : >"$work/frames.dump"
  mkdir -p /var/opt/qv_agent/am
  setsid qv_am_sim --socket /var/opt/daemon_socket >/var/opt/daemon.log 2>&1 </dev/null &
  tap_pids=$!
  setsid qvam-tap --frames command --unmasked --listen /var/opt/qv_agent/am/am_cmd_socket \
    --to /var/opt/daemon_socket --out "$work/frames.dump" 2>/var/opt/tap.log </dev/null &
  tap_pids="$tap_pids $!"
  for _ in $(seq 100); do
    grep -q listening /var/opt/tap.log 2>/dev/null && grep -q listening /var/opt/daemon.log && break
    sleep 0.05
  done
}
stop_tap() {
  for pid in ${tap_pids:-}; do kill -TERM -- -"$pid" 2>/dev/null || true; done
  tap_pids=
}
trap stop_tap EXIT

run_console() {
  local n=$1 frames=$2 script=$work/blocks/$n.run
  local k=1
  {
    # Commands that fail show it in what they print; the transcript goes on.
    echo 'set +e; exec 2>&1'
    [ "$frames" = 1 ] && declare -f frames_since && echo "work=$work"
    while [ -f "$work/blocks/$n.$k.cmd" ]; do
      echo "printf '\\036$k\\n'"
      [ "$frames" = 1 ] && echo "lines=\$((\$(wc -l <\"$work/frames.dump\") + 1))"
      local cmd
      cmd=$(cat "$work/blocks/$n.$k.cmd")
      if [[ $cmd =~ ^(.*[^&])'&'[[:space:]]*(#.*)?$ ]]; then
        printf '{ %s\n} >/dev/null 2>&1 &\n' "${BASH_REMATCH[1]}"
      else
        printf '%s\n' "$cmd"
      fi
      [ "$frames" = 1 ] && echo 'frames_since "$lines"'
      k=$((k + 1))
    done
  } >"$script"
  run_group "$script" "$work/blocks/$n.actual" || true
  awk -v dir="$work/blocks/$n" '
    /^\036[0-9]+$/ { if (f) close(f); f = dir "." substr($0, 2) ".actual"; printf "" > f; next }
    f { print > f }' "$work/blocks/$n.actual"
  k=1
  while [ -f "$work/blocks/$n.$k.cmd" ]; do
    [ -f "$work/blocks/$n.$k.actual" ] || : >"$work/blocks/$n.$k.actual"
    if ! diffs=$(lua5.3 "$src/tests/support/doc_blocks.lua" match "$work/blocks/$n.$k.out" \
                   "$work/blocks/$n.$k.actual"); then
      fail "\$ $(head -n 1 "$work/blocks/$n.$k.cmd")"$'\n'"$diffs"
    fi
    k=$((k + 1))
  done
}

run_block() {
  local n=$1 kind=$2 start=$EPOCHREALTIME
  case "$kind" in
    sh)
      run_group "$work/blocks/$n.sh" "$work/blocks/$n.actual" \
        || fail "the block exited with status $?:"$'\n'"$(cat "$work/blocks/$n.actual")"
      ;;
    console) run_console "$n" 0 ;;
    console-frames) run_console "$n" 1 ;;
  esac
  count=$((count + 1))
  awk -v w="$where" -v t="$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')" \
    'BEGIN { printf "%-28s %.2f s\n", w, t }'
}

# First every block on a scratch /var/opt and /tmp of its own, then the frames blocks one after
# another against one daemon, as tools/qvam-tap/examples.sh takes them (later commands see what
# earlier ones left with the daemon).
count=0
while read -r n kind file line; do
  where=$file:$line
  [ "$kind" = console-frames ] && continue
  scratch
  run_block "$n" "$kind"
done <"$work/blocks/index"
scratch
if grep -q ' console-frames ' "$work/blocks/index"; then
  start_tap
  while read -r n kind file line; do
    where=$file:$line
    [ "$kind" = console-frames ] && run_block "$n" "$kind"
  done <"$work/blocks/index"
  stop_tap
  scratch
fi

[ "$failures" = 0 ] || { echo "docs: $failures of the shown commands differ"; exit 1; }
rm -rf "$work"
echo "docs: ok ($count blocks run)"
