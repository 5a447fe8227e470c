#!/usr/bin/env bash
# Cross-builds zel.exe and farmsim.exe for 64-bit Windows with MinGW-w64 and
# runs the test suite under Wine.
#   bash scripts/windows.sh          build and test
#   bash scripts/windows.sh build    build only
#   bash scripts/windows.sh deps     the cached dependencies only
# Build folder: build/windows (ZEL_WINDOWS_BUILD overrides). The first run on
# a machine cross-builds protobuf-lite (from Debian's source package of the
# release the host protoc has), pugixml (likewise) and GoogleTest into a
# folder outside the clone (~/.cache/zel/windows-deps/<versions>;
# ZEL_WINDOWS_DEPS_CACHE overrides ~/.cache/zel); every later run, from any
# clone, reuses it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mode=${1:-test}
start=$(date +%s)

# Wine only for the tests: a build (and scripts/release.sh) needs MinGW alone.
if [ "$mode" = test ]; then bash scripts/deps.sh windows; else bash scripts/deps.sh cross; fi

build=${ZEL_WINDOWS_BUILD:-$root/build/windows}
cache=${ZEL_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zel}
jobs=$(nproc)
toolchain=$root/cmake/mingw-w64.cmake
mkdir -p "$build"

# --- cached dependencies -----------------------------------------------------
pb_version=$(dpkg-query -W -f='${Version}' libprotobuf-dev)
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
pugi_version=$(dpkg-query -W -f='${Version}' libpugixml-dev)
# "recipe" counts changes to how this script builds them, so that a machine
# rebuilds its cached copy after one.
stamp="protobuf=$pb_version gtest=$gtest_version pugixml=$pugi_version toolchain=$(sha256sum <"$toolchain" | cut -c1-16) recipe=2"
# One folder per set of versions: a machine that builds two trees (or two
# clones of one) builds the dependencies once.
deps=$cache/windows-deps/$(printf '%s' "$stamp" | sha256sum | cut -c1-16)
if [ "$(cat "$deps/stamp" 2>/dev/null)" != "$stamp" ]; then
  echo "=== windows: dependencies (protobuf-lite $pb_version, pugixml $pugi_version, GoogleTest $gtest_version)"
  final=$deps
  # Built aside and moved in whole, so that a run stopped half-way or one
  # beside it never sees a half-filled folder.
  deps=$(mktemp -d "$cache/windows-deps/.new.XXXXXX" 2>/dev/null ||
    { mkdir -p "$cache/windows-deps" && mktemp -d "$cache/windows-deps/.new.XXXXXX"; })
  trap 'rm -rf "$deps"' EXIT
  mkdir -p "$deps/include" "$deps/lib" "$deps/src"

  # The header-only libraries, one link each: /usr/include as a whole would
  # put glibc's headers in front of MinGW's.
  for h in boost fmt nlohmann; do ln -s "/usr/include/$h" "$deps/include/$h"; done

  # Debian's source of the host's protobuf release, through a private apt
  # configuration (the machine's own sources stay untouched).
  apt_dir=$deps/apt
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache"
  key=/usr/share/keyrings/debian-archive-keyring.gpg
  cat >"$apt_dir/sources.list" <<EOF
deb-src [signed-by=$key] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$key] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$key] http://deb.debian.org/debian-security bookworm-security main
EOF
  apt_opts=(-q -o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o Dir::Etc::sourceparts=-
            -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
            -o APT::Sandbox::User=root)
  apt-get "${apt_opts[@]}" update >/dev/null
  (cd "$deps/src" && apt-get "${apt_opts[@]}" source "protobuf=$pb_version" >/dev/null)
  (cd "$deps/src" && apt-get "${apt_opts[@]}" source "pugixml=$pugi_version" >/dev/null)
  pb_src=$(find "$deps/src" -maxdepth 1 -type d -name 'protobuf-*' | head -n1)

  # Their compilers' warnings are not ours to read: shown only on failure.
  quiet() {
    "$@" >"$deps/step.log" 2>&1 || { tail -n 40 "$deps/step.log" >&2; return 1; }
  }
  # protobuf and pugixml end up in zel.exe, with their source files' names in
  # its messages: named from the unpacked source (protobuf-<version>/src/...),
  # not from this folder, whose name is random, so that every machine links
  # the same bytes into a release.
  relative_paths="-ffile-prefix-map=$deps/src/="
  quiet cmake -S "$pb_src" -B "$deps/protobuf-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_CXX_FLAGS="-Wa,-mbig-obj $relative_paths" \
    -DCMAKE_BUILD_TYPE=Release -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
    -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_INSTALL=OFF
  quiet cmake --build "$deps/protobuf-build" -j "$jobs" --target libprotobuf-lite
  cp "$deps/protobuf-build/libprotobuf-lite.a" "$deps/lib/"
  (cd "$pb_src/src" && find google \( -name '*.h' -o -name '*.inc' \) -print0 |
    xargs -0 cp --parents -t "$deps/include")

  # pugixml is one translation unit: compiled here, no build system needed.
  pugi_src=$(find "$deps/src" -maxdepth 1 -type d -name 'pugixml-*' | head -n1)
  x86_64-w64-mingw32-g++-posix -std=c++17 -O2 "$relative_paths" -c "$pugi_src/src/pugixml.cpp" \
    -o "$deps/pugixml.o"
  x86_64-w64-mingw32-ar rcs "$deps/lib/libpugixml.a" "$deps/pugixml.o"
  rm -f "$deps/pugixml.o"
  cp "$pugi_src/src/pugixml.hpp" "$pugi_src/src/pugiconfig.hpp" "$deps/include/"

  quiet cmake -S /usr/src/googletest -B "$deps/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps"
  quiet cmake --build "$deps/gtest-build" -j "$jobs"
  quiet cmake --install "$deps/gtest-build"

  rm -rf "$deps/step.log" "$deps/src" "$deps/apt" "$deps/protobuf-build" "$deps/gtest-build"
  echo "$stamp" >"$deps/stamp"
  # Anything installed that names the folder it was built in.
  while IFS= read -r -d '' f; do sed -i "s|$deps|$final|g" "$f"; done < <(grep -rlZI "$deps" "$deps" || true)
  rm -rf "$final"
  mv "$deps" "$final" 2>/dev/null || true  # a run beside this one may have won
  trap - EXIT
  rm -rf "$deps"
  deps=$final
  echo "=== windows: dependencies ready after $(($(date +%s) - start)) s"
fi
# Where they are, for scripts/release.sh.
echo "$deps" >"$build/deps-dir"
[ "$mode" = deps ] && exit 0

# --- zel -----------------------------------------------------------------------
echo "=== windows: build"
# Line tables only (-g1): enough for a stack under Wine, where full debug
# information cost a quarter of the compile and most of the link.
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DZEL_WINDOWS_DEPS="$deps" \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" -DZEL_BUILD_BENCH=OFF \
  -DZEL_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"
echo "=== windows: built after $(($(date +%s) - start)) s"
[ "$mode" = build ] && exit 0

# --- tests under Wine ----------------------------------------------------------
# A prefix of our own under the build tree, prepared before the tests start:
# otherwise the first test starts Wine's service processes, which inherit
# that test's output pipe and keep ctest waiting for them.
export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
# No Mono or Gecko prompts (nothing here needs .NET or HTML).
export WINEDLLOVERRIDES="mscoree=;mshtml="
mkdir -p "$WINEPREFIX"
# A server that runs already (exit status 2) serves as well.
wineserver -p </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineboot -i </dev/null >/dev/null 2>&1
echo "=== windows: test"
status=0
ctest --test-dir "$build" -j "$jobs" --output-on-failure || status=1
echo "=== windows: $(($(date +%s) - start)) s"
exit $status
