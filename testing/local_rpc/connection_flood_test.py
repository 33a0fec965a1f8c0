"""The loopback port under attack, with accounts of the test's own: the server runs as
local_rpc_serve starts it, as the member's account (a user id no account has), under a session's
soft limit of 1024 descriptors (prlimit); the member's calls come from a process of that account,
and the attacks from another account.

Another account's connections are refused at accept, before gRPC reads a byte of them:
- 200 silent connections are each closed within 2 s of their connect, and a new connection of the
  member during the flood is served the same reply within 2 s;
- a header block that never ends is reset, the server's peak memory grows by at most 32 MiB, and the
  member's earlier channel keeps its replies;
- 4 connections of literal headers declared 2^31-1 bytes long cost the server at most 0.5 s of CPU,
  and the member's earlier channel is answered throughout;
- 10,000 connections opened and closed one after another leave every call on the member's earlier
  channel answered;
- the first refusal is logged as a WARN with the other account's uid, no more within the minute.
20 gRPC clients of the member's own account, connecting dual-stack, are all served.

The member's own floods keep the port's cap: up to 128 of its connections are held, the rest are
refused (logged once within the minute), its earlier channel is served with the same reply and the
server's peak memory grows by at most 64 MiB; a new connection is served within 2 s once the flood
ends. With a hard limit below the cap, accepting runs out of descriptors: the accept loop neither
spins nor dies, and serves again after the flood.

Needs root: the server, the member and the attacker run as user ids of their own (setuid children).

Usage: connection_flood_test.py --driver PATH --python-dir DIR [--hold SECONDS]
"""
import argparse
import json
import os
import pathlib
import pwd
import resource
import subprocess
import sys
import time

import local_rpc_serve_test as base
from local_rpc_serve_test import check

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from reachable_copy import ReachableCopy  # noqa: E402

SKIP = 77
CALL = "/tarnwick.Pal/GetSystemInformation"
OVER_LIMIT = "Refused connections to the RPC port over its limit"
OTHER_ACCOUNT = "Refused connections to the RPC port from another account"

# The member's client, run as the member's account: one channel opened at its start (the "earlier
# channel"), and commands on standard input, each answered with one JSON line:
#   call T      a call on the earlier channel with a T s deadline
#   new T       a call on a connection of its own, retried while unavailable, for at most T s
#   clients N   N clients at once, each on a connection of its own (new 5)
#   watch       calls on the earlier channel every 0.2 s (5 s deadline) until "unwatch", which
#               answers with them all
# A result is {"code", "reply" (the reply's SHA-256, or null), "took"}.
MEMBER = r"""
import hashlib, json, sys, threading, time
import grpc
port, token, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
metadata = [("authorization", "Bearer " + token)]

def one(channel, timeout):
    start = time.monotonic()
    try:
        reply = channel.unary_unary(path)(b"", metadata=metadata, timeout=timeout)
        return {"code": "OK", "reply": hashlib.sha256(reply).hexdigest(), "took": time.monotonic() - start}
    except grpc.RpcError as e:
        return {"code": e.code().name, "reply": None, "took": time.monotonic() - start}

def new(within):
    start = time.monotonic()
    while True:
        channel = grpc.insecure_channel(f"127.0.0.1:{port}", options=[("grpc.use_local_subchannel_pool", 1)])
        try:
            result = one(channel, max(within - (time.monotonic() - start), 0.05))
        finally:
            channel.close()
        if result["code"] != "UNAVAILABLE" or time.monotonic() - start >= within:
            result["took"] = time.monotonic() - start
            return result
        time.sleep(0.1)

earlier = grpc.insecure_channel(f"127.0.0.1:{port}")
watching, watched = None, []
stop = threading.Event()

def watch():
    while not stop.is_set():
        watched.append(one(earlier, 5))
        stop.wait(0.2)

for line in sys.stdin:
    words = line.split()
    if words[0] == "call":
        out = one(earlier, float(words[1]))
    elif words[0] == "new":
        out = new(float(words[1]))
    elif words[0] == "clients":
        results = [None] * int(words[1])
        def run(i):
            results[i] = new(5)
        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(results))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        out = {"results": results}
    elif words[0] == "watch":
        stop.clear()
        watched = []
        watching = threading.Thread(target=watch)
        watching.start()
        out = {"watching": True}
    elif words[0] == "unwatch":
        stop.set()
        watching.join()
        out = {"results": watched}
    print(json.dumps(out), flush=True)
"""

# The attacks, run as the attacking account; each prints one JSON line when done, then holds what
# it keeps open until its standard input ends.
#   hold N      N connections (at most 512 connecting at once, for at most 20 s), each sending the
#               HTTP/2 preface and an empty SETTINGS frame: {"tried", "connected", "reset"}
#   silent N    N connections that send nothing: {"connected", "closed", "slowest"} where slowest is
#               the longest a connection stood from the start of its connect to its close by the
#               server
#   headers B   one connection: the preface, then a HEADERS frame without END_HEADERS and
#               CONTINUATION frames of tiny literal headers, up to B bytes or until refused
#   declared N B  N connections, each a literal header declared 2^31-1 bytes long over CONTINUATION
#               frames, up to B bytes each or until refused
#   churn N     N connections opened and closed one after another
# For headers and declared: {"sent": [bytes each], "refused": [whether each was reset or closed]}.
ATTACK = r"""
import errno, json, selectors, socket, struct, sys, time

mode, port = sys.argv[1], int(sys.argv[2])
numbers = [int(a) for a in sys.argv[3:]]

def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload

HELLO = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b"")
held = []

def hold(total, send_hello):
    selector = selectors.DefaultSelector()
    connecting, started, connected, reset = {}, 0, 0, 0
    # For silent connections: when each began to connect, and how long it stood until the server
    # closed it (a reset may come before this side has seen its connect complete).
    began, closed_after = {}, {}
    end = time.monotonic() + 20
    while (started < total or connecting or (not send_hello and len(closed_after) < connected)) \
            and time.monotonic() < end:
        while started < total and len(connecting) < 512:
            s = socket.socket()
            s.setblocking(False)
            began[s] = time.monotonic()
            s.connect_ex(("127.0.0.1", port))
            connecting[s] = began[s]
            selector.register(s, selectors.EVENT_WRITE)
            held.append(s)
            started += 1
        for key, events in selector.select(0.05):
            s = key.fileobj
            if s in connecting:
                del connecting[s]
                error = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                selector.unregister(s)
                if error == 0:
                    connected += 1
                    if send_hello:
                        try:
                            s.send(HELLO)
                        except OSError:
                            pass
                    else:
                        selector.register(s, selectors.EVENT_READ)
                elif error == errno.ECONNRESET:
                    # Connected, then reset by the server.
                    reset += 1
                    if not send_hello:
                        connected += 1
                        closed_after[s] = time.monotonic() - began[s]
            else:
                try:
                    gone = s.recv(1) == b""
                except OSError:
                    gone = True
                if gone:
                    closed_after[s] = time.monotonic() - began[s]
                    selector.unregister(s)
        for s, since in list(connecting.items()):
            if time.monotonic() - since > 5:
                selector.unregister(s)
                del connecting[s]
    if send_hello:
        return {"tried": started, "connected": connected, "reset": reset}
    return {"connected": connected, "closed": len(closed_after),
            "slowest": max(closed_after.values(), default=None)}

def literal(name, value):
    # A literal header field without indexing, with a new name.
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value

def endless(streams, per_stream, first, filler):
    # Each connection: the preface, a HEADERS frame without END_HEADERS, then CONTINUATION frames.
    conns = []
    for _ in range(streams):
        s = socket.create_connection(("127.0.0.1", port))
        s.settimeout(5)
        conns.append({"socket": s, "sent": 0, "refused": False,
                      "next": HELLO + frame(1, 0, 1, first)})
    live = list(conns)
    while live:
        for c in list(live):
            try:
                c["socket"].sendall(c["next"])
                c["sent"] += len(c["next"])
                c["next"] = frame(9, 0, 1, filler)
            except (ConnectionError, socket.timeout, OSError):
                c["refused"] = True
                live.remove(c)
                continue
            if c["sent"] >= per_stream:
                live.remove(c)
    return {"sent": [c["sent"] for c in conns], "refused": [c["refused"] for c in conns]}

if mode == "hold":
    out = hold(numbers[0], True)
elif mode == "silent":
    out = hold(numbers[0], False)
elif mode == "headers":
    tiny = b"".join(literal(b"a", b"b") for _ in range(3276))
    out = endless(1, numbers[0], tiny, tiny)
elif mode == "declared":
    # The value's length, 2^31-1, as an HPACK integer with a 7-bit prefix.
    length, rest = b"\x7f", (1 << 31) - 1 - 127
    while rest >= 128:
        length += bytes([rest % 128 + 128])
        rest //= 128
    length += bytes([rest])
    out = endless(numbers[0], numbers[1], b"\x00\x01a" + length, b"x" * 16384)
elif mode == "churn":
    # A reset can reach a blocking connect before it returns.
    opened, slowest = 0, 0.0
    for _ in range(numbers[0]):
        s = socket.socket()
        start = time.monotonic()
        try:
            s.connect(("127.0.0.1", port))
            opened += 1
        except ConnectionResetError:
            opened += 1
        except OSError:
            pass
        slowest = max(slowest, time.monotonic() - start)
        s.close()
    out = {"opened": opened, "slowest connect": round(slowest, 3)}
print(json.dumps(out), flush=True)
sys.stdin.read()
"""


def unused_uids(n):
    taken = {p.pw_uid for p in pwd.getpwall()}
    owners = set()
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                owners.add(os.stat(f"/proc/{pid}").st_uid)
            except OSError:
                pass
    free = [uid for uid in range(61000, 65000) if uid not in taken and uid not in owners]
    return free[:n]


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


def as_account(uid, script, *args):
    """A Python child running `script` as `uid`, talking JSON lines over its standard streams."""
    return subprocess.Popen([sys.executable, "-c", script, *map(str, args)], user=uid, group=uid, extra_groups=[],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")


class Member:
    """The member's client process, with its earlier channel."""

    def __init__(self, uid, port):
        self.proc = as_account(uid, MEMBER, port, base.TOKEN, CALL)

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


class Attack:
    """An attack as `uid`; by default waits for its result (wait=False: read it with done())."""

    def __init__(self, uid, mode, port, *numbers, wait=True):
        self.proc = as_account(uid, ATTACK, mode, port, *numbers)
        self.result = None
        if wait:
            self.done()

    def done(self):
        self.result = json.loads(self.proc.stdout.readline() or "null")

    def end(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def served(result, reply):
    return result["code"] == "OK" and result["reply"] == reply


def summary_of(results):
    return [(r["code"], round(r["took"], 2)) for r in results]


class Case:
    """One server as the member's account, the member's client and the attacker's uid."""

    def __init__(self, name, member, driver, nofile):
        self.name = name
        self.member_uid = member
        self.server = base.Server(test_methods=False, prefix=["prlimit", f"--nofile={nofile}", "--"], user=member,
                                  driver=driver)
        self.member = Member(member, self.server.port)
        first = self.member.ask("call 10")
        check(f"{name}: the member is served before the attacks", first["code"] == "OK", str(first))
        self.reply = first["reply"]
        self.hwm_before = status_kib(self.server.proc.pid, "VmHWM")

    def hwm_growth_kib(self):
        return status_kib(self.server.proc.pid, "VmHWM") - self.hwm_before

    def close(self):
        self.member.close()
        check(f"{self.name}: clean exit", self.server.stop() == 0)


def other_account(driver, nofile, member, other):
    case = Case("another account", member, driver, nofile)
    name = case.name
    s = case.server
    try:
        # Silent connections, and a new connection of the member's while they stand.
        started = time.monotonic()
        attack = Attack(other, "silent", s.port, 200, wait=False)
        fresh = case.member.ask("new 2")
        attack.done()
        attack.end()
        print(f"     silent: {attack.result}; the member's new connection {fresh['code']} in {fresh['took']:.2f} s")
        check(f"{name}: each of 200 silent connections closed within 2 s of its connect",
              attack.result["connected"] == 200 and attack.result["closed"] == 200
              and attack.result["slowest"] is not None and attack.result["slowest"] <= 2.0, str(attack.result))
        check(f"{name}: a new connection of the member's served the same reply within 2 s during the flood",
              served(fresh, case.reply) and fresh["took"] <= 2.0, str(fresh))

        # A header block that never ends.
        attack = Attack(other, "headers", s.port, 64 * 1024 * 1024)
        attack.end()
        after = case.member.ask("call 5")
        growth = case.hwm_growth_kib()
        print(f"     header block: sent {attack.result['sent']} B, refused {attack.result['refused']}; "
              f"VmHWM +{growth} KiB")
        check(f"{name}: the endless header block is reset", attack.result["refused"] == [True]
              and attack.result["sent"][0] < 64 * 1024 * 1024, str(attack.result))
        check(f"{name}: VmHWM grows by at most 32 MiB", growth <= 32 * 1024, f"{growth} KiB")
        check(f"{name}: the member's earlier channel keeps its replies", served(after, case.reply), str(after))

        # Declared-length blocks, with the member's earlier channel watched throughout.
        case.member.ask("watch")
        cpu_before = cpu_seconds(s.proc.pid)
        attack = Attack(other, "declared", s.port, 4, 12 * 1024 * 1024)
        attack.end()
        cpu = cpu_seconds(s.proc.pid) - cpu_before
        watched = case.member.ask("unwatch")["results"]
        print(f"     declared length: refused {attack.result['refused']}, server CPU {cpu:.2f} s; "
              f"the member's calls {summary_of(watched)}")
        check(f"{name}: the declared-length blocks are reset", all(attack.result["refused"]), str(attack.result))
        check(f"{name}: the declared-length blocks cost at most 0.5 s of CPU", cpu <= 0.5, f"{cpu:.2f} s")
        check(f"{name}: the member's earlier channel answered throughout the declared-length blocks",
              watched and all(served(r, case.reply) for r in watched), str(summary_of(watched)))

        # Churn.
        case.member.ask("watch")
        cpu_before, churn_start = cpu_seconds(s.proc.pid), time.monotonic()
        attack = Attack(other, "churn", s.port, 10000)
        churn_took, cpu = time.monotonic() - churn_start, cpu_seconds(s.proc.pid) - cpu_before
        attack.end()
        watched = case.member.ask("unwatch")["results"]
        print(f"     churn: {attack.result} in {churn_took:.2f} s, server CPU {cpu:.2f} s (its calls included); "
              f"the member's calls during it: {len(watched)}")
        check(f"{name}: the churn opened its 10,000 connections", attack.result["opened"] == 10000, str(attack.result))
        check(f"{name}: every call on the member's earlier channel answered during the churn",
              watched and all(served(r, case.reply) for r in watched), str(summary_of(watched)))

        # The member's own clients, dual-stack as gRPC's are.
        clients = case.member.ask("clients 20")["results"]
        check(f"{name}: 20 clients of the member's own account all served",
              all(served(r, case.reply) for r in clients), str(summary_of(clients)))

        refused = [e for e in s.logs if e["message"] == OTHER_ACCOUNT]
        minutes = int((time.monotonic() - started) // 60)
        check(f"{name}: the first refused connection logged with the other account's uid, no more within the minute",
              1 <= len(refused) <= 1 + minutes and all(e["level"] == "WARN" for e in refused)
              and refused[0]["fields"] == {"count": "1", "uid": str(other)}, str(refused[:3]))
        check(f"{name}: no connection of another account counted against the cap",
              not any(e["message"] == OVER_LIMIT for e in s.logs))
    finally:
        case.close()


def own_flood(name, driver, nofile, member, connections, hold, same_replies):
    """The member's own account floods the port: the cap holds for the account's own connections."""
    print(f"---- {name}: {connections} of the member's connections held {hold} s, prlimit --nofile={nofile}")
    case = Case(name, member, driver, nofile)
    s = case.server
    flood = None
    try:
        flood = Attack(member, "hold", s.port, connections)
        print(f"     the member's flood tried, connected, was reset: {flood.result}")
        cpu_before = cpu_seconds(s.proc.pid)
        replies = []
        for _ in range(3):
            time.sleep(hold / 3)
            replies.append(case.member.ask("call 10"))
        cpu = cpu_seconds(s.proc.pid) - cpu_before
        growth = case.hwm_growth_kib()
        print(f"     during the hold: VmHWM +{growth} KiB, server CPU {cpu:.2f} s, descriptors "
              f"{len(os.listdir(f'/proc/{s.proc.pid}/fd'))}; replies {summary_of(replies)}")
        if same_replies:
            count = sum(1 for r in replies if served(r, case.reply))
            check(f"{name}: the member's earlier channel served with the same reply, 3 of 3", count == 3,
                  f"{count} of 3")
            check(f"{name}: VmHWM grows by at most 64 MiB", growth <= 64 * 1024, f"{growth} KiB")
        # A loop that spins on a failing accept burns a core for the whole hold.
        check(f"{name}: no spinning while the flood holds", cpu < 0.5 * hold, f"{cpu:.2f} s")
        flood.end()
        flood = None
        after = case.member.ask("new 2")
        print(f"     after the flood: {after['code']} in {after['took']:.2f} s")
        check(f"{name}: a new connection served within 2 s after the flood",
              after["code"] == "OK" and (served(after, case.reply) or not same_replies), str(after))
        refused = [e for e in s.logs if e["message"] == OVER_LIMIT]
        if same_replies:
            check(f"{name}: the first refused connection logged, no more within the minute",
                  len(refused) == 1 and refused[0]["level"] == "WARN"
                  and refused[0]["fields"] == {"count": "1", "limit": "128"}, str(refused[:3]))
        # Connections whose client gave up before the accept have no owner, and are refused as such.
        check(f"{name}: none of the member's connections refused as another account's",
              not any(e["message"] == OTHER_ACCOUNT and "uid" in e["fields"] for e in s.logs),
              str([e for e in s.logs if e["message"] == OTHER_ACCOUNT][:3]))
    finally:
        if flood is not None:
            flood.proc.kill()
            flood.proc.wait()
        case.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--python-dir", required=True)
    parser.add_argument("--hold", type=float, default=15.0, help="seconds the member's flood holds its connections")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root, to run the server, the member and the attacker as user ids of their own")
        return SKIP
    # The floods inherit this process's limit: room for their 5000 sockets. Without CAP_SYS_RESOURCE
    # (in a container, say) no hard limit can be raised, so the session's hard limit is at most ours.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < 8192:
        print(f"skipped: the hard descriptor limit {hard} leaves no room for the flood")
        return SKIP
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, hard))
    session = f"1024:{min(hard, 20000)}"
    base.ARGS = args
    sys.path.insert(0, args.python_dir)
    member, other = unused_uids(2)
    # The driver where the member's account can run it, wherever the build tree is.
    copy = ReachableCopy()
    driver = str(copy.place(args.driver, "local_rpc_serve"))
    cases = [
        (lambda: other_account(driver, session, member, other), "another account"),
        (lambda: own_flood("session limit, 1100", driver, session, member, 1100, args.hold, True), "1100"),
        (lambda: own_flood("session limit, 5000", driver, session, member, 5000, args.hold, True), "5000"),
        (lambda: own_flood("hard limit below the cap", driver, "100:100", member, 300, args.hold, False), "100"),
    ]
    for run, name in cases:
        try:
            run()
        except Exception:
            import traceback
            traceback.print_exc()
            base.FAILURES.append(name)
    copy.close()
    return base.summary()


if __name__ == "__main__":
    from memory_figures import without_huge_pages
    without_huge_pages()
    sys.exit(main())
