"""A wired network of the demo's own: the agent's namespace joined by a veth pair to a namespace that
is its gateway, nothing beyond it. The agent then sees an Ethernet adapter with a full-duplex link and
a known speed and a gateway whose hardware address resolves, whatever adapter the machine has (a virtual machine's often reports neither duplex mode nor speed, and the
agent measures nothing on such an adapter). Nothing sent inside it can leave the machine: the gateway
has no other link and forwards nothing.

Needs root and `ip`; `Network.make()` returns None, saying why, where namespaces cannot be made."""
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import root_files

IP = shutil.which("ip") or "/usr/sbin/ip"
NETNS_ETC = pathlib.Path("/etc/netns")
AGENT_ADDRESS = "10.213.0.2"
GATEWAY_ADDRESS = "10.213.0.1"


def _ip(*args, check=True):
    return subprocess.run([IP, *args], check=check, capture_output=True, text=True, timeout=30)


class Network:
    def __init__(self, tag):
        self.agent = "tw-demo-%s" % tag
        self.gateway = "tw-demogw-%s" % tag
        self.etc = NETNS_ETC / self.agent

    @classmethod
    def make(cls, tag=None):
        """The two namespaces, linked and addressed, or None (with the reason on standard error)."""
        if os.geteuid() != 0 or not os.access(IP, os.X_OK):
            print("demo network: not root or no `ip`; the agent runs on this machine's own network",
                  file=sys.stderr)
            return None
        net = cls(tag or os.getpid())
        try:
            net._build()
        except (subprocess.SubprocessError, OSError) as e:
            detail = getattr(e, "stderr", "") or str(e)
            print("demo network: cannot make namespaces (%s); the agent runs on this machine's own network"
                  % detail.strip(), file=sys.stderr)
            net.remove()
            return None
        return net

    def _build(self):
        a, g = self.agent, self.gateway
        self.remove()  # what a killed run left under the same names
        _ip("netns", "add", a)
        _ip("netns", "add", g)
        _ip("-n", a, "link", "add", "eth0", "type", "veth", "peer", "name", "eth0", "netns", g)
        for ns, address in ((a, AGENT_ADDRESS), (g, GATEWAY_ADDRESS)):
            _ip("-n", ns, "link", "set", "lo", "up")
            _ip("-n", ns, "address", "add", address + "/24", "dev", "eth0")
            _ip("-n", ns, "link", "set", "eth0", "up")
        _ip("-n", a, "route", "add", "default", "via", GATEWAY_ADDRESS)
        # Echo sockets for every group, as systemd sets on the machine itself: a new namespace allows
        # none, and the desktop program, which runs as the user who ran sudo, pings without root.
        _ip("netns", "exec", a, "sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647")
        # `ip netns exec` lays this folder over /etc: the agent's resolver file names its gateway, so
        # a query to the DNS servers it reports stays in this network (nothing answers there; the
        # demo's names are in the hosts file).
        self.etc.mkdir(parents=True, exist_ok=True)
        root_files.write_file(self.etc / "resolv.conf", b"nameserver %s\n" % GATEWAY_ADDRESS.encode(), 0o644)
        # Entering it needs a mount namespace too (its own /sys), which a container may refuse.
        _ip("netns", "exec", a, "true")

    def prefix(self):
        """What runs a command inside the agent's namespace."""
        return [IP, "netns", "exec", self.agent]

    def namespaces(self):
        return [self.agent, self.gateway]

    def remove(self):
        remove_namespaces(self.namespaces(), self.etc)


def _pids_in(ns):
    out = _ip("netns", "pids", ns, check=False).stdout
    return [int(word) for word in out.split() if word.isdigit()]


def remove_namespaces(names, etc=None, seconds=10):
    """Ends whatever still runs in the namespaces (SIGTERM, then SIGKILL), then removes them: a
    process left inside would keep a namespace alive, unnamed, after its name is gone."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        pids = [pid for ns in names for pid in _pids_in(ns)]
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + seconds
        while pids and time.monotonic() < deadline:
            time.sleep(0.1)
            pids = [pid for ns in names for pid in _pids_in(ns)]
        if not pids:
            break
    for ns in names:
        _ip("netns", "delete", ns, check=False)
    if etc:
        shutil.rmtree(etc, ignore_errors=True)
    try:
        NETNS_ETC.rmdir()  # only when no other namespace keeps files there
    except OSError:
        pass
