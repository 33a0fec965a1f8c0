"""Resident sizes that mean the same on any machine.

A test that bounds a program's resident size calls `without_huge_pages()` before it starts the
program. On a machine whose transparent huge pages are set to "always", the kernel may back a heap
with 2 MiB pages, and gather a region of scattered small pages into one (up to 511 of its pages
never touched): the figure then grows with the machine's setting, not with what the program keeps.
The setting is turned off for this process, and every process it starts inherits that across fork
and exec, so the programs under test count only the pages they touch.
"""
import ctypes
import ctypes.util

PR_SET_THP_DISABLE = 41


def without_huge_pages():
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    if libc.prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_THP_DISABLE) failed")
