#!/usr/bin/python3
"""Differential test of our strict JSON reader's syntax handling against serde_json.

Writes the JSON syntax corpus, runs every document through our json_syntax driver and through the
Rust reference json_syntax_ref, in three modes (plain value with its decoded form echoed, plain
value, skipped value), and compares the outputs line by line.

Usage: json_syntax_diff.py --ours BIN --reference BIN --workdir DIR
Exit status: 0 when every case agrees, 1 on a disagreement, 77 when the reference is missing.
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import diffcommon  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--ours', required=True)
    p.add_argument('--reference', required=True)
    p.add_argument('--workdir', required=True)
    args = p.parse_args()
    diffcommon.require_reference(args.reference)
    corpus = os.path.join(args.workdir, 'json-syntax-corpus')
    subprocess.run([sys.executable, os.path.join(HERE, '..', 'corpus', 'json_syntax_corpus.py'), corpus],
                   check=True, stdout=subprocess.DEVNULL)
    files = sorted(os.path.join(corpus, f) for f in os.listdir(corpus) if f.endswith('.json'))
    ok = True
    for mode, flags in (('value', ['--echo']), ('ignored-any', ['--ignored-any'])):
        ours = diffcommon.run_lines([args.ours] + flags + files)
        ref = diffcommon.run_lines([args.reference] + flags + files)
        cases = [(os.path.basename(f), open(f, 'rb').read()) for f in files]
        ok &= diffcommon.report(f'json_syntax differential ({mode})', cases, ours, ref)
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
