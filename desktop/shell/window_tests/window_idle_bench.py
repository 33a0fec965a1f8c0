#!/usr/bin/python3
"""window_idle_bench (run by hand): qev_zeruz with its windows hidden under Xvfb for 60 s, without a
privileged service: the largest resident, proportional and private dirty sets of qev_zeruz and of its
web processes, qev_zeruz's largest mappings, and the CPU share of all of them; then
window_timing_bench (asset serving, get_device_ui_information).
Aims: qev_zeruz at most 120 MB, its web processes at most 250 MB, all at most 1% of one core; the
largest asset in 10 ms (median); get_device_ui_information within 50 ms of its slowest look-up.

Usage: window_idle_bench.py [--build build] [--seconds 60], as root: qev_zeruz is not dumpable, so
its /proc entries are root's; a figure that cannot be read ends the bench with the reason.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xvfb import Xvfb, wait_until  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


class Gone(Exception):
    """The process ended (a web process may)."""


def read_proc(pid, name):
    """/proc/PID/NAME. A process that ended raises Gone; anything else unreadable ends the bench
    (qev_zeruz is not dumpable: its entries are root's), so that no figure is a silent 0."""
    try:
        with open("/proc/%d/%s" % (pid, name)) as f:
            return f.read()
    except (FileNotFoundError, ProcessLookupError) as e:
        raise Gone(pid) from e
    except OSError as e:
        sys.exit("window_idle_bench: cannot read /proc/%d/%s: %s (run it as root)" % (pid, name, e))


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            children = read_proc(p, "task/%d/children" % p).split()
        except Gone:
            children = []
        for c in children:
            out.append(int(c))
            todo.append(int(c))
    return out


def cpu_ticks(pid):
    try:
        fields = read_proc(pid, "stat").rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except Gone:
        return 0


def rss(pid):
    try:
        return int(read_proc(pid, "statm").split()[1]) * PAGE
    except Gone:
        return 0


def rollup(pid):
    """Proportional set (shared pages counted in part: the window's libraries are shared with its web
    processes) and private dirty set (pages written that no other process maps: what the process alone
    costs; clean file pages count as private only while no other process on the machine maps them), in
    bytes."""
    out = {"Pss": 0, "Private": 0}
    try:
        text = read_proc(pid, "smaps_rollup")
    except Gone:
        return out
    for line in text.splitlines():
        key, _, rest = line.partition(":")
        if key == "Pss":
            out["Pss"] = int(rest.split()[0]) * 1024
        elif key == "Private_Dirty":
            out["Private"] += int(rest.split()[0]) * 1024
    return out


def mappings(pid, top=12):
    """The largest resident mappings of a process: (resident, private dirty, name) in bytes, by file
    (or [heap], [anon], [stack])."""
    sizes = {}
    name = None
    try:
        text = read_proc(pid, "smaps")
    except Gone:
        return []
    for line in text.splitlines():
        fields = line.split()
        if fields and "-" in fields[0] and not fields[0].endswith(":"):
            name = os.path.basename(fields[5]) if len(fields) > 5 else "[anon]"
            sizes.setdefault(name, [0, 0])
        elif name and fields and fields[0] in ("Rss:", "Private_Dirty:"):
            sizes[name][0 if fields[0] == "Rss:" else 1] += int(fields[1]) * 1024
    return sorted(((r, p, n) for n, (r, p) in sizes.items()), reverse=True)[:top]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--seconds", type=int, default=60)
    args = p.parse_args()
    if os.geteuid() != 0:
        sys.exit("window_idle_bench: run it as root: qev_zeruz is not dumpable, its /proc entries are root's")
    program = os.path.abspath(os.path.join(args.build, "desktop/shell/qev_zeruz"))
    timing = os.path.abspath(os.path.join(args.build, "desktop/shell/window_timing_bench"))
    with tempfile.TemporaryDirectory(prefix="window-idle-") as root, Xvfb() as x:
        env = dict(os.environ, HOME=root, XDG_DATA_HOME=root + "/data", XDG_CONFIG_HOME=root + "/config",
                   XDG_CACHE_HOME=root + "/cache", XDG_RUNTIME_DIR=root + "/run", TARNWICK_SHELL="window",
                   TARNWICK_VORNHELM_SOCKET=root + "/none.sock", **x.env())
        os.makedirs(root + "/run", mode=0o700)
        proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: x.windows_named("Selka QEV"), 60)
            time.sleep(10)  # the pages loaded and settled
            if proc.poll() is not None:
                sys.exit("window_idle_bench: qev_zeruz ended (status %s)" % proc.returncode)
            own_peak, web_peak, own_pss, web_pss, own_private, web_private = 0, 0, 0, 0, 0, 0
            start_ticks = {q: cpu_ticks(q) for q in [proc.pid] + descendants(proc.pid)}
            start = time.monotonic()
            while time.monotonic() - start < args.seconds:
                if proc.poll() is not None:
                    sys.exit("window_idle_bench: qev_zeruz ended (status %s)" % proc.returncode)
                kids = descendants(proc.pid)
                own_peak = max(own_peak, rss(proc.pid))
                web_peak = max(web_peak, sum(rss(k) for k in kids))
                own, web = rollup(proc.pid), [rollup(k) for k in kids]
                own_pss = max(own_pss, own["Pss"])
                web_pss = max(web_pss, sum(w["Pss"] for w in web))
                own_private = max(own_private, own["Private"])
                web_private = max(web_private, sum(w["Private"] for w in web))
                for k in kids:
                    start_ticks.setdefault(k, 0)
                time.sleep(1)
            elapsed = time.monotonic() - start
            used = sum(cpu_ticks(q) - t for q, t in start_ticks.items()) / TICKS
            largest = mappings(proc.pid)
        finally:
            proc.terminate()
            proc.wait(20)
    print("qev_zeruz resident: %.1f MB, proportional %.1f MB, private dirty %.1f MB (aim: 120 MB resident)"
          % (own_peak / 1e6, own_pss / 1e6, own_private / 1e6))
    print("  its largest mappings (resident, private dirty):")
    for resident, private, name in largest:
        print("    %7.1f MB %7.1f MB  %s" % (resident / 1e6, private / 1e6, name))
    print("web processes resident: %.1f MB, proportional %.1f MB, private dirty %.1f MB (aim: 250 MB resident)"
          % (web_peak / 1e6, web_pss / 1e6, web_private / 1e6))
    print("CPU, all of them: %.2f%% of one core over %d s (aim: 1%%)" % (100 * used / elapsed, elapsed))
    return subprocess.call([timing])


if __name__ == "__main__":
    sys.exit(main())
