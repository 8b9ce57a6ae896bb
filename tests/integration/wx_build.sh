#!/usr/bin/env bash
# Every program and library of the build tree that uses wxWidgets loads exactly one wx base
# library, the one of the build chosen at configure time (QVSP_WX): the flavoured UTF-8 build from
# QVSP_WX_PREFIX, or Debian's wchar_t build. A binary built against the UTF-8 headers that found
# Debian's library (or the other way round) would run with a mismatched ABI.
set -euo pipefail
build=$(cd "$1" && pwd)
fail() { echo "FAIL: $*"; exit 1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
wx=$(cache QVSP_WX)
case $wx in
  utf8)
    prefix=$(cache QVSP_WX_PREFIX)
    want="$(readlink -f "$prefix/lib")/libwx_baseu_qvsp_utf8-3.2.so.0"
    ;;
  debian)
    # No early exit in awk: ldconfig would die of SIGPIPE and fail the pipeline.
    want=$(ldconfig -p | awk '$1 == "libwx_baseu-3.2.so.0" && !n++ { print $NF }')
    want=$(readlink -f "$(dirname "$want")")/libwx_baseu-3.2.so.0
    ;;
  *) fail "QVSP_WX is \"$wx\"" ;;
esac

checked=0
while IFS= read -r file; do
  file -b "$file" | grep -q '^ELF' || continue
  libs=$(ldd "$file" 2>/dev/null | grep -E '^\s*libwx_' || true)
  [ -n "$libs" ] || continue
  [ "$(echo "$libs" | wc -l)" = 1 ] || fail "${file#$build/} loads more than one wx library: $libs"
  name=$(echo "$libs" | awk '{ print $1 }')
  path=$(echo "$libs" | awk '{ print $3 }')
  [ "$path" != "not" ] || fail "${file#$build/} does not find $name"
  got="$(readlink -f "$(dirname "$path")")/$name"
  [ "$got" = "$want" ] || fail "${file#$build/} loads $got, not $want"
  checked=$((checked + 1))
done < <(find "$build" -maxdepth 3 -type f \( -name '*.so' -o -perm -u+x \) -not -path '*/CMakeFiles/*')
[ "$checked" -ge 5 ] || fail "only $checked binaries use wx"
# The module as the stock interpreter loads it maps the same library and no other.
preload=()
[ -z "${QVSP_PRELOAD:-}" ] || preload=(LD_PRELOAD="$QVSP_PRELOAD")
maps=$(cd "$build" && env "${preload[@]}" LUA_CPATH="$build/?.so" lua5.3 -e \
  "require 'qvsp'; for l in io.lines('/proc/self/maps') do print(l) end" |
  grep -oE '/\S*libwx_\S+' | sort -u)
[ "$(echo "$maps" | wc -l)" = 1 ] && [ "$(readlink -f "$maps")" = "$(readlink -f "$want")" ] ||
  fail "lua5.3 with qvsp.so maps: $maps"
echo "wx_build: $checked binaries, all on $wx ($want)"
