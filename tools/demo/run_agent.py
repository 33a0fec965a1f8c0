#!/usr/bin/python3
"""Starts the demo backend, `vornhelm` and `qev_zeruz` with every folder of theirs under one run
folder, places the demo's provisioning token as the management token (unless the vault already holds
a device), and stops all three on SIGINT or SIGTERM, or when one of them ends. The end-to-end test
and the idle benchmark start the same set-up through the functions here.

All three run inside a wired network of the demo's own (demo_network.py) where namespaces can be made
(as root), else on this machine's network.

    run_agent.py --run-dir DIR --vornhelm PATH --qev-zeruz PATH [--network auto|host]
The key to make the token with comes from the environment (DEMO_TOKEN_KEY), not the command line.
"""
import argparse
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

from demo_network import Network

HERE = pathlib.Path(__file__).resolve().parent
APP_ID = "com.zelvo.ostrelnet.qev.zeruz.desktop"
PYTHON = "/usr/bin/python3"


class Folders:
    """Every folder the three programs use, under `run`."""

    def __init__(self, run):
        self.run = pathlib.Path(run).resolve()
        self.program_data = self.run / "program-data"
        self.vault = self.program_data / APP_ID
        self.machine_settings = self.run / "machine-settings"
        self.socket_dir = self.run / "socket"
        self.socket = self.socket_dir / "vornhelm.sock"
        self.logs = self.run / "logs"
        self.xdg = self.run / "xdg"
        self.endpoints = self.run / "backend" / "endpoints.json"

    def make(self):
        for d in (self.program_data, self.machine_settings, self.logs, self.xdg / "data", self.xdg / "config",
                  self.xdg / "cache", self.xdg / "state", self.xdg / "config-dirs"):
            d.mkdir(parents=True, exist_ok=True)
        for d in (self.socket_dir, self.xdg / "runtime"):
            d.mkdir(parents=True, exist_ok=True)
            d.chmod(0o700)
        return self


def start_backend(folders, record=None, table=True, prefix=()):
    """`prefix` runs it elsewhere (`Network.prefix()`), as for `start_program`."""
    folders.endpoints.unlink(missing_ok=True)
    cmd = [*prefix, PYTHON, str(HERE / "demo_backend.py"), "serve", "--run-dir", str(folders.run),
           "--agent-log", str(folders.logs / "qev_zeruz.log")]
    if record:
        cmd += ["--record", str(record)]
    if not table:
        cmd.append("--no-table")
    proc = subprocess.Popen(cmd, stdout=None if table else subprocess.DEVNULL, process_group=0)
    deadline = time.monotonic() + 60
    while not folders.endpoints.exists():
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("the demo backend did not start")
        time.sleep(0.1)
    return proc, json.loads(folders.endpoints.read_text())


def place_management_token(folders, key):
    """Writes the demo's token where an administrator places the management token; not when the
    vault already holds a device (the token would then stay behind, never used or cleared)."""
    if (folders.vault / "stronghold").exists():
        return False
    token = subprocess.run([PYTHON, str(HERE / "demo_backend.py"), "token", "--run-dir", str(folders.run)],
                           input=key + "\n", check=True, capture_output=True, text=True).stdout.strip()
    path = folders.machine_settings / "Provisioning.json"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump({"ProvisioningToken": {"type": "REG_SZ", "text": token}}, f)
    return True


def vornhelm_env(folders, qev_zeruz):
    return dict(os.environ, TARNWICK_VORNHELM_SOCKET=str(folders.socket),
                TARNWICK_VORNHELM_ALLOWED_CLIENTS=os.path.realpath(qev_zeruz),
                TARNWICK_PROGRAM_DATA_DIR=str(folders.program_data),
                TARNWICK_MACHINE_SETTINGS_DIR=str(folders.machine_settings))


def desktop_env(folders, endpoints):
    x = folders.xdg
    return dict(os.environ, XDG_DATA_HOME=str(x / "data"), XDG_CONFIG_HOME=str(x / "config"),
                XDG_CACHE_HOME=str(x / "cache"), XDG_STATE_HOME=str(x / "state"), XDG_RUNTIME_DIR=str(x / "runtime"),
                XDG_CONFIG_DIRS=str(x / "config-dirs"), TARNWICK_VORNHELM_SOCKET=str(folders.socket),
                TARNWICK_PROGRAM_DATA_DIR=str(folders.program_data),
                TARNWICK_EXTRA_CA_FILE=endpoints["ca_file"], TARNWICK_NTP_SERVER=endpoints["ntp"],
                TARNWICK_PUBLIC_IP_URL=endpoints["ip_info_url"], NO_COLOR="1", TARNWICK_SHELL="headless")


def start_program(path, env, log, prefix=()):
    out = open(log, "ab")
    try:
        # A process group of its own: Ctrl-C reaches only the launcher, which stops the programs in order.
        # `ip netns exec` replaces itself with the program, so the process is the program's.
        return subprocess.Popen([*prefix, str(path)], env=env, stdout=out, stderr=subprocess.STDOUT, process_group=0)
    finally:
        out.close()


def wait_for_socket(folders, seconds=10):
    deadline = time.monotonic() + seconds
    while not folders.socket.exists() and time.monotonic() < deadline:
        time.sleep(0.1)


def stop(procs, seconds=30):
    """SIGTERM to each in turn, waiting for it to end before the next."""
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
        try:
            p.wait(seconds)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--run-dir", required=True)
    p.add_argument("--vornhelm", required=True)
    p.add_argument("--qev-zeruz", required=True)
    p.add_argument("--network", choices=("auto", "host"), default="auto",
                   help="auto: the demo's own namespaces where they can be made; host: this machine's network")
    args = p.parse_args()
    key = os.environ.pop("DEMO_TOKEN_KEY", "")
    folders = Folders(args.run_dir).make()
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    net = Network.make() if args.network == "auto" else None
    prefix = net.prefix() if net else ()
    procs = []
    try:
        backend, endpoints = start_backend(folders, prefix=prefix)
        procs.append(backend)
        if key:
            place_management_token(folders, key)
        procs.append(start_program(args.vornhelm, vornhelm_env(folders, args.qev_zeruz), folders.logs / "vornhelm.log",
                                   prefix))
        wait_for_socket(folders)
        procs.append(start_program(args.qev_zeruz, desktop_env(folders, endpoints), folders.logs / "qev_zeruz.log",
                                   prefix))
        print("logs in %s; Ctrl-C stops all three" % folders.logs, file=sys.stderr)
        while not stopping and all(p.poll() is None for p in procs):
            time.sleep(0.5)
        for name, p in zip(("demo backend", "vornhelm", "qev_zeruz"), procs):
            if p.poll() is not None and not stopping:
                print("%s ended with status %s; stopping the others" % (name, p.returncode), file=sys.stderr)
    finally:
        # The desktop first, so its last calls still find the service and the backend.
        stop(list(reversed(procs)))
        if net:
            net.remove()
    return 0


if __name__ == "__main__":
    sys.exit(main())
