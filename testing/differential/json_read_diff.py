#!/usr/bin/python3
"""Differential test of our record readers against serde-derived mirror records.

Writes the records corpus, runs each record's documents through our json_read driver and through
the Rust reference json_records_ref, and compares the two lines printed per document (OK and the
debug rendering, or ERR and the error text). Records that only one side knows yet are listed, not
compared.

The wording of a UUID text's fault is ours to choose, so for UUID parse errors only the prefix
"UUID parsing failed: " and the position must agree; differing wordings are counted and shown.

Errors about a secret do not show the value found: the provisioning token's record does not quote a
string's text where serde would, and a network secret or portal credential of the wrong kind shows as
`<redacted>`; those cases count as agreeing when the texts are otherwise equal, and are listed.

The reference's serde (1.0.152) reads the "type" of a Test object as an identifier; our records read
it as a plain enumeration, as later serde releases do ({"IcmpPing": null} accepted, a number, null or
array failing with "expected value"). Test cases named "tagvalue" are therefore shown, not compared.

Usage: json_read_diff.py --ours BIN --reference BIN --workdir DIR
Exit status: 0 when every compared case agrees, 1 otherwise, 77 when the reference is missing.
"""

import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import diffcommon  # noqa: E402

# Where a string's text would be quoted in an error about a secret, our readers name only its kind.
SECRET_RECORDS = {'ProvisionTokenPayload'}
QUOTED_STRING = re.compile(r'invalid type: string "(?:[^"\\]|\\.)*", expected')

# Where a secret field holds a value of the wrong kind, our readers mask the value they found.
FOUND_VALUE = re.compile(r'(invalid type: [a-z ]+ )`[^`]*`')

UUID_FAULT = re.compile(r'^(UUID parsing failed: )(.*)( at line \d+ column \d+)$')


def pairs(lines):
    return ['\t'.join(lines[i:i + 2]) for i in range(0, len(lines), 2)]


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--ours', required=True)
    p.add_argument('--reference', required=True)
    p.add_argument('--workdir', required=True)
    args = p.parse_args()
    diffcommon.require_reference(args.reference)
    corpus = os.path.join(args.workdir, 'json-records-corpus')
    subprocess.run([sys.executable, os.path.join(HERE, '..', 'corpus', 'json_records_corpus.py'), corpus],
                   check=True, stdout=subprocess.DEVNULL)
    ours_records = diffcommon.run_lines([args.ours, '--list'])
    ref_records = diffcommon.run_lines([args.reference, '--list'])
    compared = [r for r in ref_records if r in ours_records and os.path.isdir(os.path.join(corpus, r))]
    only_ref = [r for r in ref_records if r not in ours_records]
    only_ours = [r for r in ours_records if r not in ref_records]
    all_cases, all_ours, all_ref, wording, masked, tagvalue = [], [], [], [], [], []
    for record in compared:
        d = os.path.join(corpus, record)
        files = sorted(os.path.join(d, f) for f in os.listdir(d))
        ours = pairs(diffcommon.run_lines([args.ours, record] + files))
        ref = pairs(diffcommon.run_lines([args.reference, record] + files))
        for f, o, r in zip(files, ours, ref):
            if record == 'Test' and '-tagvalue-' in os.path.basename(f):
                tagvalue.append((os.path.basename(f), open(f, 'rb').read(), o, r))
                continue
            mo, mr = UUID_FAULT.match(o.removeprefix('ERR\t')), UUID_FAULT.match(r.removeprefix('ERR\t'))
            if o != r and o.startswith('ERR\t') and r.startswith('ERR\t') and mo and mr and mo[3] == mr[3]:
                wording.append((f'{record}/{os.path.basename(f)}', mo[2], mr[2]))
                o = r
            if o != r and '`<redacted>`' in o and FOUND_VALUE.sub(r'\1`<redacted>`', r) == o:
                masked.append(f'{record}/{os.path.basename(f)}')
                o = r
            if record in SECRET_RECORDS and o != r and QUOTED_STRING.sub('invalid type: string, expected', r) == o:
                masked.append(f'{record}/{os.path.basename(f)}')
                o = r
            all_ours.append(o)
            all_ref.append(r)
        all_cases += [(f'{record}/{os.path.basename(f)}', open(f, 'rb').read()) for f in files
                      if not (record == 'Test' and '-tagvalue-' in os.path.basename(f))]
        if len(ours) != len(files) or len(ref) != len(files):  # checked before the comparison above
            pass
        if len(ours) != len(files) or len(ref) != len(files):
            print(f'{record}: output counts differ ({len(files)} files, ours {len(ours)}, reference {len(ref)})')
            return 1
    print(f'json_read: comparing {len(compared)} records: {", ".join(compared)}')
    if only_ref:
        print(f'json_read: not built here yet, not compared: {", ".join(only_ref)}')
    if only_ours:
        print(f'json_read: no reference mirror, not compared: {", ".join(only_ours)}')
    ok = diffcommon.report('json_read differential', all_cases, all_ours, all_ref, limit=40)
    if tagvalue:
        print(f'json_read: {len(tagvalue)} Test cases with a tag that is no string, not compared (see above):')
        for name, data, o, r in tagvalue:
            print(f'  {name}: {data.decode(errors="replace")}: ours {o!r}, serde 1.0.152 {r!r}')
    if masked:
        print(f'json_read: {len(masked)} errors about a secret withhold the value found (the reference shows it), '
              f'e.g. {", ".join(masked[:3])}')
    if wording:
        print(f'json_read: {len(wording)} UUID fault texts worded differently (position and prefix agree), e.g.:')
        seen = set()
        for name, o, r in wording:
            if (o, r) in seen:
                continue
            seen.add((o, r))
            print(f'  {name}: ours "{o}" / reference "{r}"')
            if len(seen) >= 8:
                break
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
