"""Another local account floods the loopback port with connections it holds open, each sending the
HTTP/2 preface and an empty SETTINGS frame; the server runs as local_rpc_serve starts it, under a
session's soft limit of 1024 descriptors (prlimit). While the flood holds, a call on the member's
channel opened before it is served with the same reply as before, three times of three, and the
server's peak memory grows by at most 64 MiB; once the flood ends, a call on a new connection is
served within 2 s with that reply. Refused connections are logged once within the minute.

One more case runs the server with a hard limit below the connection cap, so that accepting does run
out of descriptors: the accept loop neither spins nor dies, and serves again after the flood.

Needs root: the flood runs as a user id no account has (a child started with setuid).

Usage: connection_flood_test.py --driver PATH --python-dir DIR [--hold SECONDS]
"""
import argparse
import os
import pwd
import resource
import subprocess
import sys
import time

import grpc

import local_rpc_serve_test as base
from local_rpc_serve_test import check

SKIP = 77
CALL = "/tarnwick.Pal/GetSystemInformation"
REFUSED = "Refused connections to the RPC port over its limit"
HWM_GROWTH = 64 * 1024 * 1024

# The flood, run as the other account: opens up to N connections (at most 512 connecting at once,
# for at most 20 s), sends each the preface and an empty SETTINGS frame, prints "OPEN <tried>
# <connected> <reset>" (reset: refused by the server before the preface went out), and holds them
# all until its standard input ends.
FLOOD = r"""
import os, selectors, socket, sys, time
port, total = int(sys.argv[1]), int(sys.argv[2])
hello = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0])
selector = selectors.DefaultSelector()
held, connecting, started, connected, reset = [], {}, 0, 0, 0
end = time.monotonic() + 20
while (started < total or connecting) and time.monotonic() < end:
    while started < total and len(connecting) < 512:
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        connecting[s] = time.monotonic()
        selector.register(s, selectors.EVENT_WRITE)
        held.append(s)
        started += 1
    for key, _ in selector.select(0.05):
        s = key.fileobj
        selector.unregister(s)
        del connecting[s]
        error = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if error == 0:
            connected += 1
            try:
                s.send(hello)
            except OSError:
                pass
        elif error == 104:
            reset += 1
    for s, since in list(connecting.items()):
        if time.monotonic() - since > 5:
            selector.unregister(s)
            del connecting[s]
print("OPEN", started, connected, reset, flush=True)
sys.stdin.read()
"""


def unused_uid():
    taken = {p.pw_uid for p in pwd.getpwall()}
    owners = set()
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                owners.add(os.stat(f"/proc/{pid}").st_uid)
            except OSError:
                pass
    return next(uid for uid in range(61000, 65000) if uid not in taken and uid not in owners)


def status_kib(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def new_connection_call(s, within):
    """A call on a connection of its own (no subchannel shared with the member's channel), tried
    until it is served or `within` seconds have passed: (code, reply, seconds taken)."""
    start = time.monotonic()
    while True:
        left = within - (time.monotonic() - start)
        channel = grpc.insecure_channel(f"127.0.0.1:{s.port}", options=[("grpc.use_local_subchannel_pool", 1)])
        try:
            reply = channel.unary_unary(CALL)(b"", metadata=[("authorization", f"Bearer {base.TOKEN}")],
                                              timeout=max(left, 0.05))
            return grpc.StatusCode.OK, reply, time.monotonic() - start
        except grpc.RpcError as e:
            code = e.code()
        finally:
            channel.close()
        if code != grpc.StatusCode.UNAVAILABLE or time.monotonic() - start >= within:
            return code, None, time.monotonic() - start
        time.sleep(0.1)


def flood_case(name, nofile, connections, hold, same_replies):
    print(f"---- {name}: {connections} connections held {hold} s, server under prlimit --nofile={nofile}")
    s = base.Server(test_methods=False, prefix=["prlimit", f"--nofile={nofile}", "--"])
    flood = None
    try:
        code, _, before = s.call(CALL)
        check(f"{name}: served before the flood", code == grpc.StatusCode.OK, str(code))
        hwm_before = status_kib(s.proc.pid, "VmHWM")
        uid = unused_uid()
        flood = subprocess.Popen([sys.executable, "-c", FLOOD, str(s.port), str(connections)], user=uid, group=uid,
                                 extra_groups=[], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")
        opened = flood.stdout.readline().split()
        print(f"     the other account tried, connected, was reset: {opened[1:]}")
        cpu_before = cpu_seconds(s.proc.pid)
        replies = []
        for _ in range(3):
            time.sleep(hold / 3)
            replies.append(s.call(CALL, timeout=10))
        cpu = cpu_seconds(s.proc.pid) - cpu_before
        hwm_after = status_kib(s.proc.pid, "VmHWM")
        print(f"     during the hold: VmHWM {hwm_before} -> {hwm_after} KiB, server CPU {cpu:.2f} s, "
              f"descriptors {len(os.listdir(f'/proc/{s.proc.pid}/fd'))}; replies "
              f"{[(r[0].name, len(r[2]) if r[2] is not None else None) for r in replies]} (before: {len(before)} B)")
        if same_replies:
            served = sum(1 for r in replies if r[0] == grpc.StatusCode.OK and r[2] == before)
            check(f"{name}: the member's channel served with the same reply, 3 of 3", served == 3, f"{served} of 3")
            check(f"{name}: VmHWM grows by at most 64 MiB", (hwm_after - hwm_before) * 1024 <= HWM_GROWTH,
                  f"{hwm_after - hwm_before} KiB")
        # A loop that spins on a failing accept burns a core for the whole hold.
        check(f"{name}: no spinning while the flood holds", cpu < 0.5 * hold, f"{cpu:.2f} s")
        flood.stdin.close()
        flood.wait(timeout=30)
        flood = None
        code, after, took = new_connection_call(s, 2.0)
        print(f"     after the flood: {code.name} in {took:.2f} s")
        check(f"{name}: a new connection served within 2 s after the flood",
              code == grpc.StatusCode.OK and (after == before or not same_replies), f"{code} after {took:.2f} s")
        refused = [e for e in s.logs if e["message"] == REFUSED]
        if same_replies:
            check(f"{name}: the first refused connection logged, no more within the minute",
                  len(refused) == 1 and refused[0]["level"] == "WARN" and refused[0]["fields"] == {"count": "1", "limit": "128"},
                  str(refused[:3]))
        gave_up = [e for e in s.logs if "Failed accept" in e["message"] or "Could not take a connection" in e["message"]]
        print(f"     refusal warnings {len(refused)}, accept-failure lines {len(gave_up)}")
    finally:
        if flood is not None:
            flood.kill()
            flood.wait()
        check(f"{name}: clean exit", s.stop() == 0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--python-dir", required=True)
    parser.add_argument("--hold", type=float, default=15.0, help="seconds the flood holds its connections")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root, to flood from a user id of its own")
        return SKIP
    # The flood inherits this process's limit: room for its 5000 sockets. Without CAP_SYS_RESOURCE
    # (in a container, say) no hard limit can be raised, so the session's hard limit is at most ours.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < 8192:
        print(f"skipped: the hard descriptor limit {hard} leaves no room for the flood")
        return SKIP
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, hard))
    session = f"1024:{min(hard, 20000)}"
    base.ARGS = args
    sys.path.insert(0, args.python_dir)
    cases = [
        ("session limit, 1100", session, 1100, True),
        ("session limit, 5000", session, 5000, True),
        ("hard limit below the cap", "100:100", 300, False),
    ]
    for name, nofile, connections, same in cases:
        try:
            flood_case(name, nofile, connections, args.hold, same)
        except Exception:
            import traceback
            traceback.print_exc()
            base.FAILURES.append(name)
    return base.summary()


if __name__ == "__main__":
    sys.exit(main())
