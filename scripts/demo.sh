#!/usr/bin/env bash
# zel end to end on the bundled farm simulator: build, start a simulated farm
# endpoint, link an Android-type device, list it, push bytes through the local
# endpoint, unlink it; then link two simulated iPhones and list them through
# the usbmux endpoint (with idevice_id when libimobiledevice is installed:
# `bash scripts/deps.sh ios`); stop the server. Leaves nothing running.
#
#   bash scripts/demo.sh
#
# ZEL_DEMO_BUILD_DIR=<dir> builds into <dir> instead of the release preset's
# folder (build type ZEL_DEMO_BUILD_TYPE, Release unless set).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

step() { printf '\n==> %s\n' "$*"; }
show() { printf '$ %s\n' "$*"; }

step "Installing what is missing (scripts/deps.sh)"
bash scripts/deps.sh

step "Building zel and the farm simulator"
jobs=$(nproc 2>/dev/null || echo 2)
if [ -n "${ZEL_DEMO_BUILD_DIR:-}" ]; then
  BUILD=$ZEL_DEMO_BUILD_DIR
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE="${ZEL_DEMO_BUILD_TYPE:-Release}" -DZEL_BUILD_TESTS=OFF \
    -DZEL_BUILD_BENCH=OFF >/dev/null
  cmake --build "$BUILD" --target zel farmsim -j "$jobs" >/dev/null
else
  BUILD=$ROOT/build/release
  cmake --preset release >/dev/null
  cmake --build --preset release --target zel farmsim -j "$jobs" >/dev/null
fi
ZEL=$(find "$BUILD" -maxdepth 4 -type f -name zel -perm -u+x | head -n 1)
FARMSIM=$(find "$BUILD" -maxdepth 4 -type f -name farmsim -perm -u+x | head -n 1)
if [ -z "$ZEL" ] || [ -z "$FARMSIM" ]; then
  echo "demo: the build produced no zel or farmsim binary" >&2
  exit 1
fi
echo "zel:     $ZEL"
echo "farmsim: $FARMSIM"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zel-demo.XXXXXX")
FARM_PID=""
ADB_PORT=""
HAVE_ADB=no
command -v adb >/dev/null 2>&1 && HAVE_ADB=yes

# Stops everything this demo started, also when a step fails: the zel server
# (through its API, then by process id if it still lives in our folder), the
# private adb server, the farm simulator, and the folder.
cleanup() {
  local status=$?
  set +e
  if [ -n "${ZEL_SERVER_PORT:-}" ]; then
    (cd "$WORK" && "$ZEL" kill-server >/dev/null 2>&1)
  fi
  if [ "$HAVE_ADB" = yes ] && [ -n "$ADB_PORT" ]; then
    ANDROID_ADB_SERVER_PORT=$ADB_PORT adb kill-server >/dev/null 2>&1
  fi
  if [ -n "$FARM_PID" ]; then
    kill "$FARM_PID" 2>/dev/null
    wait "$FARM_PID" 2>/dev/null
  fi
  # A zel server started here has this folder as its working directory.
  local p
  for p in /proc/[0-9]*; do
    if [ "$(readlink "$p/cwd" 2>/dev/null)" = "$WORK" ] &&
       [ "$(readlink "$p/exe" 2>/dev/null)" = "$(readlink -f "$ZEL")" ]; then
      kill "${p#/proc/}" 2>/dev/null
    fi
  done
  rm -rf "$WORK"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A loopback port nobody listens on (checked by trying to connect to it),
# taken below the system's ephemeral range: a port in that range may be the
# local end of some connection at any moment, and a daemon binding it fails.
free_port() {
  local p low=32768
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  [ "$low" -gt 12000 ] || low=32768
  for _ in $(seq 1 200); do
    p=$((10000 + RANDOM % (low - 10000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  echo "demo: no free port found" >&2
  return 1
}

TOKEN="demo-token-0123456789abcdef"
IOS_TOKENS=("demo-iphone-one-0123456789" "demo-iphone-two-0123456789")
IOS_UDIDS=("00008030-0000DEMO00000001" "00008030-0000DEMO00000002")

# zel and adb run without the simulator's control pipes, so that a server or
# adb daemon they start keeps nothing of ours open.
zel() { "$ZEL" "$@" {FARM_OUT}<&- {FARM_IN}>&-; }
run_adb() { adb "$@" {FARM_OUT}<&- {FARM_IN}>&-; }

step "Starting the farm simulator (an Android device whose debug stream echoes)"
coproc FARM {
  exec "$FARMSIM" --token "$TOKEN,platform=android,mode=echo,serial=demo-device" \
    --token "${IOS_TOKENS[0]},platform=ios,mode=usbmux,udid=${IOS_UDIDS[0]},name=iPhone-one" \
    --token "${IOS_TOKENS[1]},platform=ios,mode=usbmux,udid=${IOS_UDIDS[1]},name=iPhone-two"
}
FARM_PID=$FARM_PID
exec {FARM_OUT}<&"${FARM[0]}" {FARM_IN}>&"${FARM[1]}"
read -r -t 10 banner <&"$FARM_OUT" || { echo "demo: farmsim did not start" >&2; exit 1; }
echo "$banner"
FARM_ADDR=${banner##* }

cd "$WORK"
ZEL_SERVER_PORT=$(free_port)
export ZEL_SERVER_PORT
# The usbmux endpoint on a port of its own, so that the demo runs beside a
# zel (or another usbmux multiplexer) that holds 27015.
ZEL_USBMUXD_PORT=$(free_port)
export ZEL_USBMUXD_PORT
step "Working in $WORK with ZEL_SERVER_PORT=$ZEL_SERVER_PORT, ZEL_USBMUXD_PORT=$ZEL_USBMUXD_PORT"

if [ "$HAVE_ADB" = yes ]; then
  ADB_PORT=$(free_port)
  export ANDROID_ADB_SERVER_PORT=$ADB_PORT
  echo "adb found: it gets a private adb server on port $ADB_PORT (stopped at the end)"
else
  echo "adb is not installed: zel links the device and then reports that it cannot run adb"
fi

step "Linking the device: zel starts its server, links the token, then runs adb connect"
show "zel connect --token=$TOKEN $FARM_ADDR"
connect_status=0
zel connect --token="$TOKEN" "$FARM_ADDR" || connect_status=$?
if [ "$connect_status" -ne 0 ]; then
  if [ "$HAVE_ADB" = yes ]; then
    echo "demo: zel connect failed with status $connect_status" >&2
    exit 1
  fi
  echo "(status $connect_status: adb could not be run; the link is made all the same)"
fi

step "Listing linked devices"
show "zel devices"
zel devices
LOCAL=$(zel devices | awk -v t="$TOKEN" '$0 ~ t { print $1 }')
if [ -z "$LOCAL" ]; then
  echo "demo: the device is not in the table" >&2
  exit 1
fi

step "Pushing bytes through the local endpoint $LOCAL"
MESSAGE="hello through zel"
before=$(printf 'stats %s\n' "$TOKEN" >&"$FARM_IN"; read -r -t 5 l <&"$FARM_OUT" && echo "$l")
exec {CONN}<>"/dev/tcp/${LOCAL%:*}/${LOCAL##*:}"
printf '%s\n' "$MESSAGE" >&"$CONN"
echo "sent:     $MESSAGE"
if read -r -t 10 reply <&"$CONN"; then
  echo "received: $reply   (echoed back by the simulated device)"
else
  echo "demo: no echo came back" >&2
  exit 1
fi
exec {CONN}>&-
after=$(printf 'stats %s\n' "$TOKEN" >&"$FARM_IN"; read -r -t 5 l <&"$FARM_OUT" && echo "$l")
echo "farm before: $before"
echo "farm after:  $after"

step "Unlinking the device (zel runs adb disconnect)"
show "zel disconnect $TOKEN"
zel disconnect "$TOKEN"
show "zel devices"
zel devices

step "Linking two simulated iPhones: both reached through the one usbmux endpoint"
for t in "${IOS_TOKENS[@]}"; do
  show "zel connect --token=$t $FARM_ADDR"
  zel connect --token="$t" "$FARM_ADDR"
done
show "zel devices"
zel devices
for u in "${IOS_UDIDS[@]}"; do
  zel devices | grep -q "$u" || { echo "demo: $u is not in the table" >&2; exit 1; }
done
if command -v idevice_id >/dev/null 2>&1; then
  show "USBMUXD_SOCKET_ADDRESS=127.0.0.1:$ZEL_USBMUXD_PORT idevice_id -l"
  USBMUXD_SOCKET_ADDRESS=127.0.0.1:$ZEL_USBMUXD_PORT idevice_id -l {FARM_OUT}<&- {FARM_IN}>&-
else
  echo "(idevice_id is not installed: bash scripts/deps.sh ios brings it)"
fi
show "zel disconnect ${IOS_TOKENS[0]}"
zel disconnect "${IOS_TOKENS[0]}"
show "zel devices"
zel devices

step "Stopping the zel server"
show "zel kill-server"
zel kill-server
unset ZEL_SERVER_PORT
if [ "$HAVE_ADB" = yes ]; then
  show "adb kill-server   (the private adb server on port $ADB_PORT)"
  run_adb kill-server || true
fi

step "Done. Both roles log to zellogs/ in the working folder; the token appears masked:"
grep -h -e 'start debug,' -e 'disconnect ok:' "$WORK"/zellogs/zel.*.log 2>/dev/null | cut -c1-160 || true
