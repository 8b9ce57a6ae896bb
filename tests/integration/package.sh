#!/usr/bin/env bash
# The Debian package and the install tree, from an already built tree (nothing is rebuilt):
#  - cpack -G DEB builds the package; unpacked into a scratch root, lua5.3 loads the module from it
#    with the module's own libraries taken from that root, and the installed tools run;
#  - every library an installed program or module needs is either in the package or comes from
#    a package its Depends names (and, when apt has its lists, Depends resolve on an empty system);
#  - cmake --install into a scratch prefix, then a small C++ program built with the flags of the
#    installed qvsp.pc links the plug-in and calls qvam_get_scanmode and qvam_set_scanmode; only
#    the exported headers are installed, and each compiles on its own with those flags.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Instrumented builds need their runtime in front of the stock interpreter and in the program.
cache_on() { grep -q "^$1:BOOL=ON$" "$build/CMakeCache.txt"; }
sanitizer_flags=()
preload=${QVSP_PRELOAD:-}
if cache_on QVSP_SANITIZE; then
  sanitizer_flags=(-fsanitize=address,undefined)
  [ -n "$preload" ] || preload=$(g++ -print-file-name=libasan.so)
elif cache_on QVSP_TSAN; then
  sanitizer_flags=(-fsanitize=thread)
  [ -n "$preload" ] || preload=$(g++ -print-file-name=libtsan.so)
fi
run_lua() {
  if [ -n "$preload" ]; then LD_PRELOAD="$preload" lua5.3 "$@"; else lua5.3 "$@"; fi
}

# ---- The package ----
(cd "$build" && cpack -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/cpack/*.deb)
[ "$(echo "$deb" | wc -l)" = 1 ] || fail "expected one package, got: $deb"
root=$work/root
dpkg-deb -x "$deb" "$root"
depends=$(dpkg-deb -f "$deb" Depends)
name=$(dpkg-deb -f "$deb" Package) || fail "dpkg-deb -f Package: exit status $?"
[ "$name" = qvsp ] || fail "package name $name"

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
moddir=$root/usr/lib/$multiarch/lua/5.3
[ -f "$moddir/qvsp.so" ] || fail "qvsp.so is not in usr/lib/$multiarch/lua/5.3"
for program in qv_am_sim qvamctl qvam-check qvam-load qva-agent; do
  [ -x "$root/usr/bin/$program" ] || fail "usr/bin/$program missing"
done

# The directory the package uses is on the interpreter's default search path.
env -u LUA_CPATH -u LUA_CPATH_5_3 lua5.3 -e 'print(package.cpath)' | tr ';' '\n' | grep -qx "/usr/lib/$multiarch/lua/5.3/?.so" ||
  fail "usr/lib/$multiarch/lua/5.3 is not on lua5.3's default package.cpath"

# The module, and the libraries it needs, all come from the unpacked root; so does the wx
# library when the package carries one (the UTF-8 build).
wx_in_root=0
[ -z "$(find "$root" -name 'libwx_*' -print -quit)" ] || wx_in_root=1
run_lua -e "
  package.cpath = '$moddir/?.so;' .. package.cpath
  local q = require 'qvsp'
  assert(q.QVAM_SCANMODE_KITE == 1, 'QVAM_SCANMODE_KITE')
  local seen = {}
  for line in io.lines('/proc/self/maps') do
    local path = line:match('(/%S+)$')
    if path and $wx_in_root == 1 and path:find('/libwx_', 1, true) then
      assert(path:sub(1, #'$root') == '$root', 'wx loaded from ' .. path)
    end
    if path then
      for _, name in ipairs{'qvsp.so', 'qva_core.so', 'libslb.so'} do
        if path:sub(-#name - 1) == '/' .. name then
          assert(path:sub(1, #'$root') == '$root', name .. ' loaded from ' .. path)
          seen[name] = true
        end
      end
    end
  end
  assert(seen['qvsp.so'] and seen['qva_core.so'] and seen['libslb.so'], 'libraries not mapped')
" || fail "require \"qvsp\" from the unpacked package"

"$root/usr/bin/qvamctl" --help >"$work/out" || fail "installed qvamctl --help"
grep -q '^usage: qvamctl' "$work/out" || fail "qvamctl --help text"
out=$("$root/usr/bin/qvamctl" --mode 2 get_scanmode) || fail "installed qvamctl get_scanmode: exit status $?"
[ "$out" = 2 ] || fail "installed qvamctl get_scanmode: $out"
"$root/usr/bin/qv_am_sim" --help >/dev/null || fail "installed qv_am_sim --help"

# Every ELF file of the package finds its libraries in the package or in a package of Depends.
package_of() {  # library path -> owning package, tried with and without the /usr of a merged /usr
  local path=$1 owner
  for candidate in "$path" "/usr$path" "${path#/usr}" "$(readlink -f "$path")"; do
    owner=$(dpkg -S "$candidate" 2>/dev/null | head -n 1 | cut -d: -f1) && [ -n "$owner" ] &&
      { echo "$owner"; return; }
  done
}
needed=$work/needed
: >"$needed"
while IFS= read -r file; do
  file -b "$file" | grep -q '^ELF' || continue
  missing=$(ldd "$file" 2>&1 | grep 'not found' || true)
  [ -z "$missing" ] || fail "${file#$root}: $missing"
  readelf -d "$file" | sed -n "s|.*(NEEDED).*\[\(.*\)\]|\1 ${file#$root}|p" >>"$needed"
done < <(find "$root" -type f)
ldconfig -p >"$work/ldconfig"
for lib in $(cut -d' ' -f1 "$needed" | sort -u); do
  [ -n "$(find "$root" -name "$lib" -print -quit)" ] && continue
  case $lib in libasan.so.* | libubsan.so.* | libtsan.so.*) [ -n "$preload" ] && continue ;; esac
  users=$(awk -v lib="$lib" '$1 == lib { print $2 }' "$needed" | tr '\n' ' ')
  path=$(awk -v lib="$lib" '$1 == lib { print $NF; exit }' "$work/ldconfig")
  [ -n "$path" ] || fail "$lib (needed by $users) is nowhere"
  owner=$(package_of "$path")
  [ -n "$owner" ] || fail "no package owns $path (needed by $users)"
  echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$owner" ||
    fail "$users need $lib of $owner, which Depends does not name: $depends"
done

# On an empty system the dependencies resolve from the archive (needs apt's package lists, which
# scripts/bootstrap's apt-get has; without them this is a failure, not a check to skip). A
# sanitizer build's package needs the sanitizer's run-time, which no Depends names.
if [ -z "$preload" ]; then
  compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null ||
    fail "no apt package lists to resolve Depends against (run apt-get update)"
  rc=0
  apt-get install -s -o Dir::State::status=/dev/null "$deb" >"$work/apt.log" 2>&1 || rc=$?
  [ $rc = 0 ] || { cat "$work/apt.log"; fail "apt-get install -s: exit status $rc"; }
  grep -q '^Inst qvsp ' "$work/apt.log" || { cat "$work/apt.log"; fail "Depends do not resolve"; }
fi

# ---- cmake --install and the pkg-config file ----
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install"; }
pc=$(find "$prefix" -name qvsp.pc)
[ -n "$pc" ] || fail "qvsp.pc is not installed"
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH
out=$(pkg-config --cflags qvsp) || fail "pkg-config --cflags qvsp"
read -ra cflags <<<"$out"
out=$(pkg-config --libs qvsp) || fail "pkg-config --libs qvsp"
read -ra libs <<<"$out"
cat >"$work/caller.cpp" <<'EOF'
#include <amInterface.h>

#include <cstdio>

int main() {
  const int before = qvam_get_scanmode();
  qvam_set_scanmode(QVAM_SCANMODE_NOKITE);
  std::printf("%d %d\n", before, qvam_get_scanmode());
  return 0;
}
EOF
g++ -std=c++17 -Wall -Wextra -Werror "${sanitizer_flags[@]}" "${cflags[@]}" "$work/caller.cpp" \
  -o "$work/caller" "${libs[@]}" || fail "building a caller with pkg-config --cflags --libs qvsp"
out=$("$work/caller") || fail "the caller: exit status $?"
[ "$out" = "0 2" ] || fail "the caller's scan modes: $out"
ldd "$work/caller" | grep -q "=> $prefix/.*/qvsp.so" || fail "caller did not load the installed qvsp.so"

# Only the exported headers are installed: those of the source tree's include/qvsp at the top,
# and below it no agent core header that no installed header includes.
source=$(sed -n 's/^qvsp_SOURCE_DIR:STATIC=//p' "$build/CMakeCache.txt")
headers=$prefix/include/qvsp
[ "$(cd "$headers" && ls -- *.h)" = "$(cd "$source/include/qvsp" && ls -- *.h)" ] ||
  fail "the installed top-level headers are not those of include/qvsp: $(cd "$headers" && ls -- *.h)"
for h in "$headers"/qvacore/*.h; do
  grep -rqs --include='*.h' "#include \"qvacore/$(basename "$h")\"" "$headers" ||
    fail "qvacore/$(basename "$h") is installed but no installed header includes it"
done

# Each installed header stands on its own.
find "$prefix/include" -name '*.h' -print0 |
  xargs -0 -P 8 -I{} g++ -std=c++17 -fsyntax-only -Wall -Wextra -Werror "${cflags[@]}" \
    -x c++ -include {} /dev/null || fail "an installed header does not compile on its own"

echo "package: ok"
