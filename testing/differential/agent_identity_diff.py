#!/usr/bin/python3
"""Differential test of the agent identity against Python's hashlib/uuid.

Runs the agent_identity driver with QEV_ZERUZ_ID unset, empty, and set to many values (padded,
lower-case, non-ASCII, not valid UTF-8), and compares its two lines with what the rule gives: the
variable's value exactly as set when it is valid UTF-8, else the machine id grouped like a GUID and
upper-cased; the device UID is the MD5 of the id's bytes with the version-3 and variant bits set.
Where a private mount namespace is allowed (root with unshare), it also replaces the machine-id
files to check the fallback file and the failure when neither holds an id.

Usage: agent_identity_diff.py --ours BIN
Exit status: 0 when every case agrees, 1 otherwise.
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import diffcommon  # noqa: E402

MACHINE_ID_FILES = ['/etc/machine-id', '/var/lib/dbus/machine-id']
FAILURE_PREFIX = 'Error while getting machine UID: '


def machine_guid(files=MACHINE_ID_FILES):
    for path in files:
        try:
            text = open(path, 'rb').read().decode('ascii').strip()
        except (OSError, UnicodeDecodeError):
            continue
        if len(text) == 32 and all(c in '0123456789abcdefABCDEF' for c in text):
            return f'{text[:8]}-{text[8:12]}-{text[12:16]}-{text[16:20]}-{text[20:]}'.upper()
    return None


def expected(value, guid):
    """The two lines the rule gives for QEV_ZERUZ_ID = value (bytes, or None when unset)."""
    agent_id = None
    if value is not None:
        try:
            agent_id = value.decode('utf-8')
        except UnicodeDecodeError:
            agent_id = None
    if agent_id is None:
        if guid is None:
            return 'ERR\n' + FAILURE_PREFIX
        agent_id = guid
    uid = uuid.UUID(bytes=hashlib.md5(agent_id.encode('utf-8')).digest(), version=3)
    return f'{agent_id}\n{uid}'


def run(ours, value, wrap=None):
    env = {k.encode(): v.encode() for k, v in os.environ.items() if k != 'QEV_ZERUZ_ID'}
    if value is not None:
        env[b'QEV_ZERUZ_ID'] = value
    argv = (wrap or []) + [ours]
    r = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if r.returncode != 0:
        raise SystemExit(f'{argv} exited with {r.returncode}: {r.stderr.decode(errors="replace")}')
    out = r.stdout.decode('utf-8', errors='surrogateescape')
    return out[:-1] if out.endswith('\n') else out


def normalise_failure(text):
    # The reader's own failure text is the platform's; the message prefix is what is fixed.
    return 'ERR\n' + FAILURE_PREFIX if text.startswith('ERR\n' + FAILURE_PREFIX) else text


VALUES = [None, b'', b'abc', b' padded ', b'\tTab', b'67e55044-10b1-426f-9247-bb680e5fe0c8',
          b'67E55044-10B1-426F-9247-BB680E5FE0C8', '\u00e9\u65e5\u672c\U0001F600'.encode(), b'x' * 4096,
          b'a b=c', b'\xff\xfe', b'a\xc3', b'\xed\xa0\x80', b'\xc0\x80', b'\xf4\x90\x80\x80', b'ok\xe2\x82\xac',
          'ǅ\u00df\u0130'.encode()]


def namespace_cases(ours):
    """Replaces the machine-id files inside a private mount namespace; None when not allowed."""
    unshare = shutil.which('unshare')
    if not unshare or os.geteuid() != 0:
        return None
    if subprocess.run([unshare, '-m', 'true'], stderr=subprocess.DEVNULL).returncode != 0:
        return None
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        layouts = {
            'lower-case-id': ('0123456789abcdef0123456789abcdef\n', None),
            'upper-case-id': ('0123456789ABCDEF0123456789ABCDEF\n', None),
            'no-newline': ('fedcba9876543210fedcba9876543210', None),
            'empty-then-fallback': ('', 'aaaaaaaabbbbccccddddeeeeeeeeeeee\n'),
            'garbage-then-fallback': ('not an id\n', '11111111222233334444555555555555\n'),
            'both-empty': ('', ''),
            'both-garbage': ('zz\n', '0123\n'),
            'short': ('0123456789abcdef0123456789abcde\n', ''),
        }
        for name, (first, second) in layouts.items():
            files = []
            for i, content in enumerate((first, second if second is not None else '')):
                path = os.path.join(tmp, f'{name}-{i}')
                with open(path, 'w') as f:
                    f.write(content)
                files.append(path)
            script = (f'mount --bind {files[0]} /etc/machine-id && '
                      f'{{ [ ! -e /var/lib/dbus/machine-id ] || mount --bind {files[1]} /var/lib/dbus/machine-id; }} && '
                      f'exec "$0"')
            if not os.path.exists('/var/lib/dbus/machine-id') and second is not None:
                # No fallback file to replace here: the case cannot be laid out.
                continue
            guid = machine_guid(files if os.path.exists('/var/lib/dbus/machine-id') else files[:1])
            wrap = [unshare, '-m', '--propagation', 'private', 'sh', '-c', script]
            for value in (None, b'\xff'):
                label = f'namespace-{name}-{"unset" if value is None else "invalid-utf8"}'
                results.append((label, normalise_failure(run(ours, value, wrap)), expected(value, guid)))
    return results


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--ours', required=True)
    args = p.parse_args()
    guid = machine_guid()
    cases, ours, ref = [], [], []
    for value in VALUES:
        cases.append(('unset' if value is None else f'QEV_ZERUZ_ID={value!r}', value or b''))
        ours.append(normalise_failure(run(args.ours, value)).replace('\n', ' | '))
        ref.append(expected(value, guid).replace('\n', ' | '))
    extra = namespace_cases(args.ours)
    if extra is None:
        print('agent_identity: no private mount namespace here; the machine-id file cases are not run')
    else:
        for label, o, r in extra:
            cases.append((label, b''))
            ours.append(o.replace('\n', ' | '))
            ref.append(r.replace('\n', ' | '))
    ok = diffcommon.report('agent_identity differential', cases, ours, ref)
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
