#!/usr/bin/env bash
# The six tools' command lines: --help and --version in one shape, a table of bad invocations
# (each one line on standard error, nothing on standard output, exit status 2), options after
# the operands and as --opt=value, qvamctl's line for a command the readiness guard held back,
# qvam-check with no daemon and with a daemon that starts after its trigger.
set -euo pipefail
build=$1
work=$(mktemp -d)
sim=""
check=""
trap '[ -n "$sim" ] && kill $sim 2>/dev/null; [ -n "$check" ] && kill $check 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
tools="qvamctl qv_am_sim qvam-check qvam-load qva-agent qvam-tap"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"

# --help (and -h) on standard output, exit 0, the same shape; --version names the project's.
for tool in $tools; do
  for help in --help -h; do
    rc=0; "$build/$tool" $help >"$work/out" 2>"$work/err" || rc=$?
    [ $rc = 0 ] && [ ! -s "$work/err" ] || fail "$tool $help: exit status $rc, $(cat "$work/err")"
    head -n 1 "$work/out" | grep -q "^usage: $tool " || fail "$tool $help: usage line"
    grep -qx 'Options:' "$work/out" || fail "$tool $help: no Options:"
    grep -q '^  --help  *print this help and exit$' "$work/out" || fail "$tool $help: --help"
    grep -q '^  --version  *print the version and exit$' "$work/out" || fail "$tool: --version"
    grep -q '^Exit status: ' "$work/out" || fail "$tool $help: no exit status"
    [ "$(awk 'length > 79' "$work/out" | wc -l)" = 0 ] ||
      fail "$tool $help: lines over 79 columns"
  done
  rc=0; out=$("$build/$tool" --version) || rc=$?
  [ $rc = 0 ] && [ "$out" = "$tool (qvsp) $version" ] || fail "$tool --version: $rc, $out"
done
# The plug-in gives the same version through its exported interface, and the Lua namespace has
# no name for it.
[ "$("$build/qvamctl" version)" = "$version" ] || fail "qvamctl version: $("$build/qvamctl" version)"

# The manual pages (made from --help at build time): every option and every usage form of the
# help is in its page, which groff formats without a warning.
for tool in qv_am_sim qvamctl qvam-check qvam-load qva-agent qvam-tap; do
  page=$build/man/$tool.1.gz
  [ -s "$page" ] || fail "no manual page $page"
  zcat "$page" >"$work/page"
  head -n 1 "$work/page" | grep -q "^\.TH $(echo "$tool" | tr a-z A-Z) 1 .*qvsp $version" ||
    fail "$tool.1: title line $(head -n 1 "$work/page")"
  LANG=C.UTF-8 groff -man -Tutf8 -ww -z "$work/page" 2>"$work/err" && [ ! -s "$work/err" ] ||
    fail "$tool.1: groff says $(cat "$work/err")"
  LANG=C.UTF-8 MANWIDTH=200 man -l "$work/page" 2>/dev/null >"$work/man"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS 'EXIT STATUS'; do
    grep -qx "$section" "$work/man" || fail "$tool.1: no $section"
  done
  for option in $("$build/$tool" --help | sed -n '/^Options:$/,/^$/s/^  \(--[a-z-]*\).*/\1/p'); do
    grep -q -- "^ *$option\b" "$work/man" || fail "$tool.1: no $option"
  done
done

# qvamctl's bash completion (made from its --help): commands, options, --name only after a
# command that takes it, the scan modes after --mode.
completion=$build/completion/qvamctl
[ -s "$completion" ] || fail "no completion $completion"
complete_words() {  # WORD... -> the completions of the last word, sorted, on one line
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _qvamctl
    [ ${#COMPREPLY[@]} = 0 ] || printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' complete "$completion" qvamctl "$@"
}
while IFS='|' read -r words want; do
  read -r -a argv <<<"$words"
  [ "$words" != "${words% }" ] && argv+=("")
  got=$(complete_words "${argv[@]}")
  [ "$got" = "$want" ] || fail "completion of '$words': '$got', expected '$want'"
done <<'TABLE'
enqueue_|enqueue_manual enqueue_quick enqueue_scheduled 
--mo|--mode 
--mode |0 1 2 
--mode 1 set_scan|set_scanmode 
--json im_get_s|im_get_status 
events --n|--name 
get_status --n|
get_status --|--help --help-all --json --mode --timeout --trace --version 
TABLE

# Bad invocations: exit status | command line | the one line on standard error.
while IFS='|' read -r want line message; do
  [ -n "$want" ] || continue
  read -r -a argv <<<"$line"
  rc=0; "$build/${argv[0]}" "${argv[@]:1}" </dev/null >"$work/out" 2>"$work/err" || rc=$?
  [ $rc = "$want" ] || fail "$line: exit status $rc, expected $want ($(cat "$work/err"))"
  [ ! -s "$work/out" ] || fail "$line: printed $(cat "$work/out")"
  [ "$(cat "$work/err")" = "${message# }" ] || fail "$line: said '$(cat "$work/err")'"
done <<'TABLE'
2|qvam-load --threads x| qvam-load: --threads takes a whole number from 1 to 4096, not "x" (see qvam-load --help)
2|qvam-load --threads 0| qvam-load: --threads takes a whole number from 1 to 4096, not "0" (see qvam-load --help)
2|qvam-load --commands -5| qvam-load: --commands takes a whole number from 1 to 1099511627776, not "-5" (see qvam-load --help)
2|qvam-load --events abc| qvam-load: --events takes a whole number from 1 to 1099511627776, not "abc" (see qvam-load --help)
2|qvam-load --events=12k| qvam-load: --events takes a whole number from 1 to 1099511627776, not "12k" (see qvam-load --help)
2|qvam-load --seconds x| qvam-load: --seconds takes a number from 0.001 to 1e+09, not "x" (see qvam-load --help)
2|qvam-load --body-size 99999999999999999999| qvam-load: --body-size takes a whole number from 1 to 67108864, not "99999999999999999999" (see qvam-load --help)
2|qvam-load --threads| qvam-load: --threads takes a value (see qvam-load --help)
2|qvam-load --threadz 4| qvam-load: unknown option --threadz (see qvam-load --help)
2|qvam-load 4| qvam-load: unexpected argument 4 (see qvam-load --help)
2|qv_am_sim --fault slow| qv_am_sim: --fault takes drop, stall or garbage, not "slow" (see qv_am_sim --help)
2|qv_am_sim --flood -1| qv_am_sim: --flood takes a whole number from 0 to 1000000000, not "-1" (see qv_am_sim --help)
2|qv_am_sim --body-size 1.5| qv_am_sim: --body-size takes a whole number from 0 to 67108864, not "1.5" (see qv_am_sim --help)
2|qv_am_sim --event-fault=late| qv_am_sim: --event-fault takes cut, type, uuid or close, not "late" (see qv_am_sim --help)
2|qv_am_sim --quiet=1| qv_am_sim: --quiet takes no value (see qv_am_sim --help)
2|qvam-check --timeout soon| qvam-check: --timeout takes a number from 0.001 to 86400, not "soon" (see qvam-check --help)
2|qvam-check events --count 0| qvam-check: --count takes a whole number from 1 to 1000000, not "0" (see qvam-check --help)
2|qvam-check --code 3x| qvam-check: --code takes a whole number from 0 to 2147483647, not "3x" (see qvam-check --help)
2|qvam-check sideways| qvam-check: unknown side sideways (commands or events) (see qvam-check --help)
2|qvam-check events extra| qvam-check: unexpected argument extra (see qvam-check --help)
2|qvam-tap --listen a| qvam-tap: --listen and --to are both required (see qvam-tap --help)
2|qvam-tap --listen a --to b --frames all| qvam-tap: --frames takes command, event or none, not "all" (see qvam-tap --help)
2|qva-agent| qva-agent: no SCRIPT given (see qva-agent --help)
2|qva-agent --bogus x.lua| qva-agent: unknown option --bogus (see qva-agent --help)
2|qva-agent --env NOVALUE x.lua| qva-agent: --env takes NAME=VALUE, not "NOVALUE" (see qva-agent --help)
2|qvamctl| qvamctl: no command given (see qvamctl --help)
2|qvamctl --mode x get_scanmode| qvamctl: --mode takes a whole number from -2147483648 to 2147483647, not "x" (see qvamctl --help)
2|qvamctl get_scanmode --timeout=0| qvamctl: --timeout takes a whole number from 1 to 2147483647, not "0" (see qvamctl --help)
2|qvamctl -x get_scanmode| qvamctl: unknown option -x (see qvamctl --help)
2|qvamctl get_status --name n vm-1| qvamctl: get_status takes no --name (see qvamctl get_status --help)
TABLE

# Options after the command and as --opt=value; "-" and negative numbers stay arguments.
out=$("$build/qvamctl" get_scanmode --json --mode=2) || fail "options after the command"
[ "$out" = '{"scanmode":2}' ] || fail "options after the command: $out"
"$build/qvamctl" get_scanmode --help | head -n 1 | grep -qx 'usage: qvamctl get_scanmode' ||
  fail "COMMAND --help"
out=$("$build/qvamctl" set_scanmode -- -1) || fail "-- before a negative number"
[ "$out" = -1 ] || fail "set_scanmode -- -1: $out"
out=$("$build/qvamctl" set_scanmode -1) || fail "a negative number as an argument"
[ "$out" = -1 ] || fail "set_scanmode -1: $out"

# No daemon: qvam-check says that nothing answered, and fails.
rc=0; "$build/qvam-check" --timeout 0.5 >"$work/out" || rc=$?
[ $rc = 1 ] || fail "no daemon: exit status $rc"
grep -q '^FAILS  answers within the time-out: nothing answered: all [0-9]* connection(s) to ' \
  "$work/out" || fail "no daemon: $(cat "$work/out")"

# qvam-check events --trigger before the daemon: the trigger is sent again until it is answered.
(cd "$work" && exec "$build/qvam-check" events --trigger --wait 10) >"$work/check.out" \
  2>"$work/check.err" &
check=$!
sleep 1.5
"$build/qv_am_sim" --events "$work/event_socket_check" >"$work/sim.log" 2>&1 &
sim=$!
rc=0; wait $check || rc=$?
check=""
[ $rc = 0 ] || fail "late daemon: exit status $rc, $(cat "$work/check.out" "$work/check.err")"
grep -Eq '^holds  connects .*; trigger answered at attempt ([2-9]|[1-9][0-9]+) after' \
  "$work/check.out" || fail "late daemon: $(cat "$work/check.out")"

# A guarded command that the readiness guard held back says so on standard error; the exit
# status and the output stay the command's; with a scan mode it is sent and says nothing.
requests() { grep -c '^request ' "$work/sim.log" || true; }
before=$(requests)
rc=0; "$build/qvamctl" set_config vm-1 - </dev/null >"$work/out" 2>"$work/err" || rc=$?
[ $rc = 0 ] && [ "$(cat "$work/out")" = "$(printf 'status 0\nflag 0')" ] ||
  fail "held back: exit status $rc, $(cat "$work/out")"
expected='qvamctl: set_config: not sent: the readiness guard holds code 2 (set_config) back while the scan mode is 0 (give --mode 1 or 2)'
[ "$(cat "$work/err")" = "$expected" ] || fail "held back: said '$(cat "$work/err")'"
[ "$(requests)" = "$before" ] || fail "held back, yet sent"
echo '<AmSecurityConfig/>' >"$work/config.xml"
"$build/qvamctl" --mode 1 set_config vm-1 "$work/config.xml" >/dev/null 2>"$work/err" || true
[ ! -s "$work/err" ] || fail "sent, yet said '$(cat "$work/err")'"
grep -q '^request seq=0 code=2 ' "$work/sim.log" || fail "set_config with --mode 1 not sent"
kill -TERM $sim; wait $sim || fail "qv_am_sim exit status $?"; sim=""
echo "cli: ok"
