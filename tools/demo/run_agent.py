#!/usr/bin/python3
"""Starts the demo backend, `vornhelm` and `qev_zeruz` with every folder of theirs under one run
folder (but for the sockets' folders where that folder's path is too long for a socket's), places the demo's provisioning token as the management token (unless the vault already holds
a device), and stops all three on SIGINT, SIGTERM or SIGHUP, or when one of them ends (it then exits
with status 1, naming it; 0 when the desktop program ended by a reset, which empties the vault).
Every process of the run ends with it, however it ends (demo_process.py).
The end-to-end test and the idle benchmark start the same set-up through the functions here; `make
run` (tools/run_demo.sh) starts this with what it needs.

All three run inside a wired network of the demo's own (demo_network.py) where namespaces can be made
(as root), else on this machine's network. The desktop program shows its window and tray icon where
the user's display opens, as the user who ran sudo when run as root (demo_display.py).

    run_agent.py --run-dir DIR --vornhelm PATH --qev-zeruz PATH [--network auto|host]
The key to make the token with comes from the environment (DEMO_TOKEN_KEY), not the command line.
"""
import argparse
import json
import os
import pathlib
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

import demo_display
import root_files
from demo_network import Network
from demo_process import Warden, end_group, ends_with_parent

HERE = pathlib.Path(__file__).resolve().parent
APP_ID = "com.zelvo.ostrelnet.qev.zeruz.desktop"
PYTHON = "/usr/bin/python3"
# A Unix socket's path holds at most 107 bytes (sun_path, with its terminating NUL).
SOCKET_PATH_MAX = 107
# The longest name of a socket made in the runtime folder: the desktop program's single-instance one.
RUNTIME_SOCKET = APP_ID + ".sock"


class Folders:
    """Every folder the three programs use, under `run`; but where a socket's path under `run` would
    be too long for a Unix socket, the two folders that hold sockets (the service's and the runtime
    folder) are made in a short temporary folder of the run's own instead, removed by `remove()`."""

    def __init__(self, run):
        # The run folder's own name is not resolved: a link standing there is refused, not followed.
        run = os.path.abspath(run)
        self.run = pathlib.Path(os.path.realpath(os.path.dirname(run))) / os.path.basename(run)
        self.short = None
        self.program_data = self.run / "program-data"
        self.vault = self.program_data / APP_ID
        self.machine_settings = self.run / "machine-settings"
        self.socket_dir = self.run / "socket"
        self.socket = self.socket_dir / "vornhelm.sock"
        self.logs = self.run / "logs"
        self.xdg = self.run / "xdg"
        self.runtime = self.xdg / "runtime"
        self.endpoints = self.run / "backend" / "endpoints.json"

    def _sockets_fit(self):
        return all(len(os.fsencode(p)) <= SOCKET_PATH_MAX for p in (self.socket, self.runtime / RUNTIME_SOCKET))

    def make(self):
        """Makes the folders. As root the run folder must be root's and writable by nobody else (it
        may sit in a build folder of the user's): every folder in it but xdg/'s is then root's, and
        a name in it cannot be swapped for a link by another account."""
        if os.geteuid() == 0:
            self._check_run_folder()
        for d in (self.program_data, self.machine_settings, self.logs, self.xdg / "data", self.xdg / "config",
                  self.xdg / "cache", self.xdg / "state", self.xdg / "config-dirs"):
            d.mkdir(parents=True, exist_ok=True)
        if not self._sockets_fit():
            self.short = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-run-", dir=short_parent()))
            self.socket_dir = self.short / "socket"
            self.socket = self.socket_dir / "vornhelm.sock"
            self.runtime = self.short / "runtime"
            if not self._sockets_fit():
                self.remove()
                raise RuntimeError("the run folder's path and the temporary folder's (%s) are both too long for a "
                                   "Unix socket's path (%d bytes): set TMPDIR to a shorter folder"
                                   % (tempfile.gettempdir(), SOCKET_PATH_MAX))
        for d in (self.socket_dir, self.runtime):
            root_files.make_dir(d, 0o700)
        return self

    def _check_run_folder(self):
        build = root_files.open_dir(self.run.parent)
        try:
            try:
                os.mkdir(self.run.name, 0o755, dir_fd=build)
            except FileExistsError:
                pass
            run = root_files.open_dir(self.run.name, build)
        finally:
            os.close(build)
        st = os.fstat(run)
        os.close(run)
        if st.st_uid != 0 or st.st_mode & 0o022:
            raise RuntimeError("%s is %s, and a run as root keeps its files in a folder only root may change: move "
                               "it away (mv %s %s.user) or run `make run` without sudo"
                               % (self.run, "owned by uid %d" % st.st_uid if st.st_uid else "writable by group or others",
                                  self.run, self.run))

    def remove(self):
        """Removes the short folder, where the sockets needed one."""
        if self.short:
            shutil.rmtree(self.short, ignore_errors=True)


def short_parent():
    """Where the short folder is made: TMPDIR's choice, but as root /tmp, checked to be root's and
    sticky, so that no other account can rename the folder away or put something in its place."""
    if os.geteuid() != 0:
        return None
    st = os.lstat("/tmp")
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != 0 or not st.st_mode & stat.S_ISVTX:
        raise RuntimeError("/tmp is not a folder of root's with the sticky bit, where a run as root makes the "
                           "sockets' short folder")
    return "/tmp"


def traces_gateway(net):
    """Whether the demo's gateway procedure traces the path to the gateway: only in the demo's own
    network, whose gateway is the demo's. On this machine's own network the gateway is the machine's
    real one, which the demo never probes, with or without the rights to."""
    return net is not None


def start_backend(folders, record=None, table=True, prefix=(), group=0, trace_gateway=False, notes=()):
    """`prefix` runs it elsewhere (`Network.prefix()`), and `group` in a process group, as for
    `start_program`; `trace_gateway` turns path observation on in its configuration; `notes` are
    lines under the table's title."""
    folders.endpoints.unlink(missing_ok=True)
    cmd = [*prefix, PYTHON, str(HERE / "demo_backend.py"), "serve", "--run-dir", str(folders.run),
           "--agent-log", str(folders.logs / "qev_zeruz.log")]
    if record:
        cmd += ["--record", str(record)]
    if trace_gateway:
        cmd.append("--trace-gateway")
    if not table:
        cmd.append("--no-table")
    for note in notes:
        cmd += ["--note", note]
    proc = subprocess.Popen(cmd, stdout=None if table else subprocess.DEVNULL, process_group=group,
                            preexec_fn=ends_with_parent())
    deadline = time.monotonic() + 60
    while not folders.endpoints.exists():
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("the demo backend did not start")
        time.sleep(0.1)
    return proc, json.loads(folders.endpoints.read_text())


def stored_device(folders):
    return (folders.vault / "stronghold").exists()


def place_management_token(folders, key):
    """Writes the demo's token where an administrator places the management token; not when the
    vault already holds a device (the token would then stay behind, never used or cleared)."""
    if stored_device(folders):
        return False
    token = subprocess.run([PYTHON, str(HERE / "demo_backend.py"), "token", "--run-dir", str(folders.run)],
                           input=key + "\n", check=True, capture_output=True, text=True).stdout.strip()
    root_files.write_file(folders.machine_settings / "Provisioning.json",
                          json.dumps({"ProvisioningToken": {"type": "REG_SZ", "text": token}}).encode())
    return True


def vornhelm_env(folders, qev_zeruz, groups=None):
    """`groups`: TARNWICK_VORNHELM_ALLOWED_GROUPS (None: the service's default)."""
    env = dict(os.environ, TARNWICK_VORNHELM_SOCKET=str(folders.socket),
               TARNWICK_VORNHELM_ALLOWED_CLIENTS=os.path.realpath(qev_zeruz),
               TARNWICK_PROGRAM_DATA_DIR=str(folders.program_data),
               TARNWICK_MACHINE_SETTINGS_DIR=str(folders.machine_settings))
    if groups is not None:
        env["TARNWICK_VORNHELM_ALLOWED_GROUPS"] = groups
    return env


def desktop_env(folders, endpoints):
    x = folders.xdg
    return dict(os.environ, XDG_DATA_HOME=str(x / "data"), XDG_CONFIG_HOME=str(x / "config"),
                XDG_CACHE_HOME=str(x / "cache"), XDG_STATE_HOME=str(x / "state"), XDG_RUNTIME_DIR=str(folders.runtime),
                XDG_CONFIG_DIRS=str(x / "config-dirs"), TARNWICK_VORNHELM_SOCKET=str(folders.socket),
                TARNWICK_PROGRAM_DATA_DIR=str(folders.program_data),
                TARNWICK_EXTRA_CA_FILE=endpoints["ca_file"], TARNWICK_NTP_SERVER=endpoints["ntp"],
                TARNWICK_PUBLIC_IP_URL=endpoints["ip_info_url"], NO_COLOR="1", TARNWICK_SHELL="headless")


def start_program(path, env, log, prefix=(), group=0):
    """Starts `path` in process group `group` (0: a group of its own), never the terminal's: Ctrl-C
    reaches only the launcher, which stops the programs in order. It ends when its starter ends.
    `ip netns exec` replaces itself with the program, so the process is the program's."""
    out = root_files.open_for_append(log)
    try:
        return subprocess.Popen([*prefix, str(path)], env=env, stdout=out, stderr=subprocess.STDOUT,
                                process_group=group, preexec_fn=ends_with_parent())
    finally:
        out.close()


def wait_for_socket(folders, seconds=10):
    deadline = time.monotonic() + seconds
    while not folders.socket.exists() and time.monotonic() < deadline:
        time.sleep(0.1)


def ended_by_reset(folders, had_device, status):
    """Whether the desktop program's end was a reset ("Reset Zeruz"): it then empties the vault and
    exits 0. A vault that never held a device was not emptied, so an exit 0 without one is no reset."""
    return status == 0 and had_device and not stored_device(folders)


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
    why = demo_display.client_refusal(args.vornhelm, args.qev_zeruz, os.geteuid())
    if why:
        print("run_agent: the run could not start: %s" % why, file=sys.stderr)
        return 1
    try:
        folders = Folders(args.run_dir).make()
    except (RuntimeError, OSError) as e:
        print("run_agent: the run could not start: %s" % e, file=sys.stderr)
        return 1
    stopping = []
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: stopping.append(1))
    net = Network.make() if args.network == "auto" else None
    prefix = net.prefix() if net else ()
    # Cleans up if this process ends before it could (a SIGKILL): the programs, the namespaces and
    # the sockets' short folder.
    warden = Warden(net, remove=[folders.short] if folders.short else [])
    procs = []
    names = ("demo backend", "vornhelm", "qev_zeruz")
    group = 0
    ended = None
    reset = False
    try:
        desktop = demo_display.prepare(folders, prefix)
        backend, endpoints = start_backend(folders, prefix=prefix, trace_gateway=traces_gateway(net),
                                           notes=desktop.notes)
        procs.append(backend)
        # The backend leads the group every program of the run joins (its iperf3 -s included).
        group = backend.pid
        warden.watch_group(group)
        if key:
            place_management_token(folders, key)
        procs.append(start_program(args.vornhelm, vornhelm_env(
            folders, args.qev_zeruz, demo_display.allowed_groups(os.environ, os.geteuid())), folders.logs / "vornhelm.log",
                                   prefix, group))
        wait_for_socket(folders)
        procs.append(start_program(args.qev_zeruz, desktop.environment(desktop_env(folders, endpoints)),
                                   folders.logs / "qev_zeruz.log", desktop.prefix(prefix), group))
        print("logs in %s; Ctrl-C stops all three" % folders.logs, file=sys.stderr)
        had_device = False
        while not stopping and all(p.poll() is None for p in procs):
            had_device = had_device or stored_device(folders)
            time.sleep(0.5)
        if not stopping:
            name, status = next((n, p.returncode) for n, p in zip(names, procs) if p.poll() is not None)
            if name == "qev_zeruz" and ended_by_reset(folders, had_device, status):
                reset = True
            else:
                how = "killed by signal %d" % -status if status < 0 else "with exit status %d" % status
                ended = "%s ended %s" % (name, how)
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        ended = "the run could not start: %s" % e
    finally:
        # The desktop first, so its last calls still find the service and the backend.
        stop(list(reversed(procs)))
        end_group(group)
        if net:
            net.remove()
        folders.remove()
        warden.done()
    if ended:
        print("run_agent: %s; the others were stopped" % ended, file=sys.stderr)
        return 1
    if reset:
        print("run_agent: the agent was reset (its device removed from the vault) and qev_zeruz ended; the others "
              "were stopped; the next `make run` registers a new device with the management token", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
