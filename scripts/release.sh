#!/usr/bin/env bash
# Builds the release files into dist/:
#   zel-<version>-windows-x86_64.zip   zel.exe (static, no DLLs), README.md and
#                                      zel.exe.sha256; beside it the zip's own
#                                      .sha256
#   zel_<version>_amd64.deb            zel in /usr/bin, its bash completion
#   bash scripts/release.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/deps.sh windows
version=$(sed -n 's/^project(zel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
jobs=$(nproc)
dist=$root/dist
mkdir -p "$dist"

echo "=== release $version: Windows"
bash scripts/windows.sh deps
deps=${ZEL_WINDOWS_BUILD:-$root/build/windows}/_deps
win=$root/build/release-windows
cmake -S . -B "$win" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DZEL_WINDOWS_DEPS="$deps" \
  -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$win" -j "$jobs" --target zel
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$win/src/app/zel.exe" "$stage/zel.exe"
x86_64-w64-mingw32-strip "$stage/zel.exe"
cp README.md "$stage/README.md"
(cd "$stage" && sha256sum zel.exe >zel.exe.sha256)
zip_name=zel-$version-windows-x86_64.zip
rm -f "$dist/$zip_name"
(cd "$stage" && zip -q -X "$dist/$zip_name" zel.exe README.md zel.exe.sha256)
(cd "$dist" && sha256sum "$zip_name" >"$zip_name.sha256")

echo "=== release $version: Debian package"
deb=$root/build/release-deb
cmake -S . -B "$deb" -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF \
  >/dev/null
cmake --build "$deb" -j "$jobs" --target zel
(cd "$deb" && cpack -G DEB -B "$dist" >/dev/null)
rm -rf "$dist/_CPack_Packages"
(cd "$dist" && sha256sum "zel_${version}_amd64.deb" >"zel_${version}_amd64.deb.sha256")

ls -l "$dist"
