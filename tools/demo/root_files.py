#!/usr/bin/python3
"""How the demo's launcher and backend write, chmod and chown files when they run as root.

Under `sudo make run` the build folder may be the user's (built as themselves), and the XDG folders
are the user's after the first run. A name there can be swapped for a link between the moment root
looks at it and the moment root uses it, and root would then write or chown whatever the link names
(`/etc/shadow` included). So root never acts on a path another account can change:
- a file is opened with O_NOFOLLOW, a link refused (`Refused`), and must be a plain file with one
  name (a hard link to another file would be written through just as a symbolic one);
- a folder is opened with O_DIRECTORY|O_NOFOLLOW, and its mode and owner are set through that
  descriptor, never by path;
- a tree is walked by descriptors (os.fwalk), each entry changed relative to its folder's
  descriptor without following a link, so a folder swapped for a link mid-walk is never crossed.
Paths given with `dir_fd` are single names relative to an opened folder, or paths under folders of
root's own, which nobody else can change.

    root_files.py lock BUILD_DIR -- COMMAND [ARG]...
        takes BUILD_DIR/run.lock (opened as above) for the run, writes this process's id into it
        and runs COMMAND in its place with the lock's descriptor in RUN_DEMO_LOCK_FD; exits 1,
        naming the holder's process, while another process holds it."""
import errno
import fcntl
import os
import stat
import sys

DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


class Refused(OSError):
    """A path root will not use: a link, or not the kind of file or folder it must be."""

    def __init__(self, path, why):
        super().__init__(errno.EPERM, "%s %s; nothing was written through it" % (path, why))

    def __str__(self):
        return self.strerror


def _open(path, flags, mode=0o600, dir_fd=None, folder=False):
    try:
        fd = os.open(path, flags | os.O_NOFOLLOW | os.O_CLOEXEC, mode, dir_fd=dir_fd)
    except OSError as e:
        # O_NOFOLLOW on a link gives ELOOP; with O_DIRECTORY a link can also give ENOTDIR.
        if e.errno in (errno.ELOOP, errno.ENOTDIR) and _is_link(path, dir_fd):
            raise Refused(path, "is a symbolic link") from None
        raise
    st = os.fstat(fd)
    if not folder and (not stat.S_ISREG(st.st_mode) or st.st_nlink != 1):
        os.close(fd)
        raise Refused(path, "is not a plain file with a single name")
    return fd


def _is_link(path, dir_fd):
    try:
        return stat.S_ISLNK(os.stat(path, dir_fd=dir_fd, follow_symlinks=False).st_mode)
    except OSError:
        return False


def open_dir(path, dir_fd=None):
    """A descriptor of the folder `path` (its last name not followed: a link is refused)."""
    return _open(path, DIR_FLAGS, dir_fd=dir_fd, folder=True)


def write_file(path, data, mode=0o600, append=False, dir_fd=None, replace=False):
    """Writes `data` (bytes) to `path`, made with `mode` where missing: truncated first, or added at
    its end (`append`). `replace` writes a new file beside it (made here, never one that was there)
    and renames it into place, so a reader sees the old content or the new, whole; a link standing
    at `path` is then replaced, not followed."""
    if replace:
        folder, name = os.path.split(path)
        tmp = os.path.join(folder, ".%s.%d.tmp" % (name, os.getpid()))
        try:
            os.unlink(tmp, dir_fd=dir_fd)
        except FileNotFoundError:
            pass
        fd = _open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode, dir_fd)
        try:
            _write_all(fd, data)
        finally:
            os.close(fd)
        os.replace(tmp, path, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
        return
    fd = _open(path, os.O_WRONLY | os.O_CREAT | (os.O_APPEND if append else os.O_TRUNC), mode, dir_fd)
    try:
        _write_all(fd, data)
    finally:
        os.close(fd)


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def read_file(path, dir_fd=None):
    """The content of `path`, or None where there is none; a link is refused."""
    try:
        fd = _open(path, os.O_RDONLY, dir_fd=dir_fd)
    except FileNotFoundError:
        return None
    with os.fdopen(fd, "rb") as f:
        return f.read()


def open_for_append(path, dir_fd=None):
    """`path` opened to be written at its end (a binary file object), made 0600 where missing: the
    log files handed to the programs as their output. As root only a file of root's own is taken:
    the text appended (a client's name among it) then never lands in a file another account made."""
    fd = _open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600, dir_fd)
    if os.fstat(fd).st_uid != os.geteuid():
        os.close(fd)
        raise Refused(path, "is not owned by uid %d" % os.geteuid())
    return os.fdopen(fd, "ab")


def make_dir(path, mode, uid=-1, gid=-1, dir_fd=None):
    """Makes the folder `path` where it is missing, then sets its mode and owner (-1: unchanged)
    through a descriptor of it, so the folder changed is the one made or found, never what a link
    put in its place names."""
    try:
        os.mkdir(path, 0o700, dir_fd=dir_fd)
    except FileExistsError:
        pass
    fd = open_dir(path, dir_fd)
    try:
        if uid != -1 or gid != -1:
            os.fchown(fd, uid, gid)
        os.fchmod(fd, mode)
    finally:
        os.close(fd)


def hand_over(path, uid, gid, dir_fd=None):
    """Makes the folder `path` and everything in it owned by uid:gid. Walked by descriptors: each
    entry is changed relative to its folder's descriptor without following a link, and a folder
    that was swapped for a link after it was listed is not entered (os.fwalk checks that what it
    opens is what it listed), so only what lies inside `path` changes owner."""
    top = open_dir(path, dir_fd)
    try:
        os.fchown(top, uid, gid)
        for _, dirs, files, fd in os.fwalk(".", follow_symlinks=False, dir_fd=top):
            os.fchown(fd, uid, gid)
            # A link to a folder is listed with the folders: its own owner changes, nothing beyond it.
            for name in dirs + files:
                try:
                    os.chown(name, uid, gid, dir_fd=fd, follow_symlinks=False)
                except FileNotFoundError:
                    pass  # removed since it was listed
    finally:
        os.close(top)


def lock(build, command):
    """`lock` in the module's description."""
    folder = open_dir(build)
    try:
        try:
            fd = _open("run.lock", os.O_RDWR | os.O_CREAT, 0o644, folder)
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
