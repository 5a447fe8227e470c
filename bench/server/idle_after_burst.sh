#!/usr/bin/env bash
# The server at rest after a burst: resident memory and threads of an idle
# zel server, before and after N concurrent clients (`zel devices`, one
# request each) have been answered. Prints figures only.
#
#   bench/server/idle_after_burst.sh <build dir> [N]
set -euo pipefail

build=${1:?usage: $0 <build dir> [N]}
n=${2:-300}
zel=$(realpath "$build/src/app/zel")
[ -x "$zel" ] || { echo "no zel binary at $zel" >&2; exit 1; }

work=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then kill "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# A port below the ephemeral range that nothing listens on.
port=$((20000 + RANDOM % 10000))
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done

# The server role in the foreground of this script, so its pid is known.
ZEL_DAEMON=SUB_PROCESS "$zel" -p "$port" start-server >server.out 2>&1 &
server=$!
for _ in $(seq 1 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.05
done

figures() {
  local rss threads
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$server/status")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$server/status")
  printf '%-22s rss %6d KiB   threads %3d\n' "$1" "$rss" "$threads"
}

figures "idle, before"
start=$(date +%s.%N)
pids=()
for _ in $(seq 1 "$n"); do
  "$zel" -p "$port" devices >/dev/null 2>&1 &
  pids+=($!)
done
failed=0
for p in "${pids[@]}"; do wait "$p" || failed=$((failed + 1)); done
end=$(date +%s.%N)
awk -v n="$n" -v s="$start" -v e="$end" -v f="$failed" \
  'BEGIN { printf "%d clients answered in %.2f s, %d failed\n", n, e - s, f }'
sleep 1
figures "idle, after $n"
"$zel" -p "$port" kill-server >/dev/null
wait "$server" && echo "server exit status 0" || echo "server exit status $?"
server=""
