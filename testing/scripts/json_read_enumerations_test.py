#!/usr/bin/python3
"""json_read on the enumerations: listed, a valid document prints OK and the variant's name, an
invalid one ERR and the reader's error text.

Usage: json_read_enumerations_test.py JSON_READ
Exit status: 0 when every case holds, 1 otherwise, 77 when the configuration records are not built.
"""

import subprocess
import sys

CASES = [
    ('ServiceCategory', b'"EXTERNAL"', 'OK\nExternal'),
    ('ServiceCategory', b' {"INTERNAL": null}\n', 'OK\nInternal'),
    ('ServiceCategory', b'"internal"',
     'ERR\nunknown variant `internal`, expected `INTERNAL` or `EXTERNAL` at line 1 column 10'),
    ('ServiceCategory', b'1', 'ERR\nexpected value at line 1 column 1'),
    ('DeviceConfigWifiBand', b'"2.4"', 'OK\nTwo'),
    ('DeviceConfigWifiBand', b'"6"', 'OK\nSix'),
    ('DeviceConfigWifiBand', b'"2.5"', 'ERR\nunknown variant `2.5`, expected one of `2.4`, `5`, `6` at line 1 column 5'),
    ('DeviceConfigWifiBand', b'5', 'ERR\nexpected value at line 1 column 1'),
    ('Restriction', b'{"restriction_type":"RUN_ONLY_ADMIN_TASKS"}', 'OK\nRunOnlyAdminTasks'),
    ('Restriction', b'"RUN_ONLY_ADMIN_TASKS"',
     'ERR\ninvalid type: string "RUN_ONLY_ADMIN_TASKS", expected internally tagged enum Restriction at line 1 column 22'),
]


def main():
    driver = sys.argv[1]
    listed = subprocess.run([driver, '--list'], stdout=subprocess.PIPE, check=True, timeout=60).stdout.decode().split()
    if 'ServiceConfig' not in listed:
        print('json_read: the configuration records are not built here')
        return 77
    failures = [f'--list lacks {n}' for n in ('ServiceCategory', 'DeviceConfigWifiBand', 'Restriction') if n not in listed]
    for record, doc, want in CASES:
        r = subprocess.run([driver, record], input=doc, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        got = r.stdout.decode(errors='replace').rstrip('\n')
        if r.returncode != 0 or got != want:
            failures.append(f'{record} {doc!r}: exit {r.returncode}, printed {got!r}, wanted {want!r}')
    print(f'json_read enumerations: {len(CASES)} cases, {len(failures)} failures')
    for f in failures:
        print('  ' + f)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
