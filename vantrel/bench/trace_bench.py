#!/usr/bin/python3
"""Path traces of ours through the service beside traceroute's, on one chain of Linux routers in
network namespaces. Run by hand, as root:

    vantrel/bench/trace_bench.py build/desktop/vornhelm/vornhelm [routers] [runs]

For ICMP and UDP (3 queries, max_ttl routers + 2, 1 s time-out), `runs` traces of each kind (default
5) alternate with traceroute's; printed are the medians of our total_time and our whole exchange less
the time-out (sending and neighbour resolution: aim at most 20 ms), traceroute's whole run, and every
hop's RTT beside traceroute's (aim: within 1 ms). Then the service's resident set during the largest
trace its default limits allow (aim: below 16 MB) and after a second one (aim: within 256 KiB).
Last, under four ping floods towards the gateway from an account outside the service's groups (ping
ids from 4096 up, so that none of their replies pairs with a probe), a 3 x 4 and a 1024-probe ICMP
trace with a 30 s time-out: the service's VmHWM during each (aim: at most 24 MiB), how long after the
time-out each reply came (aim: within 1 s), and whether each found the hops it finds unflooded. Then
the same for a 3 x 4 trace with a 10 s time-out under four floods at the gateway and at the target
whose payloads carry the probes' keys 0 to 11, its hops compared series by series.
"""
import os
import re
import statistics
import sys
import tempfile
import threading
import time

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/desktop/vornhelm/vornhelm"
ROUTERS = int(sys.argv[2]) if len(sys.argv) > 2 else 8
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
sys.argv = [sys.argv[0], os.path.abspath(BINARY), "bench"]
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "desktop", "vornhelm", "tests",
                                "integration"))
import trace_scenarios as ts  # noqa: E402


FLOOD_TIMEOUT = 30  # seconds: the longest the service allows, the longest a flood has to work


def resident_kib(pid):
    return ts.status_kib(pid, "VmRSS")


def flood_case(chain, svc):
    pid = svc.service.proc.pid
    plain = {}
    for name, nqueries, max_ttl in ts.FLOOD_SIZES:
        plain[name] = ts.hops_by_ttl(svc.trace(chain.target, nqueries=nqueries, max_ttl=max_ttl, timeout=(1, 0))["Ok"])
    rows = []
    with ts.PingFlood(chain, [chain.v4(0, 2)]) as flood:
        for name, nqueries, max_ttl in ts.FLOOD_SIZES:
            # The peak from here on: the kernel sets VmHWM back to the present resident set.
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")
            start = time.monotonic()
            trace = svc.trace(chain.target, nqueries=nqueries, max_ttl=max_ttl, timeout=(FLOOD_TIMEOUT, 0))["Ok"]
            late = time.monotonic() - start - FLOOD_TIMEOUT
            rows.append((name, ts.status_kib(pid), late, ts.hops_by_ttl(trace) == plain[name]))
    print("under 4 ping floods (%.0f replies a second from the gateway), %d s time-out"
          % (flood.replies / flood.seconds, FLOOD_TIMEOUT))
    for name, peak, late, same in rows:
        print("  %s trace: VmHWM %d KiB (aim: at most 24576), reply %.3f s after the time-out (aim: 1 s), %s"
              % (name, peak, late, "the same hops" if same else "OTHER HOPS than unflooded"))


KEYED_TIMEOUT = 10  # seconds


def keyed_flood_case(chain, svc):
    """Four ping floods from an account outside the service's groups, ids from 4096, at the gateway
    and at the target, whose payloads carry the keys 0 to 11 of a 3 x 4 trace's probes."""
    pid = svc.service.proc.pid
    plain = ts.series_hops(svc.trace(chain.target, nqueries=3, max_ttl=4, timeout=(1, 0))["Ok"])
    with ts.PingFlood(chain, [chain.v4(0, 2), chain.target], keys=12) as flood:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        start = time.monotonic()
        try:
            got = svc.trace(chain.target, nqueries=3, max_ttl=4, timeout=(KEYED_TIMEOUT, 0))
        except AssertionError as e:  # a reply that is no envelope
            got = {"Err": str(e)}
        late = time.monotonic() - start - KEYED_TIMEOUT
        peak = ts.status_kib(pid)
    if "Ok" in got:
        outcome = "the same hops" if ts.series_hops(got["Ok"]) == plain else "OTHER HOPS than unflooded"
    else:
        outcome = "NO RESULT: %s" % str(got["Err"])[:200]
    print("under 4 ping floods with the probes' keys 0-11 (%.0f replies a second from the gateway and the target), "
          "%d s time-out" % (flood.replies / flood.seconds, KEYED_TIMEOUT))
    print("  3 x 4 trace: VmHWM %d KiB (aim: at most 24576), reply %.3f s after the time-out (aim: 1 s), %s"
          % (peak, late, outcome))


def our_rtts(trace):
    """{ttl: [ms, ...]} over the series."""
    out = {}
    for path in trace["paths"]:
        for n in path["nodes"]:
            if n["rtt"] is not None:
                out.setdefault(n["ttl"], []).append(n["rtt"] * 1000)
    return out


def reference_run(chain, options):
    start = time.monotonic()
    r = chain.sh("h", "traceroute", "-n", "-q", "3", "-m", str(ROUTERS + 2), "-w", "1", *options, chain.target, check_rc=False)
    whole = time.monotonic() - start
    rtts = {}
    for line in r.stdout.splitlines()[1:]:
        m = re.match(r"\s*(\d+)\s+(.*)", line)
        if m:
            rtts[int(m.group(1))] = [float(x) for x in re.findall(r"([\d.]+) ms", m.group(2))]
    return whole, rtts


def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    if os.geteuid() != 0:
        sys.exit("trace_bench needs root (network namespaces)")
    chain = ts.Chain(routers=ROUTERS, quiet=(), limited=())
    try:
        chain.build()
        with tempfile.TemporaryDirectory(prefix="trace-bench-") as root:
            svc = ts.TraceService(chain, root)
            try:
                for protocol, options, ports in (("Icmp", ["-I"], {}), ("Udp", ["-U", "-p", "33434"],
                                                                        {"sport": 40000, "dport": 33434})):
                    totals, exchanges, wholes = [], [], []
                    ours, theirs = {}, {}
                    for _ in range(RUNS):
                        start = time.monotonic()
                        trace = svc.trace(chain.target, protocol, nqueries=3, max_ttl=ROUTERS + 2, timeout=(1, 0), **ports)["Ok"]
                        exchanges.append((time.monotonic() - start - 1) * 1000)
                        totals.append((trace["total_time"] - 1) * 1000)
                        for ttl, v in our_rtts(trace).items():
                            ours.setdefault(ttl, []).extend(v)
                        whole, rtts = reference_run(chain, options)
                        wholes.append(whole)
                        for ttl, v in rtts.items():
                            theirs.setdefault(ttl, []).extend(v)
                    print("%s, %d routers, %d runs" % (protocol, ROUTERS, RUNS))
                    print("  ours: total_time less the time-out %.2f ms, exchange less the time-out %.2f ms (aim: 20 ms)"
                          % (median(totals), median(exchanges)))
                    print("  traceroute: whole run %.3f s" % median(wholes))
                    print("  ttl  ours ms  traceroute ms  difference")
                    for ttl in sorted(set(ours) | set(theirs)):
                        a, b = median(ours.get(ttl, [])), median(theirs.get(ttl, []))
                        print("  %3d  %7.3f  %13.3f  %+.3f%s" % (ttl, a, b, a - b, "" if abs(a - b) <= 1 else "  (aim: 1 ms)"))
                pid = svc.service.proc.pid
                peak = [resident_kib(pid)]
                done = threading.Event()

                def sample():
                    while not done.is_set():
                        peak[0] = max(peak[0], resident_kib(pid))
                        time.sleep(0.005)
                sampler = threading.Thread(target=sample)
                sampler.start()
                svc.trace(chain.target, nqueries=32, max_ttl=32, timeout=(1, 0))
                done.set()
                sampler.join()
                after_first = resident_kib(pid)
                svc.trace(chain.target, nqueries=32, max_ttl=32, timeout=(1, 0))
                after_second = resident_kib(pid)
                print("service resident set: %d KiB at most during a 1024-probe trace (aim: below 16384), "
                      "%d KiB after it, %d KiB after a second (aim: within 256)" % (peak[0], after_first, after_second))
                flood_case(chain, svc)
                keyed_flood_case(chain, svc)
            finally:
                svc.stop()
    finally:
        chain.remove()


if __name__ == "__main__":
    main()
