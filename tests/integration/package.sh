#!/usr/bin/env bash
# The Debian packages and the install tree, from an already built tree (nothing is rebuilt):
#  - cpack -G DEB builds qvsp, qvsp-dev and qvsp-tools; each has its copyright file, changelog,
#    descriptions within Debian's line lengths, hardened binaries, and lintian reports no error
#    and no warning on them; unpacked into a scratch root, lua5.3 loads the module from it with
#    the module's own libraries taken from that root, and the installed tools run;
#  - every library an installed program or module needs is in its package, in another of the
#    three that its Depends names, or comes from a package its Depends names (and Depends
#    resolve on an empty system); every file of cmake --install is in one of the packages;
#  - cmake --install --prefix /usr/local puts the module where the stock lua5.3 looks there,
#    and it loads with its libraries from that install;
#  - cmake --install into a scratch prefix, then a small C++ program built with the flags of the
#    installed qvsp.pc (no run path, no GUI macro) links the plug-in and calls qvam_get_scanmode,
#    qvam_set_scanmode and qvam_version; only the exported headers are installed, and each
#    compiles on its own with those flags.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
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

# ---- The packages ----
# cpack -G DEB gives three: qvsp (the module and its private libraries), qvsp-dev (headers,
# qvsp.pc, the Lua definitions) and qvsp-tools (the programs). Each is unpacked on its own, to
# check what it holds and needs, and all three into one root, to run them.
(cd "$build" && cpack -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack"; }
packages=(qvsp qvsp-dev qvsp-tools)
[ "$(cd "$work/cpack" && ls -- *.deb | sed 's/_.*//' | sort | tr '\n' ' ')" = "qvsp qvsp-dev qvsp-tools " ] ||
  fail "expected the packages ${packages[*]}, got: $(cd "$work/cpack" && ls -- *.deb)"
root=$work/root
mkdir -p "$root" "$work/pkg"
declare -A deb
for name in "${packages[@]}"; do
  deb[$name]=$(ls "$work"/cpack/"${name}"_*.deb)
  [ "$(dpkg-deb -f "${deb[$name]}" Package)" = "$name" ] || fail "${deb[$name]}: Package field"
  dpkg-deb -x "${deb[$name]}" "$work/pkg/$name"
  dpkg-deb -x "${deb[$name]}" "$root"
done
version=$(dpkg-deb -f "${deb[qvsp]}" Version)

# Each package: its copyright file (machine-readable format) and its changelog, whose top entry
# is the package's version; a synopsis under 80 characters and an extended description whose
# lines fit in 80 columns; lintian overrides only with the reason in a comment above them.
for name in "${packages[@]}"; do
  doc=$work/pkg/$name/usr/share/doc/$name
  head -n 1 "$doc/copyright" 2>/dev/null |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$name: no machine-readable copyright file"
  [ "$(dpkg-deb -f "${deb[$name]}" Version)" = "$version" ] || fail "$name: another version"
  zcat "$doc/changelog.Debian.gz" 2>/dev/null | sed -n 1p | grep -q "^qvsp ($version) " ||
    fail "$name: changelog.Debian.gz does not begin with version $version"
  description=$(dpkg-deb -f "${deb[$name]}" Description)
  synopsis=$(echo "$description" | head -n 1)
  [ ${#synopsis} -lt 80 ] || fail "$name: synopsis of ${#synopsis} characters"
  [ "$(echo "$description" | wc -l)" -gt 1 ] || fail "$name: no extended description"
  [ "$(echo "$description" | tail -n +2 | awk 'length > 80' | wc -l)" = 0 ] ||
    fail "$name: extended description lines over 80 columns"
  overrides=$work/pkg/$name/usr/share/lintian/overrides/$name
  if [ -f "$overrides" ]; then
    awk '/^#/ { reason = 1; next } /^[ \t]*$/ { reason = 0; next }
         !reason { print "override without a reason: " $0; bad = 1 } END { exit bad }' \
      "$overrides" || fail "$name: lintian overrides"
  fi
done
dpkg-deb -f "${deb[qvsp-tools]}" Depends | grep -q "qvsp (= $version)" || fail "qvsp-tools: no Depends on qvsp"
dpkg-deb -f "${deb[qvsp-dev]}" Depends | grep -q "qvsp (= $version)" || fail "qvsp-dev: no Depends on qvsp"

# lintian: no error and no warning on any of them. An instrumented build is not a package to
# ship (it needs the sanitizer's run-time, which no Depends names), so it is not held to this.
if [ -z "$preload" ]; then
  command -v lintian >/dev/null || fail "lintian is not installed (scripts/bootstrap installs it)"
  lintian "${deb[@]}" >"$work/lintian.log" 2>&1 || true
  ! grep -E '^(E|W): ' "$work/lintian.log" || fail "lintian reports errors or warnings"
fi

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
moddir=$root/usr/lib/$multiarch/lua/5.3
[ -f "$work/pkg/qvsp/usr/lib/$multiarch/lua/5.3/qvsp.so" ] ||
  fail "qvsp.so is not in qvsp's usr/lib/$multiarch/lua/5.3"
cmp -s "$root/usr/share/qvsp/lua-definitions/qvsp.lua" "$here/../../plugins/am/lua-definitions/qvsp.lua" ||
  fail "usr/share/qvsp/lua-definitions/qvsp.lua is not the definitions of the tree"
[ -f "$work/pkg/qvsp-dev/usr/share/qvsp/lua-definitions/qvsp.lua" ] || fail "the Lua definitions are not in qvsp-dev"
for program in qv_am_sim qvamctl qvam-check qvam-load qva-agent qvam-tap; do
  [ -x "$work/pkg/qvsp-tools/usr/bin/$program" ] || fail "qvsp-tools: usr/bin/$program missing"
  [ -f "$work/pkg/qvsp-tools/usr/share/man/man1/$program.1.gz" ] || fail "qvsp-tools: no manual page of $program"
done
[ -f "$work/pkg/qvsp-tools/usr/share/bash-completion/completions/qvamctl" ] || fail "qvsp-tools: no bash completion"
dissector=$work/pkg/qvsp-tools/usr/share/qvsp/wireshark/qvam.lua
[ -f "$dissector" ] || fail "qvsp-tools: no Wireshark dissector"
grep -q '@[A-Z_]*@' "$dissector" && fail "qvsp-tools: the dissector holds a template's placeholder"
lua5.3 -e "assert(loadfile('$dissector'))" || fail "qvsp-tools: the dissector is no Lua chunk"
[ -f "$work/pkg/qvsp-dev/usr/include/qvsp/amInterface.h" ] || fail "qvsp-dev: no headers"
[ -n "$(find "$work/pkg/qvsp-dev" -name qvsp.pc)" ] || fail "qvsp-dev: no qvsp.pc"
[ ! -d "$work/pkg/qvsp/usr/bin" ] && [ ! -d "$work/pkg/qvsp/usr/include" ] ||
  fail "qvsp holds programs or headers"
[ -z "$(find "$work/pkg/qvsp-dev" "$work/pkg/qvsp-tools" -name '*.so*' -print -quit)" ] ||
  fail "qvsp-dev or qvsp-tools holds a library"

# Hardening: every ELF file binds at start and has read-only relocations; the programs are
# position-independent; an optimised, uninstrumented build calls the fortified functions. The
# bundled wx library (built by scripts/bootstrap with the same flags) is held to all of it too.
# (Whole outputs are taken before grep -q, whose early exit would fail the pipe.)
while IFS= read -r file; do
  file -b "$file" | grep -q '^ELF' || continue
  dynamic=$(readelf -d "$file")
  segments=$(readelf -lW "$file")
  grep -q 'FLAGS.*\bNOW\b' <<<"$dynamic" || fail "${file#$root}: not linked with -z now"
  grep -q GNU_RELRO <<<"$segments" || fail "${file#$root}: not linked with -z relro"
  case $file in
    */usr/bin/*) grep -q 'FLAGS_1.*\bPIE\b' <<<"$dynamic" || fail "${file#$root}: not PIE" ;;
  esac
done < <(find "$root" -type f)
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")
if [ -z "$preload" ] && ! cache_on QVSP_FUZZ && [ "$build_type" != Debug ]; then
  symbols=$(nm -D "$moddir/qvsp.so")
  grep -q '__.*_chk@' <<<"$symbols" || fail "qvsp.so calls no fortified function"
fi
wx_library=$(find "$root" -name 'libwx_baseu_*.so.*' -type f -print -quit)
if [ -n "$wx_library" ]; then
  symbols=$(nm -D "$wx_library")
  grep -q '__.*_chk@' <<<"$symbols" || fail "${wx_library#$root} calls no fortified function"
fi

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

# Every ELF file of a package finds its libraries in that package, in another of the three that
# its Depends names, or in a package of the system its Depends names.
package_of() {  # library path -> owning package, tried with and without the /usr of a merged /usr
  local path=$1 owner
  for candidate in "$path" "/usr$path" "${path#/usr}" "$(readlink -f "$path")"; do
    owner=$(dpkg -S "$candidate" 2>/dev/null | head -n 1 | cut -d: -f1) && [ -n "$owner" ] &&
      { echo "$owner"; return; }
  done
}
while IFS= read -r file; do
  file -b "$file" | grep -q '^ELF' || continue
  missing=$(ldd "$file" 2>&1 | grep 'not found' || true)
  [ -z "$missing" ] || fail "${file#$root}: $missing"
done < <(find "$root" -type f)
ldconfig -p >"$work/ldconfig"
for name in "${packages[@]}"; do
  depends=$(dpkg-deb -f "${deb[$name]}" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
  needed=$work/needed-$name
  : >"$needed"
  while IFS= read -r file; do
    file -b "$file" | grep -q '^ELF' || continue
    readelf -d "$file" | sed -n "s|.*(NEEDED).*\[\(.*\)\]|\1 ${file#$work/pkg/$name}|p" >>"$needed"
  done < <(find "$work/pkg/$name" -type f)
  for lib in $(cut -d' ' -f1 "$needed" | sort -u); do
    [ -n "$(find "$work/pkg/$name" -name "$lib" -print -quit)" ] && continue
    users=$(awk -v lib="$lib" '$1 == lib { print $2 }' "$needed" | tr '\n' ' ')
    owner=
    for other in "${packages[@]}"; do
      [ -n "$(find "$work/pkg/$other" -name "$lib" -print -quit)" ] && owner=$other
    done
    if [ -z "$owner" ]; then
      case $lib in libasan.so.* | libubsan.so.* | libtsan.so.*) [ -n "$preload" ] && continue ;; esac
      path=$(awk -v lib="$lib" '$1 == lib { print $NF; exit }' "$work/ldconfig")
      [ -n "$path" ] || fail "$name: $lib (needed by $users) is nowhere"
      owner=$(package_of "$path")
      [ -n "$owner" ] || fail "$name: no package owns $path (needed by $users)"
    fi
    echo "$depends" | grep -qx "$owner" ||
      fail "$name: $users need $lib of $owner, which Depends does not name: $depends"
  done
done

# On an empty system the dependencies resolve from the archive (needs apt's package lists, which
# scripts/bootstrap's apt-get has; without them this is a failure, not a check to skip). A
# sanitizer build's package needs the sanitizer's run-time, which no Depends names.
if [ -z "$preload" ]; then
  compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null ||
    fail "no apt package lists to resolve Depends against (run apt-get update)"
  rc=0
  apt-get install -s -o Dir::State::status=/dev/null "${deb[@]}" >"$work/apt.log" 2>&1 || rc=$?
  [ $rc = 0 ] || { cat "$work/apt.log"; fail "apt-get install -s: exit status $rc"; }
  for name in "${packages[@]}"; do
    grep -q "^Inst $name " "$work/apt.log" || { cat "$work/apt.log"; fail "Depends of $name do not resolve"; }
  done
fi

# ---- cmake --install and the pkg-config file ----
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install"; }
# With the prefix /usr/local the module goes where the stock lua5.3 looks under that prefix (its
# default package.cpath names /usr/local/lib/lua/5.3, not the multiarch directory of /usr), and
# its run paths find its libraries there: the install into a DESTDIR is loaded with that path
# moved into the DESTDIR, and its qvamctl runs.
local_root=$work/local
DESTDIR=$local_root cmake --install "$build" --prefix /usr/local >"$work/install-local.log" 2>&1 ||
  { cat "$work/install-local.log"; fail "cmake --install --prefix /usr/local"; }
module=$(cd "$local_root" && find . -name qvsp.so | sed 's|^\.||')
[ "$(echo "$module" | wc -l)" = 1 ] || fail "/usr/local: qvsp.so installed as: $module"
cpath=$(env -u LUA_CPATH -u LUA_CPATH_5_3 lua5.3 -e 'io.write(package.cpath)')
tr ';' '\n' <<<"$cpath" | grep -qxF "$(dirname "$module")/?.so" ||
  fail "/usr/local: $module is not on lua5.3's default package.cpath ($cpath)"
run_lua -e "
  package.cpath = '$local_root$(dirname "$module")/?.so'
  require 'qvsp'
  for line in io.lines('/proc/self/maps') do
    local path = line:match('(/%S+)$')
    if path and (path:find('/qva_core.so', 1, true) or path:find('/libslb.so', 1, true)) then
      assert(path:sub(1, #'$local_root') == '$local_root', path .. ' loaded from outside')
    end
  end
" || fail "/usr/local: require \"qvsp\" with its libraries from the install"
out=$("$local_root/usr/local/bin/qvamctl" --mode 2 get_scanmode) || fail "/usr/local: qvamctl: exit status $?"
[ "$out" = 2 ] || fail "/usr/local: qvamctl get_scanmode: $out"
moddir_local=$(dirname "${module#/usr/local/}")
grep -qxF 'moduledir=${prefix}/'"$moddir_local" "$(find "$local_root" -name qvsp.pc)" ||
  fail "/usr/local: qvsp.pc's moduledir is not $moddir_local"
[ "$(dirname "$(cd "$root" && find . -name qvsp.so)")" = "./usr/lib/$multiarch/lua/5.3" ] ||
  fail "the package's qvsp.so is not in usr/lib/$multiarch/lua/5.3"

# Each file of the install tree is in one of the packages (an install rule without a component
# would be in none); the packages add only their copyright, changelog and lintian overrides.
(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort) >"$work/installed"
(for name in "${packages[@]}"; do (cd "$work/pkg/$name/usr" && find . ! -type d); done) |
  sed 's|^\./||' | grep -Ev '^share/doc/[^/]*/(copyright|changelog\.Debian\.gz)$|^share/lintian/overrides/' |
  sort >"$work/packaged"
diff "$work/installed" "$work/packaged" >"$work/diff" ||
  { cat "$work/diff"; fail "cmake --install and the packages hold other files (< install, > packages)"; }
pc=$(find "$prefix" -name qvsp.pc)
[ -n "$pc" ] || fail "qvsp.pc is not installed"
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH
out=$(pkg-config --cflags qvsp) || fail "pkg-config --cflags qvsp"
read -ra cflags <<<"$out"
out=$(pkg-config --libs qvsp) || fail "pkg-config --libs qvsp"
read -ra libs <<<"$out"
# It gives a caller no run path and no GUI port's macro; the caller finds qvsp.so (and the
# bundled wx library it links itself) through LD_LIBRARY_PATH here.
for flag in "${cflags[@]}" "${libs[@]}"; do
  case $flag in
    -Wl,-rpath,* | -Wl,-R* | -D__WX*__) fail "qvsp.pc gives $flag" ;;
  esac
done
caller_path=$(pkg-config --variable=moduledir qvsp):$(pkg-config --variable=privlibdir qvsp)
cat >"$work/caller.cpp" <<'EOF'
#include <amInterface.h>

#include <cstdio>

int main() {
  const int before = qvam_get_scanmode();
  qvam_set_scanmode(QVAM_SCANMODE_NOKITE);
  std::printf("%d %d %s\n", before, qvam_get_scanmode(), qvam_version());
  return 0;
}
EOF
g++ -std=c++17 -Wall -Wextra -Werror "${sanitizer_flags[@]}" "${cflags[@]}" "$work/caller.cpp" \
  -o "$work/caller" "${libs[@]}" || fail "building a caller with pkg-config --cflags --libs qvsp"
out=$(LD_LIBRARY_PATH=$caller_path "$work/caller") || fail "the caller: exit status $?"
project_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ "$out" = "0 2 $project_version" ] || fail "the caller's scan modes and version: $out"
out=$(LD_LIBRARY_PATH=$caller_path ldd "$work/caller")
grep -q "=> $prefix/.*/qvsp.so" <<<"$out" || fail "caller did not load the installed qvsp.so"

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
