#!/usr/bin/python3
"""Path traces through the service, on a chain of Linux routers in network namespaces, beside
Debian's traceroute on the same chain.

Usage: trace_scenarios.py <vornhelm binary> <scenario>. Exits 0 when the scenario holds, 77 when it
cannot run here (not root, no namespaces), 1 with what failed otherwise.

The chain, one veth pair per link, link j the subnet 10.10.(j+1).0/24 and 2001:db8:(j+1)::/64 (left
end .1, right end .2):

    h (the service) - r1 - r2 (drops its Time Exceeded) - r3 (rate-limits, defaults) - r4 - t

Every namespace but r3 sets net.ipv4.icmp_ratemask=0, which exempts its ICMP errors from both of
the kernel's limiters, so that only r3 limits.
"""
import grp
import json
import os
import pwd
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import service_client as sc  # noqa: E402  (the service runner of the service's own tests)

SCENARIO = sys.argv[2] if len(sys.argv) > 2 else None


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def run(*args, check_rc=True, timeout=120):
    r = subprocess.run(list(args), capture_output=True, text=True, timeout=timeout)
    if check_rc and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(args), (r.stderr or r.stdout).strip()))
    return r


class Chain:
    """h, `routers` routers r1, r2, ... and t; `quiet` routers drop their Time Exceeded, `limited` ones
    keep the kernel's ICMP rate limits."""

    def __init__(self, routers=4, quiet=("r2",), limited=("r3",)):
        self.tag = "vt%d" % (os.getpid() % 100000)
        self.nodes = ["h"] + ["r%d" % i for i in range(1, routers + 1)] + ["t"]
        self.quiet, self.limited = quiet, limited
        self.ns = {n: self.tag + n for n in self.nodes}
        self.made = []
        self.target = self.v4(routers, 2)

    def sh(self, node, *args, check_rc=True):
        return run("ip", "netns", "exec", self.ns[node], *args, check_rc=check_rc)

    def link(self, j, side):
        """The interface of link j at its left ("a") or right ("b") end."""
        return "%s%d%s" % (self.tag, j, side)

    def v4(self, j, end):
        return "10.10.%d.%d" % (j + 1, end)

    def v6(self, j, end):
        return "2001:db8:%d::%d" % (j + 1, end)

    def node_of(self, address):
        """The node that holds the IPv4 `address`."""
        for j in range(len(self.nodes) - 1):
            for end, node in ((1, self.nodes[j]), (2, self.nodes[j + 1])):
                if self.v4(j, end) == address:
                    return node
        raise KeyError(address)

    def mac(self, node, ifname):
        out = self.sh(node, "ip", "-j", "link", "show", ifname).stdout
        return json.loads(out)[0]["address"]

    def build(self):
        try:
            for n in self.nodes:
                run("ip", "netns", "add", self.ns[n])
                self.made.append(self.ns[n])
        except RuntimeError as e:
            print("SKIP: network namespaces cannot be made here:", e)
            sys.exit(77)
        for n in self.nodes:
            self.sh(n, "ip", "link", "set", "lo", "up")
            self.sh(n, "sysctl", "-qw", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1")
            if n not in self.limited:
                self.sh(n, "sysctl", "-qw", "net.ipv4.icmp_ratemask=0")
        nodes = self.nodes
        for j in range(len(nodes) - 1):
            a, b = self.link(j, "a"), self.link(j, "b")
            run("ip", "link", "add", a, "netns", self.ns[nodes[j]], "type", "veth", "peer", "name", b,
                "netns", self.ns[nodes[j + 1]])
            for node, ifname, end in ((nodes[j], a, 1), (nodes[j + 1], b, 2)):
                self.sh(node, "ip", "addr", "add", self.v4(j, end) + "/24", "dev", ifname)
                self.sh(node, "ip", "-6", "addr", "add", self.v6(j, end) + "/64", "dev", ifname, "nodad")
                self.sh(node, "ip", "link", "set", ifname, "up")
        # Each node reaches every subnet through its neighbour on that side.
        for k, node in enumerate(nodes):
            for j in range(len(nodes) - 1):
                if j in (k - 1, k):
                    continue
                if j > k:
                    via4, via6, dev = self.v4(k, 2), self.v6(k, 2), self.link(k, "a")
                else:
                    via4, via6, dev = self.v4(k - 1, 1), self.v6(k - 1, 1), self.link(k - 1, "b")
                self.sh(node, "ip", "route", "add", "10.10.%d.0/24" % (j + 1), "via", via4, "dev", dev)
                self.sh(node, "ip", "-6", "route", "add", "2001:db8:%d::/64" % (j + 1), "via", via6, "dev", dev)
        self.sh("h", "ip", "route", "add", "blackhole", "10.98.0.0/16")
        # A second link of h, the only way to 10.21.0.0/16: no route there through h's first link.
        side = self.tag + "s"
        self.sh("h", "ip", "link", "add", side, "type", "veth", "peer", "name", self.tag + "S")
        self.sh("h", "ip", "addr", "add", "10.20.0.1/24", "dev", side)
        self.sh("h", "ip", "link", "set", side, "up")
        self.sh("h", "ip", "link", "set", self.tag + "S", "up")
        self.sh("h", "ip", "route", "add", "10.21.0.0/16", "via", "10.20.0.2", "dev", side)
        for r in self.quiet:
            self.sh(r, "nft", "add table inet quiet")
            self.sh(r, "nft", "add chain inet quiet out { type filter hook output priority 0 ; }")
            self.sh(r, "nft", "add rule inet quiet out icmp type time-exceeded drop")
        # What h puts on the first link (ARP and IPv4: the kernel's own IPv6 neighbour traffic aside),
        # counted where r1 receives it.
        self.sh("r1", "nft", "add table netdev watch")
        self.sh("r1", "nft", "add chain netdev watch in { type filter hook ingress device %s priority 0 ; }"
                % self.link(0, "b"))
        self.sh("r1", "nft", "add rule netdev watch in ether saddr %s ether type { ip, arp } counter" % self.mac("h", self.link(0, "a")))

    def frames_from_h(self):
        out = json.loads(self.sh("r1", "nft", "-j", "list", "chain", "netdev", "watch", "in").stdout)
        for item in out["nftables"]:
            for expr in item.get("rule", {}).get("expr", []):
                if "counter" in expr:
                    return expr["counter"]["packets"]
        raise AssertionError("no counter")

    def time_exceeded_sent(self, node):
        out = self.sh(node, "nstat", "-az", "IcmpOutTimeExcds").stdout
        m = re.search(r"IcmpOutTimeExcds\s+(\d+)", out)
        return int(m.group(1)) if m else 0

    def remove(self):
        for ns in self.made:
            run("ip", "netns", "del", ns, check_rc=False)


class TraceService:
    """The service inside h; its socket is a file, reached from here."""

    def __init__(self, chain, root, extra_env=None, prefix=()):
        wrapper = os.path.join(root, "in-netns.sh")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec ip netns exec %s %s %s\n" % (chain.ns["h"], " ".join(prefix), sys.argv[1]))
        os.chmod(wrapper, 0o755)
        sc.BINARY = wrapper
        self.service = sc.Service(root, extra_env=extra_env)
        self.interface = chain.link(0, "a")

    def trace(self, target, protocol="Icmp", sport=None, dport=None, nqueries=3, max_ttl=8, timeout=(2, 0),
              interface="default", strategy="Injection"):
        config = {"nqueries": nqueries, "max_ttl": max_ttl, "timeout": {"secs": timeout[0], "nanos": timeout[1]},
                  "strategy": strategy, "interface": self.interface if interface == "default" else interface}
        request = {"TakeVantrel": {"target_ip": target, "protocol": protocol, "sport": sport, "dport": dport,
                                   "config": config}}
        result, logs = self.service.call(request)
        check("vantrel::" not in logs, "the library's events reached the reply: " + logs)
        return result

    def stop(self):
        self.service.stop()


def status_kib(pid, field="VmHWM"):
    """A figure of /proc/PID/status in KiB: VmHWM is the process's peak resident set so far."""
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"%s:\s+(\d+)" % field, f.read()).group(1))


# One ordinary ping flood: an ICMP datagram socket bound to its ping id, echo requests back to back
# to each target in turn, the replies read and dropped. With keys, the payload carries the marker and
# a correlation key, each target given keys 0 to keys - 1 in turn.
FLOOD_SOURCE = r"""
import socket, struct, sys
targets, keys = sys.argv[1].split(","), int(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP)
s.bind(("0.0.0.0", int(sys.argv[2])))
s.setblocking(False)
print("flooding", flush=True)
sent = 0
while True:
    seq = (sent + 1) & 0xFFFF
    key = sent // len(targets) % keys if keys else None
    payload = bytes(56) if key is None else b"\x42" + struct.pack("!H", key) + bytes(53)
    try:
        s.sendto(struct.pack("!BBHHH", 8, 0, 0, 0, seq) + payload, (targets[sent % len(targets)], 0))
    except OSError:
        pass
    sent += 1
    try:
        while s.recv(2048):
            pass
    except OSError:
        pass
"""

# Debian's own ping as any account may run it, as fast as it lets one: its payload, 42 00 00, is
# the marker and correlation key 0.
STOCK_PING = ("/usr/bin/ping", "-q", "-i", "0.002", "-s", "3", "-p", "420000")


class PingFlood:
    """Ping floods in h towards each of `targets` (addresses of the chain's nodes), from an account (a
    number no user or group has) outside every group of the service's. `floods` of them are ICMP
    datagram sockets, which net.ipv4.ping_group_range (opened in h, as Debian opens it) lets any
    account make. Their ping ids start at 4096, above every probe's ICMP id. Without `keys` their
    payload has no key, so none of their replies pairs with a probe; with it, each reply carries a
    probe's key, cycling over 0 to keys - 1. `stock` adds one stock ping (STOCK_PING) at each
    target. `replies` is what the targets answered while they ran, `ended` how many of the floods
    had ended by themselves by then."""

    def __init__(self, chain, targets, floods=4, first_id=4096, keys=0, stock=False):
        self.chain, self.targets = chain, list(targets)
        self.floods, self.first_id, self.keys, self.stock = floods, first_id, keys, stock
        self.nodes = [chain.node_of(t) for t in self.targets]
        self.procs, self.replies, self.seconds, self.ended = [], 0, 0.0, 0

    def echo_replies(self):
        total = 0
        for node in self.nodes:
            out = self.chain.sh(node, "nstat", "-az", "IcmpOutEchoReps").stdout
            m = re.search(r"IcmpOutEchoReps\s+(\d+)", out)
            total += int(m.group(1)) if m else 0
        return total

    def __enter__(self):
        taken = {p.pw_uid for p in pwd.getpwall()} | {g.gr_gid for g in grp.getgrall()}
        uid = next(n for n in range(64100, 60000, -1) if n not in taken)
        as_other = ["ip", "netns", "exec", self.chain.ns["h"], "setpriv", "--reuid=%d" % uid, "--regid=%d" % uid,
                    "--clear-groups"]
        self.chain.sh("h", "sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647")
        self.before, self.start = self.echo_replies(), time.monotonic()
        # Each command with the start of the first line it writes once it runs.
        commands = [(["/usr/bin/python3", "-I", "-c", FLOOD_SOURCE, ",".join(self.targets), str(self.first_id + k),
                      str(self.keys)], b"flooding\n") for k in range(self.floods)]
        if self.stock:
            commands += [(list(STOCK_PING) + [t], b"PING ") for t in self.targets]
        try:
            for command, _ in commands:
                self.procs.append(subprocess.Popen(as_other + command, stdout=subprocess.PIPE, stderr=subprocess.PIPE))
            for p, (_, ready) in zip(self.procs, commands):
                line = p.stdout.readline()
                if not line.startswith(ready):
                    raise AssertionError("a flood did not start: %r %r" % (line, p.stderr.read()))
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            else:
                self.ended += 1
            p.wait()
        self.seconds = time.monotonic() - self.start
        self.replies = self.echo_replies() - self.before
        return False


def hops_by_ttl(trace):
    """{ttl: set of addresses that answered} over every series."""
    out = {}
    for path in trace["paths"]:
        for node in path["nodes"]:
            out.setdefault(node["ttl"], set())
            if node["ip_address"] is not None:
                out[node["ttl"]].add(node["ip_address"])
    return out


def traceroute(chain, target, *options):
    r = chain.sh("h", "traceroute", "-n", "-q", "3", "-m", "8", "-w", "2", *options, target, check_rc=False)
    out = {}
    for line in r.stdout.splitlines()[1:]:
        m = re.match(r"\s*(\d+)\s+(.*)", line)
        if m:
            out[int(m.group(1))] = set(re.findall(r"\b\d+\.\d+\.\d+\.\d+\b", m.group(2)))
    return out, r.stdout


def compare_with_traceroute(trace, reference, text, before_target=False, target=None):
    ours = hops_by_ttl(trace)
    answered = [ttl for ttl, addrs in ours.items() if addrs]
    check(answered, "nothing answered: %r" % trace)
    last = max(answered)
    for ttl in range(1, last + 1):
        theirs = reference.get(ttl, set())
        if before_target:
            theirs = theirs - {target}
        check(ours.get(ttl, set()) == theirs, "ttl %d: ours %r, traceroute %r\n%s" % (ttl, ours.get(ttl), theirs, text))
    return last


def check_form(trace, nqueries, target, timeout_s):
    check(list(trace) == ["next_hop", "paths", "is_destination_reachable", "total_time", "strategy"], list(trace))
    check(len(trace["paths"]) == nqueries and trace["strategy"] == "Injection", trace)
    check(trace["total_time"] >= timeout_s, trace["total_time"])
    for path in trace["paths"]:
        ttls = [n["ttl"] for n in path["nodes"]]
        check(ttls == list(range(1, len(ttls) + 1)), ttls)
        if path["nodes"]:
            check(path["nodes"][-1]["ip_address"] is not None, "a placeholder after the last hop: %r" % path)
        for n in path["nodes"]:
            if n["ip_address"] is None:
                check(n == {"ip_address": None, "rtt": None, "ttl": n["ttl"], "sport": None, "dport": None,
                            "correlation_context": None}, n)
            else:
                check(list(n) == ["ip_address", "rtt", "ttl", "sport", "dport", "correlation_context"], n)
                check(isinstance(n["rtt"], float) and n["rtt"] < 5, n)
        check(path["is_destination_reachable"] == any(n["ip_address"] == target for n in path["nodes"]), path)
        if path["is_destination_reachable"]:
            check(set(path["rtt"]) == {"secs", "nanos"}, path)
            check(path["nodes"][-1]["ip_address"] == target, "not cut at the target: %r" % path)


def check_next_hop(chain, trace, dst_ip, is_direct):
    hop = trace["next_hop"]
    expected = {"interface": chain.link(0, "a"), "src_ip": chain.v4(0, 1), "src_mac": chain.mac("h", chain.link(0, "a")),
                "dst_ip": dst_ip, "dst_mac": chain.mac("r1", chain.link(0, "b")), "is_direct": is_direct}
    check(hop == expected, (hop, expected))


TARGET = "10.10.5.2"


def scenario_icmp(chain, svc):
    reference, text = traceroute(chain, TARGET, "-I")
    trace = svc.trace(TARGET)["Ok"]
    check_form(trace, 3, TARGET, 2)
    check_next_hop(chain, trace, chain.v4(0, 2), False)
    check(trace["is_destination_reachable"], trace)
    last = compare_with_traceroute(trace, reference, text)
    check(last == 5, "the target is the fifth hop: %r" % hops_by_ttl(trace))
    # r2 stays silent: a placeholder in every series.
    check(hops_by_ttl(trace)[2] == set(), trace)
    for path in trace["paths"]:
        for n in path["nodes"]:
            if n["ip_address"]:
                check(n["sport"] is None and n["dport"] is None, n)
                check(n["correlation_context"] == {"method_used": "Payload", "identifier_matches":
                                                   {"payload": "Matched", "header": "Matched"}}, n)


def scenario_udp(chain, svc):
    reference, text = traceroute(chain, TARGET, "-U", "-p", "33434")
    trace = svc.trace(TARGET, "Udp", sport=40000, dport=33434)["Ok"]
    check_form(trace, 3, TARGET, 2)
    check(trace["is_destination_reachable"], trace)
    check(compare_with_traceroute(trace, reference, text) == 5, hops_by_ttl(trace))
    for path in trace["paths"]:
        for n in path["nodes"]:
            if n["ip_address"]:
                check(n["sport"] == 40000 and n["dport"] == 33434, n)


def scenario_tcp(chain, svc):
    reference, text = traceroute(chain, TARGET, "-T", "-p", "80")
    trace = svc.trace(TARGET, "Tcp", sport=40001, dport=80)["Ok"]
    check_form(trace, 3, TARGET, 2)
    # The target's reset is not counted: a TCP trace sees only the routers before it.
    check(not trace["is_destination_reachable"], trace)
    check(TARGET in reference.get(5, set()), text)
    check(compare_with_traceroute(trace, reference, text, before_target=True, target=TARGET) == 4, hops_by_ttl(trace))


def scenario_direct(chain, svc):
    trace = svc.trace(chain.v4(0, 2), max_ttl=3)["Ok"]
    check_next_hop(chain, trace, chain.v4(0, 2), True)
    check(hops_by_ttl(trace) == {1: {chain.v4(0, 2)}}, trace)


def scenario_rate_limit(chain, svc):
    # r3 is the third hop; its defaults let about six errors a second reach one peer.
    before = chain.time_exceeded_sent("r3")
    trace = svc.trace(TARGET, nqueries=12, max_ttl=3, timeout=(1, 0))["Ok"]
    sent = chain.time_exceeded_sent("r3") - before
    answered = sum(1 for p in trace["paths"] for n in p["nodes"] if n["ttl"] == 3 and n["ip_address"])
    check(0 < sent < 12, "r3 sent %d" % sent)
    check(answered == sent, "ours %d, r3's counter %d" % (answered, sent))
    check(all(n["ip_address"] == chain.v4(0, 2) for p in trace["paths"] for n in p["nodes"] if n["ttl"] == 1), trace)


def scenario_largest(chain, svc):
    # The largest trace the defaults allow: every reply must fit the receiver's queue, the
    # probes' own outgoing copies beside them.
    trace = svc.trace(TARGET, nqueries=32, max_ttl=32, timeout=(2, 0))["Ok"]
    check_form(trace, 32, TARGET, 2)
    for path in trace["paths"]:
        addrs = {n["ttl"]: n["ip_address"] for n in path["nodes"]}
        check(addrs.get(1) == chain.v4(0, 2) and addrs.get(4) == chain.v4(3, 2) and addrs.get(5) == TARGET, path)


FLOOD_SIZES = (("3 x 4", 3, 4), ("1024-probe", 32, 32))


def scenario_flood(chain, svc):
    # Another account floods the gateway with pings during the traces: the hops stay those found
    # without it, and the service's peak memory stays where the same traces took it unflooded,
    # since no reply of the flood is kept.
    gateway, pid = chain.v4(0, 2), svc.service.proc.pid
    plain = {}
    for name, nqueries, max_ttl in FLOOD_SIZES:
        trace = svc.trace(TARGET, nqueries=nqueries, max_ttl=max_ttl, timeout=(1, 0))["Ok"]
        plain[name] = hops_by_ttl(trace)
        check(plain[name].get(1) == {gateway}, (name, trace))
    check(plain["1024-probe"].get(5) == {TARGET}, plain)
    unflooded = status_kib(pid)
    with PingFlood(chain, [gateway]) as flood:
        for name, nqueries, max_ttl in FLOOD_SIZES:
            trace = svc.trace(TARGET, nqueries=nqueries, max_ttl=max_ttl, timeout=(4, 0))["Ok"]
            check_form(trace, nqueries, TARGET, 4)
            check(hops_by_ttl(trace) == plain[name], "%s: flooded %r, plain %r" % (name, hops_by_ttl(trace), plain[name]))
    check(flood.replies >= 20000, "the gateway answered the flood only %d times" % flood.replies)
    peak = status_kib(pid)
    print("VmHWM %d KiB unflooded, %d KiB after the floods (%d replies)" % (unflooded, peak, flood.replies))
    check(peak <= 24 * 1024 and peak - unflooded <= 2048,
          "the service's VmHWM went from %d KiB unflooded to %d KiB under %d flood replies (bounds: 24 MiB, 2 MiB more)"
          % (unflooded, peak, flood.replies))


def series_hops(trace):
    """Per series, its nodes' (ttl, address), placeholders included (None), and whether it reached
    the target."""
    return [([(n["ttl"], n["ip_address"]) for n in p["nodes"]], p["is_destination_reachable"]) for p in trace["paths"]]


def scenario_echo_flood(chain, svc):
    # Another account pings the gateway and the target during the traces, with payloads that carry
    # the probes' own correlation keys. None of their echoes answers a probe: each trace finds, series
    # by series, the hops it finds unflooded, its reply comes within a second of its time-out, and the
    # service's peak memory stays within 24 MiB.
    gateway, pid = chain.v4(0, 2), svc.service.proc.pid
    icmp, big, udp = (dict(nqueries=3, max_ttl=4), dict(nqueries=32, max_ttl=32),
                      dict(protocol="Udp", sport=40000, dport=33434, nqueries=3, max_ttl=4))
    # Unflooded, a 1 s time-out is enough: every reply on the chain comes within milliseconds.
    plain = {}
    for name, request in (("icmp", icmp), ("big", big), ("udp", udp)):
        trace = svc.trace(TARGET, timeout=(1, 0), **request)["Ok"]
        plain[name] = series_hops(trace)
        check(all(nodes[:1] == [(1, gateway)] for nodes, _ in plain[name]), (name, trace))
    # The silent r2 leaves a placeholder at ttl 2 in every series.
    check(all(nodes[1] == (2, None) for nodes, _ in plain["icmp"]), plain["icmp"])
    check(all(reached and nodes[-1] == (5, TARGET) for nodes, reached in plain["big"]), plain["big"])
    unflooded = status_kib(pid)
    figures, failures = [], []

    def flooded(name, request, timeout):
        start = time.monotonic()
        got = svc.trace(TARGET, timeout=(timeout, 0), **request)
        late = time.monotonic() - start - timeout
        figures.append("%s %.2f s late" % (name, late))
        if late > 1:
            failures.append("%s: the reply came %.2f s after the time-out" % (name, late))
        if "Ok" not in got:
            failures.append("%s: no result: %s" % (name, str(got)[:300]))
            return
        hops = series_hops(got["Ok"])
        if hops != plain[name]:
            failures.append("%s: flooded %s..., plain %r" % (name, str(hops)[:600], plain[name]))
        try:
            check_form(got["Ok"], request["nqueries"], TARGET, timeout)
        except AssertionError as e:
            failures.append("%s: %s" % (name, str(e)[:300]))

    def floods_ran(flood):
        figures.append("%d replies" % flood.replies)
        if flood.replies < 20000 or flood.ended:
            failures.append("the gateway and the target answered the floods only %d times, %d floods ended early"
                            % (flood.replies, flood.ended))

    # The stock ping, key 0, and floods of the keys 0 to 11 of a 3 x 4 trace together: the ICMP trace
    # and a UDP one.
    with PingFlood(chain, [gateway, TARGET], keys=12, stock=True) as flood:
        flooded("icmp", icmp, 10)
        flooded("udp", udp, 4)
    floods_ran(flood)
    with PingFlood(chain, [gateway, TARGET], keys=1024) as flood:
        flooded("big", big, 20)
    floods_ran(flood)
    peak = status_kib(pid)
    if peak > 24 * 1024:
        failures.append("the service's VmHWM went from %d KiB unflooded to %d KiB (bound: 24 MiB)" % (unflooded, peak))
    print("VmHWM %d KiB unflooded, %d KiB after the floods; %s" % (unflooded, peak, ", ".join(figures)))
    check(not failures, "\n".join(failures))


def operational(text):
    return {"Err": {"OperationalError": text}}


def scenario_errors(chain, svc):
    # The OperationalError carries the trace error's display text.
    op = "Operational error: "
    prog = "Programming error: Unexpected internal error: "
    cases = [
        # (request, expected result, nothing on the wire)
        (dict(target=TARGET, strategy="Socket", interface="nosuch0"),
         operational("Strategy Socket is not supported on windows"), True),
        (dict(target=TARGET, strategy="RecvMsg"), operational("Strategy RecvMsg is not supported on windows"), True),
        (dict(target=TARGET, protocol="Tcp", dport=80), operational(op + "Invalid port specified: sport"), True),
        (dict(target=TARGET, protocol="Udp", sport=1), operational(op + "Invalid port specified: dport"), True),
        (dict(target=TARGET, interface=None),
         operational(op + "Network interface is required when using strategy: Injection"), True),
        (dict(target=TARGET, interface="nosuch0"), operational(op + "Network interface not found: nosuch0"), True),
        (dict(target=TARGET, interface="lo"),
         operational(op + "Network operation failed: Interface 'lo' has no MAC address"), True),
        (dict(target=TARGET, nqueries=0), operational(prog + "No packets provided for injection"), True),
        (dict(target="10.98.1.1"), operational(prog + "Failed to connect UDP socket"), True),
        (dict(target="203.0.113.5"), operational(prog + "Failed to connect UDP socket"), True),
        (dict(target="10.21.0.1"), operational(
            prog + "Route lookup failed: lookup failed: RTM_GETROUTE failed with error: No route to host (os error 113)"), True),
        (dict(target="2001:db8:5::2", protocol="Tcp", sport=1, dport=2), operational(prog + "Source IP must be IPv4"), True),
        # The neighbour solicitation goes out and is answered, then the first probe is refused.
        (dict(target="2001:db8:5::2"), operational(prog + "IPv6 injection not yet implemented"), False),
        (dict(target=TARGET, nqueries=33, max_ttl=32),
         operational("Trace too large: 1056 probes asked (nqueries \u00d7 max_ttl), at most 1024"), True),
        (dict(target=TARGET, nqueries=4294967295, max_ttl=255),
         operational("Trace too large: 1095216660225 probes asked (nqueries \u00d7 max_ttl), at most 1024"), True),
        (dict(target=TARGET, timeout=(30, 1)), operational("Trace time-out too long: 30.000000001 s asked, at most 30 s"), True),
        (dict(target=TARGET, strategy="Socket", timeout=(31, 0)),
         operational("Trace time-out too long: 31 s asked, at most 30 s"), True),
    ]
    for request, expected, silent in cases:
        before = chain.frames_from_h()
        got = svc.trace(**request)
        check(got == expected, (request, got, expected))
        if silent:
            check(chain.frames_from_h() == before, "frames sent for %r" % request)
    # A neighbour nobody holds: one ARP request, then the 10 s limit.
    start = time.monotonic()
    before = chain.frames_from_h()
    got = svc.trace("10.10.1.77", timeout=(0, 0))
    elapsed = time.monotonic() - start
    check(got == operational(op + "IO error: ARP resolution failed: timeout after 10s"), got)
    check(10 <= elapsed < 14, elapsed)
    check(chain.frames_from_h() - before == 1, "one request")
    # The advertisement found, the solicitation path's next hop is r1.
    v6 = svc.trace("2001:db8:1::2")
    check(v6 == operational(prog + "IPv6 injection not yet implemented"), v6)


def scenario_without_raw(chain, root):
    svc = TraceService(chain, root, prefix=("setpriv", "--bounding-set=-net_raw", "--inh-caps=-net_raw"))
    try:
        before = chain.frames_from_h()
        got = svc.trace(TARGET)
        check(got == operational("Operational error: Network operation failed: Failed to create datalink "
                                 "channel: Failed to open AF_PACKET driver: Operation not permitted (os error 1)"), got)
        check(chain.frames_from_h() == before, "frames sent")
    finally:
        svc.stop()


def scenario_caps(chain, root):
    svc = TraceService(chain, root, extra_env={"TARNWICK_VANTREL_MAX_PROBES": "4", "TARNWICK_VANTREL_MAX_TIMEOUT_SECONDS": "1"})
    try:
        check(svc.trace(TARGET, nqueries=1, max_ttl=5) ==
              operational("Trace too large: 5 probes asked (nqueries \u00d7 max_ttl), at most 4"), "probes")
        check(svc.trace(TARGET, nqueries=1, max_ttl=4, timeout=(2, 0)) ==
              operational("Trace time-out too long: 2 s asked, at most 1 s"), "time-out")
        trace = svc.trace(TARGET, nqueries=2, max_ttl=2, timeout=(1, 0))["Ok"]
        check(hops_by_ttl(trace) == {1: {chain.v4(0, 2)}}, trace)
    finally:
        svc.stop()


def main():
    if os.geteuid() != 0:
        print("SKIP: path tracing needs root to make network namespaces")
        sys.exit(77)
    # The service's peak is bounded below: count the pages it touches, whatever the machine's huge pages.
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "testing"))
    from memory_figures import without_huge_pages
    without_huge_pages()
    # Under the flood the comparison is with the same chain unflooded: no router that rate-limits.
    chain = Chain(limited=()) if SCENARIO in ("flood", "echo_flood") else Chain()
    try:
        chain.build()
        with tempfile.TemporaryDirectory(prefix="vantrel-") as root:
            fn = globals()["scenario_" + SCENARIO]
            if SCENARIO in ("without_raw", "caps"):
                fn(chain, root)
            else:
                svc = TraceService(chain, root)
                try:
                    fn(chain, svc)
                finally:
                    svc.stop()
    finally:
        chain.remove()
    print("ok")


if __name__ == "__main__":
    sc.run_reporting(main)
