#!/usr/bin/env bash
# Installs the Debian packages zel needs to build, test and run its demo.
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ccache lld
  nlohmann-json3-dev libboost1.81-dev
  libprotobuf-dev protobuf-compiler libfmt-dev uuid-dev libpugixml-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-format
  clang libclang-rt-14-dev
)
# The Windows cross build: MinGW-w64 (with its resource compiler windres) and
# what fetches and unpacks Debian's protobuf source for it.
cross=(g++-mingw-w64-x86-64-posix dpkg-dev xz-utils)
case "${1:-}" in
  # `deps.sh cross`: zel.exe only (scripts/windows.sh build|deps).
  cross) packages+=("${cross[@]}") ;;
  # `deps.sh windows`: the cross build and its tests under Wine (scripts/windows.sh).
  windows) packages+=("${cross[@]}" wine wine64) ;;
  # `deps.sh release`: the release files (scripts/release.sh): the cross build,
  # the zip, and what builds and checks the Debian package. No Wine.
  release) packages+=("${cross[@]}" zip fakeroot lintian) ;;
  # `deps.sh bench`: the profilers that explain the benchmarks' figures, and
  # haproxy, the peer bench_relay measures zel against.
  bench) packages+=(linux-perf valgrind strace heaptrack haproxy) ;;
  # `deps.sh ios`: real usbmux clients (idevice_id, iproxy) to try the usbmux
  # endpoint with by hand or in the demo; no test depends on them.
  ios) packages+=(libimobiledevice-utils libusbmuxd-tools) ;;
esac
# The demo links a real Android device tool when Debian ships it; it is optional.
optional=(adb)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
opt_missing=()
for p in "${optional[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || opt_missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ] && [ ${#opt_missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The optional package must never fail a build or a test run.
if [ ${#opt_missing[@]} -gt 0 ]; then
  if [ ${#missing[@]} -eq 0 ]; then $SUDO apt-get update -qq >/dev/null 2>&1 || true; fi
  $SUDO apt-get install -y -qq --no-install-recommends "${opt_missing[@]}" >/dev/null 2>&1 ||
    echo "deps: optional ${opt_missing[*]} not available; the demo runs without it"
fi
