#!/usr/bin/python3
"""That no process of the demo outlives the run, however it ends.

- Every child is started with `ends_with_parent()`: the kernel sends it SIGTERM when the process that
  started it ends, a SIGKILL of that process included (PR_SET_PDEATHSIG).
- The launcher starts its children in one process group of their own (not the terminal's, so Ctrl-C
  reaches the launcher alone) and ends that group when it stops: `end_group`.
- A warden, a process of its own session that the launcher never signals, waits for the launcher to
  end. When the launcher ends without saying it cleaned up (killed, its terminal closed), the warden
  ends the group and whatever still runs in the demo's namespaces, then removes the namespaces and
  the folders it was given.

- A child that runs as another user (`as-user`) asks again once it is that user: the kernel clears
  the request when a process's user changes.

    demo_process.py warden [--netns NAME]... [--etc DIR] [--remove FOLDER]...
        reads lines from standard input: "group PGID" (the group to end), "done" (nothing left to do);
        at the end of its input without "done", cleans up.
    demo_process.py as-user --uid UID --gid GID --parent PID -- PROGRAM [ARG]...
        runs PROGRAM as that user (with the user's groups), ending with PID, its starter."""
import argparse
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import time

# How the demo's Python programs are started: isolated (-I: neither the environment nor the working
# folder reaches the module path; each program puts its own folder there itself) and writing no
# cache beside their code (-B), so a run as root reads its code once, from where it was started.
PYTHON = ("/usr/bin/python3", "-I", "-B")
PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _end_with(parent, sig):
    _libc.prctl(PR_SET_PDEATHSIG, int(sig), 0, 0, 0)
    if os.getppid() != parent:
        os.kill(os.getpid(), sig)


def ends_with_parent(sig=signal.SIGTERM):
    """A `preexec_fn`: the child gets `sig` when its parent ends (a parent that already ended, before
    the request was made, gets it at once)."""
    parent = os.getpid()
    return lambda: _end_with(parent, sig)


def as_user(args):
    import pwd
    name = pwd.getpwuid(args.uid).pw_name
    os.initgroups(name, args.gid)
    os.setgid(args.gid)
    os.setuid(args.uid)
    _end_with(args.parent, signal.SIGTERM)
    command = args.program[1:] if args.program[:1] == ["--"] else args.program
    os.execv(command[0], command)


def _group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def end_group(pgid, seconds=10):
    """SIGTERM to every process of the group, SIGKILL to those still there after `seconds`."""
    if not pgid or not _group_alive(pgid):
        return
    try:
        os.killpg(pgid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + seconds
    while _group_alive(pgid) and time.monotonic() < deadline:
        time.sleep(0.1)
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class Warden:
    """The launcher's side of the warden process."""

    def __init__(self, net=None, remove=()):
        """`remove`: folders it removes with the rest."""
        cmd = [*PYTHON, os.path.abspath(__file__), "warden"]
        for folder in remove:
            cmd += ["--remove", str(folder)]
        if net:
            for ns in net.namespaces():
                cmd += ["--netns", ns]
            cmd += ["--etc", str(net.etc)]
        # A session of its own: neither Ctrl-C nor the end of the launcher's group reaches it.
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, start_new_session=True, text=True)

    def _tell(self, line):
        try:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def watch_group(self, pgid):
        self._tell("group %d" % pgid)

    def done(self):
        """The launcher cleaned up itself: the warden ends without doing anything."""
        self._tell("done")
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        self.proc.wait(30)


def warden(args):
    # Neither the terminal's Ctrl-C nor its hang-up may stop the clean-up.
    for sig in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
        signal.signal(sig, signal.SIG_IGN)
    groups = []
    for line in sys.stdin:
        words = line.split()
        if words[:1] == ["done"]:
            return 0
        if words[:1] == ["group"] and len(words) == 2 and words[1].isdigit():
            groups.append(int(words[1]))
    for pgid in groups:
        end_group(pgid)
    if args.netns:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from demo_network import remove_namespaces
        remove_namespaces(args.netns, args.etc)
    for folder in args.remove:
        shutil.rmtree(folder, ignore_errors=True)
    try:
        print("demo: the launcher ended without stopping its programs; they and the demo's namespaces are removed",
              file=sys.stderr)
    except OSError:
        pass  # the terminal is gone
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    w = sub.add_parser("warden")
    w.add_argument("--netns", action="append", default=[])
    w.add_argument("--etc")
    w.add_argument("--remove", action="append", default=[])
    u = sub.add_parser("as-user")
    u.add_argument("--uid", type=int, required=True)
    u.add_argument("--gid", type=int, required=True)
    u.add_argument("--parent", type=int, required=True)
    u.add_argument("program", nargs=argparse.REMAINDER)
    args = p.parse_args()
    return as_user(args) if args.command == "as-user" else warden(args)


if __name__ == "__main__":
    sys.exit(main())
