#!/usr/bin/env bash
# Builds the Windows tier's third-party libraries with mingw-w64 into a prefix, from Debian's
# own sources (apt-get source): OpenSSL, brotli, GoogleTest, and ICU as a stand-in for the
# system's icu.dll, which Wine does not have. Boost and nlohmann-json are headers only and
# come from the Debian packages of the Linux build. Each library is built once per source
# version and recipe; a second run does nothing.
#
#   scripts/windows/deps.sh [PREFIX]      (default: build-mingw-deps/ in the work tree)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
prefix=${1:-$top/build-mingw-deps}
triple=x86_64-w64-mingw32
cc=$triple-gcc-posix
cxx=$triple-g++-posix
jobs=${TESSALINE_JOBS:-$(nproc)}
src=$prefix/src
mkdir -p "$prefix"/{include,lib/pkgconfig,bin,share} "$src"

log() { echo "windows deps [${SECONDS}s]: $*"; }

# apt-get source needs deb-src entries; the Debian image has only deb ones.
ensure_source_index() {
  if [ -n "$(apt-cache showsrc openssl 2>/dev/null)" ]; then return; fi
  local list=/etc/apt/sources.list.d/tessaline-deb-src.sources
  log "adding deb-src entries ($list)"
  python3 - "$list" <<'EOF'
import glob, re, sys
out = []
for path in sorted(glob.glob('/etc/apt/sources.list.d/*.sources')):
    for block in open(path).read().split('\n\n'):
        lines = [l for l in block.strip().splitlines() if l and not l.startswith('#')]
        types = [l.split(':', 1)[1].split() for l in lines if l.startswith('Types:')]
        if types and 'deb' in types[0] and any(l.startswith('URIs:') and 'debian' in l for l in lines):
            out.append('Types: deb-src\n' + '\n'.join(l for l in lines if not l.startswith('Types:')))
for path in ['/etc/apt/sources.list'] + sorted(glob.glob('/etc/apt/sources.list.d/*.list')):
    try:
        for line in open(path):
            m = re.match(r'deb\s+(\[[^]]*\]\s+)?(\S*debian\S*)\s+(\S+)\s+(.+)', line)
            if m:
                out.append(f'Types: deb-src\nURIs: {m[2]}\nSuites: {m[3]}\nComponents: {m[4].strip()}')
    except FileNotFoundError:
        pass
open(sys.argv[1], 'w').write('\n\n'.join(out) + '\n')
EOF
  apt-get update -qq
}

# Unpacks the source package into $src/NAME and prints the folder. A mirror may list a
# version whose files it does not carry yet, so each suite that has the package is tried.
fetch() {
  local name=$1 dir=$src/$1
  if [ -f "$dir/.fetched" ]; then echo "$dir"; return; fi
  rm -rf "$dir" "$src/tmp-$name"
  mkdir -p "$src/tmp-$name"
  local suites
  suites=$(apt-cache madison "$name" | awk -F'|' '$3 ~ /Sources/ {split($3, a, " "); sub("/.*", "", a[2]); print a[2]}')
  local ok=""
  for target in "$name" $(for s in $suites; do echo "$name/$s"; done); do
    if (cd "$src/tmp-$name" && apt-get source -qq "$target" >"$src/tmp-$name.log" 2>&1); then ok=1; break; fi
    rm -rf "${src:?}/tmp-$name"/*
  done
  if [ -z "$ok" ]; then cat "$src/tmp-$name.log" >&2; echo "cannot fetch the source of $name" >&2; exit 1; fi
  local unpacked
  unpacked=$(find "$src/tmp-$name" -mindepth 1 -maxdepth 1 -type d | head -n1)
  mv "$unpacked" "$dir"
  ls "$src/tmp-$name"/*.dsc | xargs -n1 basename >"$dir/.fetched"
  rm -rf "$src/tmp-$name" "$src/tmp-$name.log"
  echo "$dir"
}

# What NAME is built from: its source package and the text of its function here.
recipe() { echo "$(declare -f "$1" | sha256sum | cut -c1-16) $(cat "$src/$1/.fetched")"; }
# True when NAME was built from the same recipe already.
built() { [ -f "$prefix/.built-$1" ] && [ "$(cat "$prefix/.built-$1")" = "$(recipe "$1")" ]; }
mark_built() { recipe "$1" >"$prefix/.built-$1"; }

# Headers only, from the packages of the Linux build, linked into the prefix: no host include
# folder as a whole reaches the cross compiler.
headers() {
  ln -sfn /usr/include/boost "$prefix/include/boost"
  ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
  rm -rf "$prefix/share/cmake/nlohmann_json"
  mkdir -p "$prefix/share/cmake"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/nlohmann_json"
}

openssl() {
  local dir
  dir=$(fetch openssl)
  if built openssl; then return; fi
  log "OpenSSL ($(cat "$dir/.fetched"))"
  # Static libraries only, no programs or tests, the C unoptimised (two thirds of the time at -O1,
  # a fifth of the default -O3; the tests' handshakes run on the assembly either way). TLS 1.2 and
  # 1.3 with the usual algorithms; none of the legacy ciphers, national algorithms, DSA, binary
  # curves, SSL 3 and TLS 1.0/1.1, DTLS, engines, CMS, certificate management or timestamp
  # protocols, which nothing here uses. No configuration
  # file is read unasked: a mingw build would otherwise look for one under a folder any user of
  # the machine can create.
  (cd "$dir" && rm -rf build && mkdir build && cd build &&
    ../Configure mingw64 --cross-compile-prefix=$triple- --prefix="$prefix" --libdir=lib \
      no-shared no-tests no-autoload-config no-legacy no-engine no-comp no-srp no-dtls no-sctp \
      no-srtp no-cmp no-ts no-ct no-ocsp no-idea no-mdc2 no-rc2 no-rc4 no-rc5 no-md4 no-seed \
      no-whirlpool no-camellia no-aria no-bf no-cast no-des no-sm2 no-sm3 no-sm4 no-gost no-siphash \
      no-dsa no-ec2m no-cms no-ocb no-rmd160 no-scrypt no-siv no-ssl3 no-tls1 no-tls1_1 no-ui-console \
      CC=gcc-posix CXX=g++-posix CFLAGS=-O0 >/dev/null &&
    make -s -j"$jobs" build_libs >/dev/null && make -s install_dev >/dev/null)
  mark_built openssl
}

brotli() {
  local dir
  dir=$(fetch brotli)
  if built brotli; then return; fi
  log "brotli ($(cat "$dir/.fetched"))"
  local out=$dir/build-mingw version
  rm -rf "$out" && mkdir -p "$out"
  for part in common dec enc; do
    mkdir -p "$out/$part"
    for f in "$dir"/c/$part/*.c; do
      echo "$cc -O1 -I$dir/c/include -c $f -o $out/$part/$(basename "$f" .c).o"
    done
  done | xargs -P"$jobs" -I{} sh -c '{}'
  version=$(($(sed -n 's/^#define BROTLI_VERSION \(0x[0-9a-fA-F]*\)$/\1/p' "$dir/c/common/version.h")))
  version="$((version >> 24)).$(((version >> 12) & 0xFFF)).$((version & 0xFFF))"
  for part in common dec enc; do
    rm -f "$prefix/lib/libbrotli$part.a"
    $triple-ar rcs "$prefix/lib/libbrotli$part.a" "$out/$part"/*.o
  done
  cp -r "$dir/c/include/brotli" "$prefix/include/"
  for part in common dec enc; do
    local libs="-lbrotli$part"
    [ $part != common ] && libs="$libs -lbrotlicommon"
    cat >"$prefix/lib/pkgconfig/libbrotli$part.pc" <<EOF
prefix=$prefix
Name: libbrotli$part
Description: Brotli $part library
Version: $version
Libs: -L\${prefix}/lib $libs
Cflags: -I\${prefix}/include
EOF
  done
  mark_built brotli
}

googletest() {
  local dir
  dir=$(fetch googletest)
  if built googletest; then return; fi
  log "GoogleTest ($(cat "$dir/.fetched"))"
  rm -rf "$dir/build-mingw"
  # Windows threads inside GoogleTest, as its headers pick them for every user of them.
  cmake -S "$dir" -B "$dir/build-mingw" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw.cmake" \
    -DTESSALINE_MINGW_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 \
    -DCMAKE_C_FLAGS_RELEASE=-O1 -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=ON >/dev/null
  cmake --build "$dir/build-mingw" -j "$jobs" >/dev/null
  cmake --install "$dir/build-mingw" >/dev/null
  mark_built googletest
}

# Windows 10 (1903 and later) carries ICU as icu.dll, with the C functions under their plain
# names. Wine does not, so the tests get an icu.dll of the same kind: ICU's common library and
# its prebuilt data from Debian's source, without the version suffix on the names. The program
# links the same import library and finds the system's icu.dll on Windows.
icu() {
  local dir
  dir=$(fetch icu)
  if built icu; then return; fi
  log "ICU as icu.dll ($(cat "$dir/.fetched"))"
  local s=$dir/source out=$dir/build-mingw
  rm -rf "$out" && mkdir -p "$out"
  local data
  data=$(ls "$s"/data/in/icudt*l.dat)
  local entry
  entry=$(basename "$data" .dat | sed 's/l$//')_dat
  cat >"$out/data.S" <<EOF
    .section .rdata,"dr"
    .globl $entry
    .balign 16
$entry:
    .incbin "$data"
EOF
  compile() {
    for name in "$@"; do
      [ -f "$out/$name.o" ] && continue
      echo "$cxx -std=gnu++17 -O0 -DU_COMMON_IMPLEMENTATION -DU_STATIC_IMPLEMENTATION -DU_DISABLE_RENAMING=1 -DU_ATTRIBUTE_DEPRECATED= -I$s/common -c $s/common/$name.cpp -o $out/$name.o"
    done | xargs -r -P"$jobs" -I{} sh -c '{}'
  }
  # ICU's own functions only, not those of the C++ and thread runtimes linked into it.
  link() {
    $cxx -shared -static -o "$prefix/bin/icu.dll" "$out"/*.o -Wl,--export-all-symbols -Wl,--exclude-libs,ALL \
      -Wl,--out-implib,"$prefix/lib/libicuuc.dll.a"
  }
  $cc -c "$out/data.S" -o "$out/data.o"
  # What the program calls (uidna_openUTS46, uidna_nameToASCII_UTF8) needs a third of the
  # common library, as ICU 72 is cut; should another ICU need more, the DLL's link fails on
  # what is missing, and the whole library is built.
  compile appendable bmpset bytesinkutil bytestream bytestrie charstr cmemory cstring edits \
    loadednormalizer2impl localebuilder locid loclikely locmap normalizer2 normalizer2impl \
    patternprops propname punycode putil resource stringpiece uarrsort ubidi_props uchar ucln_cmn \
    ucmndata ucol_swp ucptrie udata udatamem udataswp uenum uhash uinvchar uloc uloc_keytype \
    uloc_tag umapfile umath umutablecptrie umutex unifilt unifunct uniset unisetspan unistr uobject \
    uresbund uresdata uscript_props ustrenum ustring ustrtrns utf_impl util utrace utrie2 \
    utrie_swap uts46 uvector wintz
  if ! link 2>"$out/link.log"; then
    compile $(cd "$s/common" && ls *.cpp | sed 's/\.cpp$//')
    link
  fi
  cp "$prefix/lib/libicuuc.dll.a" "$prefix/lib/libicu.dll.a"
  rm -rf "$prefix/include/unicode"
  cp -r "$s/common/unicode" "$prefix/include/unicode"
  # Plain names, as the system's icu.dll exports them.
  sed -i 's/^#define U_DISABLE_RENAMING 0$/#define U_DISABLE_RENAMING 1/' "$prefix/include/unicode/uconfig.h"
  local version
  version=$(sed -n 's/^#define U_ICU_VERSION "\(.*\)"$/\1/p' "$s/common/unicode/uvernum.h")
  for name in icu-uc icu-i18n; do
    cat >"$prefix/lib/pkgconfig/$name.pc" <<EOF
prefix=$prefix
Name: $name
Description: ICU through the system's icu.dll
Version: $version
Libs: -L\${prefix}/lib -licuuc
Cflags: -I\${prefix}/include
EOF
  done
  mark_built icu
}

ensure_source_index
headers
openssl
brotli
googletest
icu
log "ready in $prefix"
