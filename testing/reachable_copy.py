"""What a test runs as another account (a user it made, nobody), placed where that account can reach it.

A clone may lie in a folder only its owner can enter (root's home on Debian, what `mktemp -d` makes),
so a test account can neither run the clone's scripts nor open the build folder's programs. A
`ReachableCopy` is a folder of the test's own under /tmp, mode 0755, holding copies of the clone's
files at their places relative to the clone (a script that finds its neighbours from its own path
finds them there too) and the build's programs. Every account may enter it and read what it holds;
only the account that made it may change it. It is removed when closed.

    with ReachableCopy(*LAUNCHER) as copy:
        subprocess.run(["bash", str(copy.path("tools/run_demo.sh")), ...])
"""
import errno
import os
import pathlib
import shutil
import stat
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]

# `make run`'s launcher and what it runs (as root, parts of it as the user who ran sudo), with the
# test peers its backend is made of.
LAUNCHER = ("tools", "testing/peers")
# The demo's tests, whose helpers run as the session's user, with the modules they import.
DEMO_TESTS = ("testing/demo/run_demo_test.py", "testing/demo/run_demo_window_test.py", "testing/reachable_copy.py",
              "desktop/shell/tests/tray", "desktop/shell/window_tests")
_IGNORED = shutil.ignore_patterns("__pycache__", "*.pyc")


def _readable_copy(src, dst):
    """A copy every account may read, and run where the original's owner may run it."""
    shutil.copyfile(src, dst, follow_symlinks=False)
    if not os.path.islink(dst):
        os.chmod(dst, 0o755 if os.stat(src).st_mode & stat.S_IXUSR else 0o644)
    return dst


class ReachableCopy:
    def __init__(self, *paths, prefix="tw-reachable-"):
        """`paths`: files and folders of the clone, relative to it, copied at once."""
        # As root the folder is made in the root-owned sticky /tmp, never under a TMPDIR of
        # someone else's choosing.
        base = "/tmp" if os.geteuid() == 0 else None
        self.root = pathlib.Path(tempfile.mkdtemp(prefix=prefix, dir=base))
        try:
            os.chmod(self.root, 0o755)
            for rel in paths:
                self.add(rel)
        except BaseException:
            self.close()
            raise

    def path(self, rel):
        return self.root / rel

    def folder(self, rel):
        """The folder `rel` in the copy, made (mode 0755) where missing."""
        target = self.root
        for part in pathlib.PurePath(rel).parts:
            target = target / part
            if not target.is_dir():
                target.mkdir()
                os.chmod(target, 0o755)
        return target

    def add(self, rel):
        """The clone's file or folder `rel` (caches left out), copied to the same place in the copy;
        its path there."""
        src, dst = ROOT / rel, self.root / rel
        self.folder(pathlib.PurePath(rel).parent)
        if src.is_dir():
            shutil.copytree(src, dst, symlinks=True, ignore=_IGNORED, copy_function=_readable_copy,
                            dirs_exist_ok=True)
            for folder, _, _ in os.walk(dst):
                os.chmod(folder, 0o755)
        else:
            _readable_copy(src, dst)
        return dst

    def place(self, source, rel):
        """A built file (`source`, anywhere) at `rel`: the same file (a hard link, its owner and
        mode kept) when every account may read it (and run it, when it runs), else, or across file systems, a copy with its
        mode and the other accounts' read and run rights. A folder is placed file by file."""
        source, dst = pathlib.Path(source), self.root / rel
        if source.is_dir():
            self.folder(rel)
            for child in source.iterdir():
                self.place(child, pathlib.PurePath(rel) / child.name)
            return dst
        self.folder(pathlib.PurePath(rel).parent)
        mode = source.stat().st_mode
        wanted = stat.S_IROTH | (stat.S_IXOTH if mode & stat.S_IXUSR else 0)
        if mode & wanted == wanted:
            try:
                os.link(source, dst)
                return dst
            except OSError as e:
                if e.errno not in (errno.EXDEV, errno.EPERM):
                    raise
        shutil.copy2(source, dst)
        os.chmod(dst, stat.S_IMODE(mode) & ~0o022 | 0o444 | (0o111 if mode & stat.S_IXUSR else 0))
        return dst

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
