#!/usr/bin/python3
"""How the demo's launcher and backend write, chmod and chown files when they run as root.

Under `sudo make run` every file of root's run lies in folders of root's that no other account can
change (`root_folder`), but the build folder and the clone around it are the user's: a name there
can be swapped for a link between the moment root looks at it and the moment root uses it, and root
would then read or write whatever the link names (`/etc/shadow` included). So root never follows a
link:
- a path is walked a name at a time from `/` (or from the folder `dir_fd` names), each folder opened
  with O_DIRECTORY|O_NOFOLLOW relative to the one before, so a link anywhere on the way is refused
  (`Refused`), never followed (without root only at the last name: the tree is the user's own);
- a file is opened with O_NOFOLLOW and O_NONBLOCK (a FIFO standing there neither hangs the open nor
  is taken), without O_TRUNC, and must be a plain file with one name (a hard link to another file
  would be written through just as a symbolic one); only then is it truncated;
- a folder's mode and owner are set through a descriptor of it, never by path.

    root_files.py lock BUILD_DIR -- COMMAND [ARG]...
        takes the run's lock for the build folder (BUILD_DIR/run.lock; as root run.lock in the run's
        folder of root's, `root_run_folders`), a file of mode 0600 no other account can open, writes
        this process's id into it and runs COMMAND in its place with the lock's descriptor in
        RUN_DEMO_LOCK_FD; exits 1, naming the holder's process, while another process holds it."""
import errno
import fcntl
import hashlib
import os
import pathlib
import pwd
import stat
import sys

DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# Where a run as root keeps what persists (the vault, the backend's state, the machine settings, the
# logs), and its runtime files (the programs it runs, the sockets), each in a folder of the run's own.
STATE_ROOT = "/var/lib/qev-zeruz-demo"
RUNTIME_ROOT = "/run/qev-zeruz-demo"


class Refused(OSError):
    """A path root will not use: a link, or not the kind of file or folder it must be."""

    def __init__(self, path, why):
        super().__init__(errno.EPERM, "%s %s; nothing was written through it" % (path, why))

    def __str__(self):
        return self.strerror


def _is_link(name, dir_fd):
    try:
        return stat.S_ISLNK(os.stat(name, dir_fd=dir_fd, follow_symlinks=False).st_mode)
    except OSError:
        return False


def _open_at(path, name, flags, mode, dir_fd):
    try:
        return os.open(name, flags | os.O_NOFOLLOW | os.O_CLOEXEC, mode, dir_fd=dir_fd)
    except OSError as e:
        # O_NOFOLLOW on a link gives ELOOP; with O_DIRECTORY a link can also give ENOTDIR.
        if e.errno in (errno.ELOOP, errno.ENOTDIR) and _is_link(name, dir_fd):
            raise Refused(path, "is a symbolic link") from None
        raise


class _Parent:
    """The folder holding `path`'s last name, reached without following a link (a context: the
    descriptor it opened is closed after), and that name."""

    def __init__(self, path, dir_fd=None):
        path = os.fspath(path)
        parts = path.split("/")
        self.path, self.name = path, parts[-1]
        if self.name in ("", ".", "..") or ".." in parts:
            raise Refused(path, "is not a plain path")
        self.fd, self.own = dir_fd, False
        if os.geteuid() != 0:
            # Without root the tree is the user's own, and so are the links on the way: only the last
            # name is not followed.
            head = os.path.dirname(path)
            if head:
                self.fd, self.own = os.open(head, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=dir_fd), True
            return
        if path.startswith("/"):
            self.fd, self.own = os.open("/", DIR_FLAGS), True
        try:
            walked = "" if path.startswith("/") else None
            for part in parts[:-1]:
                if part in ("", "."):
                    continue
                walked = part if walked is None else walked + "/" + part
                fd = _open_at(walked, part, DIR_FLAGS, 0, self.fd)
                self.close()
                self.fd, self.own = fd, True
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.own:
            os.close(self.fd)
            self.own = False

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def _open(path, flags, mode=0o600, dir_fd=None, folder=False, single_name=True):
    with _Parent(path, dir_fd) as parent:
        fd = _open_at(path, parent.name, flags if folder else flags | os.O_NONBLOCK, mode, parent.fd)
    st = os.fstat(fd)
    if not folder:
        if not stat.S_ISREG(st.st_mode) or (single_name and st.st_nlink != 1):
            os.close(fd)
            raise Refused(path, "is not a plain file with a single name")
        # A plain file: the descriptor handed on (to a program's output) blocks as any other would.
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) & ~os.O_NONBLOCK)
    return fd


def open_dir(path, dir_fd=None):
    """A descriptor of the folder `path`, no name on the way followed (a link is refused)."""
    return _open(path, DIR_FLAGS, dir_fd=dir_fd, folder=True)


def write_file(path, data, mode=0o600, append=False, dir_fd=None, replace=False):
    """Writes `data` (bytes) to `path`, made with `mode` where missing: in place of what it held, or
    added at its end (`append`). `replace` writes a new file beside it (made here, never one that was
    there) and renames it into place, so a reader sees the old content or the new, whole; a link
    standing at `path` is then replaced, not followed."""
    if replace:
        with _Parent(path, dir_fd) as parent:
            tmp = ".%s.%d.tmp" % (parent.name, os.getpid())
            try:
                os.unlink(tmp, dir_fd=parent.fd)
            except FileNotFoundError:
                pass
            fd = _open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode, parent.fd)
            try:
                _write_all(fd, data)
            finally:
                os.close(fd)
            os.replace(tmp, parent.name, src_dir_fd=parent.fd, dst_dir_fd=parent.fd)
        return
    fd = _open(path, os.O_WRONLY | os.O_CREAT | (os.O_APPEND if append else 0), mode, dir_fd)
    try:
        if not append:
            os.ftruncate(fd, 0)
        _write_all(fd, data)
    finally:
        os.close(fd)


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def open_to_read(path, dir_fd=None, single_name=True):
    """A descriptor of the plain file `path`, to read; a link is refused, and where `single_name`
    a file with another name too."""
    return _open(path, os.O_RDONLY, dir_fd=dir_fd, single_name=single_name)


def read_file(path, dir_fd=None, single_name=True):
    """The content of `path`, or None where there is none; a link is refused."""
    try:
        fd = open_to_read(path, dir_fd, single_name)
    except FileNotFoundError:
        return None
    with os.fdopen(fd, "rb") as f:
        return f.read()


def open_for_append(path, dir_fd=None, mode=0o600, gid=-1):
    """`path` opened to be written at its end (a binary file object), made with `mode` where missing
    (and given that mode and the group `gid`, where not -1, through its descriptor): the log files
    handed to the programs as their output. As root only a file of root's own is taken: the text
    appended (a client's name among it) then never lands in a file another account made."""
    fd = _open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, mode, dir_fd)
    try:
        if os.fstat(fd).st_uid != os.geteuid():
            raise Refused(path, "is not owned by uid %d" % os.geteuid())
        if gid != -1:
            os.fchown(fd, -1, gid)
            os.fchmod(fd, mode)
    except BaseException:
        os.close(fd)
        raise
    return os.fdopen(fd, "ab")


def make_dir(path, mode, uid=-1, gid=-1, dir_fd=None):
    """Makes the folder `path` where it is missing, then sets its mode and owner (-1: unchanged)
    through a descriptor of it, so the folder changed is the one made or found, never what a link
    put in its place names."""
    with _Parent(path, dir_fd) as parent:
        try:
            os.mkdir(parent.name, 0o700, dir_fd=parent.fd)
        except FileExistsError:
            pass
        fd = open_dir(parent.name, parent.fd)
    try:
        if uid != -1 or gid != -1:
            os.fchown(fd, uid, gid)
        os.fchmod(fd, mode)
    finally:
        os.close(fd)


def changeable_by_others(st, above=False):
    """Why another account than root can change the folder `st` (an os.stat result), or None: not
    root's, or writable by group or others; the sticky bit excuses that only for a folder `above`
    the one used (as /tmp), where no other account can rename or remove root's entries."""
    if st.st_uid != 0:
        return "owned by uid %d" % st.st_uid
    if st.st_mode & 0o022 and not (above and st.st_mode & stat.S_ISVTX):
        return "writable by group or others"
    return None


def root_folder(path, mode):
    """A descriptor of root's folder `path` (absolute), made with `mode` where missing, as every
    missing folder on the way (0755); every folder on the way from `/` must be root's and writable by
    root alone, else Refused names it. Nothing on the way is followed, and the folder's mode is set
    through its descriptor."""
    parts = [p for p in os.fspath(path).split("/") if p]
    fd, walked = os.open("/", DIR_FLAGS), ""
    try:
        for i, part in enumerate(parts):
            last = i == len(parts) - 1
            why = changeable_by_others(os.fstat(fd), above=True)
            if why:
                raise Refused(walked or "/", "is %s, and a run as root keeps its files only in folders no other "
                              "account can change" % why)
            walked += "/" + part
            try:
                os.mkdir(part, mode if last else 0o755, dir_fd=fd)
            except FileExistsError:
                pass
            child = _open_at(walked, part, DIR_FLAGS, 0, fd)
            os.close(fd)
            fd = child
        # The folder itself: root's (its mode is then root's to set), sticky or not.
        st = os.fstat(fd)
        if st.st_uid != 0:
            raise Refused(walked, "is owned by uid %d, and a run as root keeps its files only in folders no other "
                          "account can change" % st.st_uid)
        os.fchmod(fd, mode)
        return fd
    except BaseException:
        os.close(fd)
        raise


def root_run_folders(build, environ):
    """(state, runtime): the folders of root's own where a run as root on the build folder `build`
    keeps what persists and its runtime files. Named from the user who ran sudo (root without one)
    and a hash of that user's id and the build folder's real path, so each user and build folder has
    its own, and nothing of one run is in reach of another user's."""
    uid = environ.get("SUDO_UID", "")
    uid = int(uid) if uid.isdigit() else 0
    try:
        user = pwd.getpwuid(uid).pw_name
    except KeyError:
        user = "uid%d" % uid
    digest = hashlib.sha256(b"%d\0%s" % (uid, os.fsencode(os.path.realpath(build)))).hexdigest()[:12]
    # The name's user part is cut, so a socket's path in the runtime folder fits; the hash keeps it apart.
    name = "%s-%s" % (user[:20], digest)
    return pathlib.Path(STATE_ROOT) / name, pathlib.Path(RUNTIME_ROOT) / name


def _lock_file(folder):
    """A descriptor of `run.lock` in the folder `folder` (a descriptor), a file this account's alone:
    made 0600 where missing. One another account could open (not this account's, or open to group or
    others) is replaced by a new 0600 file renamed over it: a descriptor another account already
    holds on it would keep working whatever its mode became, and its flock with it."""
    fd = _open("run.lock", os.O_RDWR | os.O_CREAT, 0o600, folder)
    st = os.fstat(fd)
    if st.st_uid != os.geteuid() or st.st_mode & 0o066:
        os.close(fd)
        write_file("run.lock", b"", 0o600, dir_fd=folder, replace=True)
        # The file just made, in a folder only this account can change.
        fd = _open("run.lock", os.O_RDWR, 0o600, folder)
    return fd


def lock(build, command):
    """`lock` in the module's description."""
    folder = root_folder(root_run_folders(build, os.environ)[0], 0o755) if os.geteuid() == 0 else open_dir(build)
    try:
        try:
            fd = _lock_file(folder)
        except PermissionError:
            print("run_demo: cannot open %s/run.lock, which a run as another user made; run as that user, or remove "
                  "it" % build, file=sys.stderr)
            return 1
    finally:
        os.close(folder)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        holder = os.pread(fd, 32, 0).decode(errors="replace").strip()
        print("run_demo: another `make run` (process %s) runs on %s; stop it first (Ctrl-C in its terminal)"
              % (holder or "unknown", build), file=sys.stderr)
        return 1
    # This process becomes the launcher (exec), so its id is the one a second run names.
    os.ftruncate(fd, 0)
    _write_all(fd, b"%d\n" % os.getpid())
    os.set_inheritable(fd, True)
    os.execvpe(command[0], command, dict(os.environ, RUN_DEMO_LOCK_FD=str(fd)))


if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) < 4 or args[0] != "lock" or args[2] != "--":
        sys.exit(__doc__)
    try:
        sys.exit(lock(args[1], args[3:]))
    except OSError as e:
        sys.exit("run_demo: %s" % e)
