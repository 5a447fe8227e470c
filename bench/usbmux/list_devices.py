#!/usr/bin/env python3
"""How fast the usbmux endpoint answers ListDevices with 1 and with 8 iOS
devices linked, and the server's resident memory with 8 linked.

    python3 bench/usbmux/list_devices.py <zel> <farmsim> [rounds]

Runs zel (its own server, on free ports, in a temporary folder) against one
farm simulator whose tokens play usbmux daemons. Prints figures; asserts
nothing. Stops everything it started.
"""
import os
import plistlib
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(tag, body):
    data = plistlib.dumps(body)
    return struct.pack("<IIII", 16 + len(data), 1, 8, tag) + data


def read_message(conn):
    head = b""
    while len(head) < 16:
        chunk = conn.recv(16 - len(head))
        if not chunk:
            raise EOFError("endpoint closed")
        head += chunk
    length = struct.unpack("<IIII", head)[0]
    body = b""
    while len(body) < length - 16:
        chunk = conn.recv(length - 16 - len(body))
        if not chunk:
            raise EOFError("endpoint closed")
        body += chunk
    return plistlib.loads(body)


def measure(port, rounds, want):
    """Microseconds per ListDevices: on one connection, and one connection each."""
    ask = request(1, {"MessageType": "ListDevices", "ProgName": "bench"})
    with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        same = []
        for _ in range(rounds):
            t = time.perf_counter()
            c.sendall(ask)
            got = read_message(c)
            same.append((time.perf_counter() - t) * 1e6)
            assert len(got["DeviceList"]) == want, got
    fresh = []
    for _ in range(rounds // 4):
        t = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
            c.sendall(ask)
            read_message(c)
        fresh.append((time.perf_counter() - t) * 1e6)
    return same, fresh


def summary(name, xs):
    xs = sorted(xs)
    return "%-34s median %7.1f us  p90 %7.1f us  (%d runs)" % (
        name, statistics.median(xs), xs[int(len(xs) * 0.9)], len(xs))


def main():
    zel, farmsim = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    work = tempfile.mkdtemp(prefix="zel-usbmux-bench.")
    env = dict(os.environ, ZEL_SERVER_PORT=str(free_port()), ZEL_USBMUXD_PORT=str(free_port()))
    tokens = ["bench-ios-token-%02d" % i for i in range(8)]
    args = [farmsim, "--ignore-stdin"]
    for i, t in enumerate(tokens):
        args += ["--token", "%s,platform=ios,mode=usbmux,udid=00008030-BENCH%04d" % (t, i)]
    farm = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
    try:
        farm_addr = farm.stdout.readline().split()[-1]
        mux = int(env["ZEL_USBMUXD_PORT"])

        def zel_run(*a):
            subprocess.run([zel, *a], cwd=work, env=env, check=True, timeout=30,
                           stdout=subprocess.DEVNULL)

        zel_run("connect", "-t", tokens[0], farm_addr)
        for name, xs in zip(("1 device, one connection", "1 device, a connection each"),
                            measure(mux, rounds, 1)):
            print(summary(name, xs))
        for t in tokens[1:]:
            zel_run("connect", "-t", t, farm_addr)
        for name, xs in zip(("8 devices, one connection", "8 devices, a connection each"),
                            measure(mux, rounds, 8)):
            print(summary(name, xs))
        for p in os.listdir("/proc"):
            if not p.isdigit():
                continue
            try:
                if os.readlink("/proc/%s/cwd" % p) == work and \
                        os.readlink("/proc/%s/exe" % p) == os.path.realpath(zel):
                    with open("/proc/%s/status" % p) as f:
                        rss = [l for l in f if l.startswith("VmRSS")][0].split()[1]
                    print("server RSS with 8 iOS devices linked: %s KiB" % rss)
            except OSError:
                pass
    finally:
        subprocess.run([zel, "kill-server"], cwd=work, env=env, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        farm.terminate()
        farm.wait(timeout=10)
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
