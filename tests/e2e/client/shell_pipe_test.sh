#!/usr/bin/env bash
# A shell reads what `zel start-server` prints to its end, as `$(zel ...)`
# and `zel ... | grep` do: the end must come once the client is done, while
# the server it started keeps serving. Under Wine the shell's pipe is a
# Unix pipe, which a started process inherits as its own Unix descriptor
# if it is handed the client's standard output (a pipe made by a Windows
# program is not one: the C++ tests do not see this).
#   shell_pipe_test.sh <emulator or ""> <zel>
set -u
emulator=$1
zel=$2
zel_cmd=("$zel")
[ -n "$emulator" ] && zel_cmd=("$emulator" "$zel")

dir=$(mktemp -d)
cd "$dir" || exit 1
# A port nobody listens on a moment ago.
port=
for _ in $(seq 50); do
  p=$((20000 + RANDOM % 30000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
done
[ -n "$port" ] || { echo "no free port"; exit 1; }
cleanup() {
  # The server started here ends here, whatever happened.
  timeout 30 "${zel_cmd[@]}" -p "$port" kill-server >/dev/null 2>&1 </dev/null
  cd / && rm -rf "$dir"
}
trap cleanup EXIT

fail=0
# stderr, stdin: not the point here (Wine hands its own Unix stderr to every
# process it starts).
"${zel_cmd[@]}" -p "$port" start-server 2>/dev/null </dev/null | timeout 20 cat >out
status=${PIPESTATUS[1]}
if [ "$status" = 124 ]; then
  echo "FAIL: the output of 'zel start-server' had no end after 20 s: the server holds it"
  fail=1
fi
printf '* zel server not running; starting now at tcp:%s\n' "$port" >want
if ! tr -d '\r' <out | cmp -s - want; then
  echo "FAIL: the start line; got:"
  cat out
  fail=1
fi
# Still serving: another start finds it and prints nothing.
again=$(timeout 20 "${zel_cmd[@]}" -p "$port" start-server 2>/dev/null </dev/null)
again_status=$?
if [ "$again_status" != 0 ] || [ -n "$again" ]; then
  echo "FAIL: the started server does not serve (status $again_status): $again"
  fail=1
fi
[ "$fail" = 0 ] && echo "ok: the pipe ended with the client; the server serves"
exit "$fail"
