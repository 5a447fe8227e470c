#!/usr/bin/env bash
# Builds the release files into dist/ and lists them at the end:
#   zel-<version>-windows-x86_64.zip      zel.exe (static, no DLLs, with its
#                                         version resource and manifest),
#                                         README.txt, LICENSE.txt and
#                                         SHA256SUMS.txt, text in CRLF lines
#   zel-<version>-windows-x86_64.zip.sha256
#   zel_<debian version>_amd64.deb        checked with lintian: any error or
#                                         warning fails the script
#   zel_<debian version>_amd64.deb.sha256
# <version> is what `zel version` prints (1.2.0-beta); the Debian version
# writes a pre-release tag after "~" and adds the Debian revision
# (1.2.0~beta-1), so that it sorts before the final release.
# The output of each build step goes to build/release-logs/; it is shown only
# when the step fails.
# The same commit gives the same bytes, from any folder, user or time zone:
# every time in the files (`zel version`'s build time, zel.exe's PE time
# stamp, the times in the zip and the .deb) is SOURCE_DATE_EPOCH, the last
# commit's time unless the caller sets it.
#   bash scripts/release.sh
set -euo pipefail
# Modes in the archives never depend on the caller's umask (cpack's staging
# folders take it).
umask 022
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/deps.sh release
version=$(sed -n 's/.*kAppVersion = "\([^"]*\)".*/\1/p' src/client/version.h)
deb_version=${version//-/\~}-1
jobs=$(nproc)
dist=$root/dist
logs=$root/build/release-logs
mkdir -p "$dist" "$logs"
# Every time in the files: the configure step (build time), MinGW's ld and
# strip (PE time stamp) and cpack (the .deb's members) read it from here.
stamp=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH=$stamp

# Runs "$@" with its output in $logs/<name>.log; the end of it on failure.
step() {
  local name=$1
  shift
  if ! "$@" >"$logs/$name.log" 2>&1; then
    echo "release: $name failed; the end of $logs/$name.log:" >&2
    tail -n 40 "$logs/$name.log" >&2
    exit 1
  fi
}

# Text for Windows: CRLF line ends.
crlf() { sed 's/\r*$/\r/' "$@"; }
# sha256sum's lines with the hash in upper case (the name as it is).
upper_hash() { sed 's/^[0-9a-f]*/\U&/'; }

echo "=== release $version: Windows"
step windows-deps bash scripts/windows.sh deps
deps=$(cat "${ZEL_WINDOWS_BUILD:-$root/build/windows}/deps-dir")
win=$root/build/release-windows
step windows-configure cmake -S . -B "$win" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DZEL_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF \
  -DZEL_LLD=OFF
step windows-build cmake --build "$win" -j "$jobs" --target zel
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$win/src/app/zel.exe" "$stage/zel.exe"
x86_64-w64-mingw32-strip "$stage/zel.exe"
resources=$(TZ=UTC x86_64-w64-mingw32-objdump -p "$stage/zel.exe")
# The PE header's time stamp is SOURCE_DATE_EPOCH (ld and strip both write it).
pe_time=$(sed -n 's/^Time\/Date[[:space:]]*//p' <<<"$resources")
[ "$(TZ=UTC date -d "$pe_time" +%s 2>/dev/null)" = "$stamp" ] ||
  { echo "release: zel.exe's time stamp is \"$pe_time\", not @$stamp" >&2; exit 1; }
# The version resource (type 16) and the manifest (type 24) are in.
for type in 0x000010 0x000018; do
  grep -q "Entry: ID: $type," <<<"$resources" ||
    { echo "release: zel.exe lacks resource type $type" >&2; exit 1; }
done
sed "s/@VERSION@/$version/g" contrib/windows/README.txt | crlf >"$stage/README.txt"
crlf LICENSE >"$stage/LICENSE.txt"
# Upper-case hex, as PowerShell's Get-FileHash prints it (sha256sum -c reads
# it as well).
(cd "$stage" && sha256sum zel.exe README.txt LICENSE.txt | upper_hash | crlf >SHA256SUMS.txt)
chmod 0755 "$stage/zel.exe"
chmod 0644 "$stage/README.txt" "$stage/LICENSE.txt" "$stage/SHA256SUMS.txt"
touch -d "@$stamp" "$stage"/*
zip_name=zel-$version-windows-x86_64.zip
rm -f "$dist/$zip_name"
# Entries in this order, without the extra fields that hold the owner and
# exact times (-X); the one time left, in MS-DOS form, is local time: UTC.
(cd "$stage" && TZ=UTC zip -q -X "$dist/$zip_name" zel.exe README.txt LICENSE.txt SHA256SUMS.txt)
(cd "$dist" && sha256sum "$zip_name" | upper_hash | crlf >"$zip_name.sha256")

echo "=== release $version: Debian package"
deb=$root/build/release-deb
deb_name=zel_${deb_version}_amd64.deb
# cpack installs what is built: zel alone, not every target of the tree.
step deb-configure cmake -S . -B "$deb" -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_TESTS=OFF \
  -DZEL_BUILD_BENCH=OFF -DZEL_DEBIAN_PACKAGE=ON -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DZEL_LLD=OFF
step deb-build cmake --build "$deb" -j "$jobs" --target zel
rm -f "$dist/$deb_name"
step deb-package bash -c "cd '$deb' && cpack -G DEB -B '$dist'"
rm -rf "$dist/_CPack_Packages"
[ -f "$dist/$deb_name" ] || { echo "release: cpack made no $deb_name" >&2; exit 1; }
(cd "$dist" && sha256sum "$deb_name" >"$deb_name.sha256")

echo "=== release $version: lintian $deb_name"
lintian --fail-on error,warning "$dist/$deb_name"
echo "lintian: no error, no warning"

echo "=== release $version: files in $dist"
(cd "$dist" && ls -l "$zip_name" "$zip_name.sha256" "$deb_name" "$deb_name.sha256")
