#!/usr/bin/python3
"""The drivers' calling contract: a wrong call (no argument, an unknown record or message, a missing
key) exits non-zero with a usage line on stderr; any input at all, however malformed, exits 0.

Usage: driver_usage.py DRIVER_DIR
"""

import os
import subprocess
import sys


def run(argv, stdin=b''):
    return subprocess.run(argv, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)


def main():
    d = sys.argv[1]
    drivers = {n: os.path.join(d, n) for n in ('json_syntax', 'json_read', 'pb_codec', 'provisioning_token', 'agent_identity')}
    wrong = [('json_read',), ('json_read', 'NoSuchRecord'), ('pb_codec',), ('pb_codec', 'tarnwick.NoSuchMessage'),
             ('pb_codec', 'CurlRequest'), ('provisioning_token',), ('provisioning_token', 'only-one-key'),
             ('agent_identity', 'extra'), ('json_syntax', '--bogus')]
    garbage = [b'', b'\xff\xfe\x00', b'{"a":' * 300, b'not json at all\n\n', b'[1,2,3]' * 1000]
    right = [('json_read', 'ProvisionedDevice'), ('json_read', 'DeviceConfig'), ('json_syntax',),
             ('provisioning_token', 'a' * 44, 'b' * 44)]
    failures = []
    checked = 0
    for argv in wrong:
        if not os.path.exists(drivers[argv[0]]):
            continue
        r = run([drivers[argv[0]], *argv[1:]])
        checked += 1
        if r.returncode == 0 or b'usage:' not in r.stderr:
            failures.append(f'{" ".join(argv)}: exit {r.returncode}, stderr {r.stderr[:200]!r}')
    for argv in right:
        if not os.path.exists(drivers[argv[0]]):
            continue
        listed = run([drivers['json_read'], '--list']).stdout.decode().split() if argv[0] == 'json_read' else []
        if argv[0] == 'json_read' and argv[1] not in listed:
            continue
        for data in garbage:
            r = run([drivers[argv[0]], *argv[1:]], data)
            checked += 1
            if r.returncode != 0 or not r.stdout:
                failures.append(f'{" ".join(argv[:2])} on {data[:20]!r}: exit {r.returncode}, stderr {r.stderr[:200]!r}')
    if os.path.exists(drivers['pb_codec']):
        for line in (b'zz\n', b'abc\n'):
            r = run([drivers['pb_codec'], 'tarnwick.CurlRequest'], line)
            checked += 1
            if r.returncode == 0:
                failures.append(f'pb_codec accepted the non-hex line {line!r}')
        r = run([drivers['pb_codec'], 'tarnwick.CurlRequest'], b'\nffff\n0a\n')
        checked += 1
        if r.returncode != 0 or len(r.stdout.splitlines()) != 3:
            failures.append(f'pb_codec did not answer three hex lines: exit {r.returncode}, {r.stdout!r}')
    print(f'driver usage: {checked - len(failures)}/{checked} calls behave as documented')
    for f in failures:
        print('  ' + f)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
