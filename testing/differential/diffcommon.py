"""Shared pieces of the differential tests: running a program, comparing outputs, reporting."""

import os
import subprocess
import sys

SKIP = 77


def require_reference(path):
    """Exits with the skip status when a reference program could not be built here."""
    if not path or not os.path.exists(path):
        print(f'SKIP: reference program {path or "(none)"} is missing: cargo was not found when the '
              'build was configured, or the reference build was skipped', flush=True)
        sys.exit(SKIP)


def run(argv, stdin=b'', env=None):
    r = subprocess.run(argv, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                       timeout=300)
    if r.returncode != 0:
        raise SystemExit(f'{argv[0]} exited with {r.returncode}: {r.stderr.decode(errors="replace")}')
    return r.stdout.decode('utf-8', errors='replace')


def run_lines(argv, stdin=b'', env=None):
    return run(argv, stdin, env).splitlines()


def show(data):
    text = repr(data)
    return text if len(text) <= 240 else text[:200] + f'... ({len(data)} bytes)'


def clip(text, limit=600):
    return text if len(text) <= limit else text[:limit] + f'... ({len(text)} characters)'


def report(title, cases, ours, ref, limit=25):
    """Compares per-case outputs; cases is a list of (name, input). Prints the agreement count and
    every disagreement (up to limit) with both outputs. Returns True when all agree."""
    if len(ours) != len(cases) or len(ref) != len(cases):
        print(f'{title}: output counts differ: {len(cases)} cases, ours {len(ours)} lines, '
              f'reference {len(ref)} lines')
        return False
    bad = [(c, o, r) for c, o, r in zip(cases, ours, ref) if o != r]
    print(f'{title}: {len(cases) - len(bad)}/{len(cases)} cases agree')
    for (name, data), o, r in bad[:limit]:
        print(f'  DISAGREE {name}: input {show(data)}')
        print(f'    ours:      {clip(o)}')
        print(f'    reference: {clip(r)}')
    if len(bad) > limit:
        print(f'  ... and {len(bad) - limit} more')
    sys.stdout.flush()
    return not bad


def run_full(argv, stdin=b'', env=None):
    """One case's whole output: stdout lines joined by ' | ', then ' || ' and the stderr lines."""
    r = subprocess.run(argv, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                       timeout=60)
    if r.returncode != 0:
        raise SystemExit(f'{argv[0]} exited with {r.returncode}: {r.stderr.decode(errors="replace")}')
    out = ' | '.join(r.stdout.decode('utf-8', errors='replace').splitlines())
    err = ' | '.join(r.stderr.decode('utf-8', errors='replace').splitlines())
    return out + ' || ' + err
