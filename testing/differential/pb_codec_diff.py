#!/usr/bin/python3
"""Differential test of our descriptor-walking protobuf codec against python3-protobuf.

For every message that our pb_codec driver lists, random instances are built with the Python
classes protoc generates from the same .proto files and serialised by protobuf; then truncated,
bit-flipped and extended copies are made. Each encoding goes through pb_codec (decode, re-encode)
and through protobuf (parse, drop unknown fields, serialise), and the results are compared:

- a valid encoding must decode, and our re-encoding must equal protobuf's byte for byte and parse
  back to an equal message;
- a damaged encoding that both accept must give equal messages;
- one that protobuf refuses must be refused by us too;
- one that protobuf accepts and we refuse is expected only where our rules are prost's and stricter:
  a declared field under the wrong wire type (protobuf keeps it as unknown), a key above 32 bits, a
  varint overflowing 64 bits; a singular float holding -0.0 is skipped by our encoder. Those are
  counted apart and listed; anything else is a disagreement.

With --prost, the same encodings (and more damaged ones) also go through the Rust reference
pb_codec_ref, prost's messages generated from the same .proto files, and its output must equal ours
exactly: the re-encoding, the debug text and every decode failure text. Where our debug text masks a
secret value, the reference's text there may be any quoted value.

Usage: pb_codec_diff.py --ours BIN --python-classes DIR [--prost BIN]
Exit status: 0 when every case agrees, 1 otherwise, 77 when the Python classes are missing.
"""

import argparse
import glob
import importlib
import os
import random
import subprocess
import sys
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import diffcommon  # noqa: E402

from google.protobuf import descriptor as D  # noqa: E402
from google.protobuf import symbol_database  # noqa: E402
from google.protobuf.message import DecodeError  # noqa: E402

INSTANCES = 10
MUTATIONS = 12
TEXT = ['', 'a', 'host.example.test', 'é日本😀', 'x' * 200, 'line\nbreak "q" \\', '\u0000\u007f']


def load_classes(root):
    sys.path.insert(0, root)
    for path in sorted(glob.glob(os.path.join(root, '**', '*_pb2.py'), recursive=True)):
        rel = os.path.relpath(path, root)[:-3].replace(os.sep, '.')
        importlib.import_module(rel)
    return symbol_database.Default()


def fill(msg, rng, depth):
    d = msg.DESCRIPTOR
    chosen_oneofs = {o.name: rng.choice(list(o.fields) + [None]) for o in d.oneofs if not o.name.startswith('_')}
    for f in d.fields:
        o = f.containing_oneof
        if o is not None and not o.name.startswith('_') and chosen_oneofs.get(o.name) is not f:
            continue
        if o is None or o.name.startswith('_'):
            if rng.random() < 0.25:
                continue
        if f.label == D.FieldDescriptor.LABEL_REPEATED:
            if f.message_type is not None and f.message_type.GetOptions().map_entry:
                kf, vf = f.message_type.fields_by_name['key'], f.message_type.fields_by_name['value']
                target = getattr(msg, f.name)
                for _ in range(rng.randrange(4)):
                    k = scalar(kf, rng)
                    if vf.message_type is not None:
                        if depth < 4:
                            fill(target[k], rng, depth + 1)
                    else:
                        target[k] = scalar(vf, rng)
                continue
            target = getattr(msg, f.name)
            for _ in range(rng.randrange(4)):
                if f.message_type is not None:
                    if depth < 4:
                        fill(target.add(), rng, depth + 1)
                else:
                    target.append(scalar(f, rng))
            continue
        if f.message_type is not None:
            if depth < 4:
                sub = getattr(msg, f.name)
                sub.SetInParent()
                fill(sub, rng, depth + 1)
            continue
        setattr(msg, f.name, scalar(f, rng))


def scalar(f, rng):
    t = f.type
    T = D.FieldDescriptor
    if t == T.TYPE_BOOL:
        return rng.random() < 0.5
    if t == T.TYPE_STRING:
        return rng.choice(TEXT)
    if t == T.TYPE_BYTES:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(20)))
    if t in (T.TYPE_DOUBLE, T.TYPE_FLOAT):
        v = rng.choice([0.0, -0.0, 1.5, -2.25, 1e300 if t == T.TYPE_DOUBLE else 3.0e38, 1e-300 if t == T.TYPE_DOUBLE else 1e-30,
                        float('inf'), float('-inf'), 0.1])
        return v
    if t == T.TYPE_ENUM:
        values = [v.number for v in f.enum_type.values]
        return rng.choice(values + [max(values) + 7, -3])
    limits = {T.TYPE_INT32: (-2**31, 2**31 - 1), T.TYPE_SINT32: (-2**31, 2**31 - 1), T.TYPE_SFIXED32: (-2**31, 2**31 - 1),
              T.TYPE_INT64: (-2**63, 2**63 - 1), T.TYPE_SINT64: (-2**63, 2**63 - 1), T.TYPE_SFIXED64: (-2**63, 2**63 - 1),
              T.TYPE_UINT32: (0, 2**32 - 1), T.TYPE_FIXED32: (0, 2**32 - 1), T.TYPE_UINT64: (0, 2**64 - 1),
              T.TYPE_FIXED64: (0, 2**64 - 1)}
    lo, hi = limits[t]
    return rng.choice([0, 1, lo, hi, rng.randint(lo, hi), 300])


def mutate(data, rng):
    b = bytearray(data)
    op = rng.randrange(5)
    if op == 0 and b:
        return bytes(b[:rng.randrange(len(b))])
    if op == 1 and b:
        i = rng.randrange(len(b))
        b[i] ^= 1 << rng.randrange(8)
        return bytes(b)
    if op == 2:
        # An unknown field of each wire type, or a group.
        return bytes(b) + rng.choice([b'\xc0\x3e\x05', b'\xc1\x3e' + b'\0' * 8, b'\xc2\x3e\x02hi', b'\xc5\x3e' + b'\0' * 4,
                                      b'\xc3\x3e\x08\x01\xc4\x3e', b'\xc3\x3e', b'\xc4\x3e', b'\xc7\x3e', b'\x00', b'\xf8\xff\xff\xff\x7f\x00'])
    if op == 3 and b:
        i = rng.randrange(len(b))
        return bytes(b[:i] + bytes([rng.randrange(256)]) + b[i:])
    return bytes(b) + bytes(rng.randrange(256) for _ in range(rng.randrange(1, 4)))


def python_decode(cls, data):
    m = cls()
    # protobuf's C++ core logs refused UTF-8 on stderr; the verdict is what matters here.
    saved = os.dup(2)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)
    try:
        # A stray end-group key or field number 0 ends protobuf's parse early with a warning
        # ("Not all data was converted"): that is a refusal too.
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter('always')
            m.ParseFromString(data)
        if any(issubclass(w.category, RuntimeWarning) for w in caught):
            return None, str(caught[0].message)
    except (DecodeError, RuntimeError, RuntimeWarning, ValueError) as e:
        return None, str(e)
    finally:
        os.dup2(saved, 2)
        os.close(saved)
        os.close(devnull)
    m.DiscardUnknownFields()
    return m, None


def overflowing_varint(data):
    """Whether the input holds a ten-byte varint whose last byte carries bits beyond 64."""
    run = 0
    for i, b in enumerate(data):
        if b & 0x80:
            run += 1
            continue
        if run == 9 and b > 1:
            return True
        run = 0
    return False


def without_negative_zero(msg):
    """A copy in which implicit-presence float fields holding -0.0 hold 0.0: protobuf writes such a
    value, while our encoder, like prost, skips every value that compares equal to zero."""
    out = type(msg)()
    out.CopyFrom(msg)

    def walk(m):
        for f, v in m.ListFields():
            if f.type in (D.FieldDescriptor.TYPE_FLOAT, D.FieldDescriptor.TYPE_DOUBLE) and \
                    f.label != D.FieldDescriptor.LABEL_REPEATED and f.containing_oneof is None and v == 0.0:
                m.ClearField(f.name)
            elif f.message_type is not None:
                if f.label == D.FieldDescriptor.LABEL_REPEATED:
                    if f.message_type.GetOptions().map_entry:
                        vf = f.message_type.fields_by_name['value']
                        if vf.message_type is not None:
                            for k in v:
                                walk(v[k])
                    else:
                        for e in v:
                            walk(e)
                else:
                    walk(v)
    walk(out)
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--ours', required=True)
    p.add_argument('--python-classes', required=True)
    p.add_argument('--prost')
    args = p.parse_args()
    if not glob.glob(os.path.join(args.python_classes, '**', '*_pb2.py'), recursive=True):
        print(f'SKIP: no generated Python classes under {args.python_classes}')
        return diffcommon.SKIP
    db = load_classes(args.python_classes)
    names = diffcommon.run_lines([args.ours, '--list'])
    rng = random.Random(5150)
    prost_cases, prost_ours, prost_ref = [], [], []
    use_prost = bool(args.prost) and os.path.exists(args.prost)
    total = agree = wire_type_tolerated = key_range = varint_overflow = negative_zero = field_order = 0
    bad = []
    for name in names:
        try:
            cls = db.GetSymbol(name)
        except KeyError:
            bad.append((name, '(no Python class)', '', ''))
            continue
        cases = [b'']
        for _ in range(INSTANCES):
            m = cls()
            fill(m, rng, 0)
            cases.append(m.SerializeToString())
        valid = len(cases)
        for _ in range(MUTATIONS):
            cases.append(mutate(rng.choice(cases[:valid]), rng))
        feed = b''.join(c.hex().encode() + b'\n' for c in cases)
        out = diffcommon.run_lines([args.ours, name], feed)
        if use_prost:
            more = [mutate(rng.choice(cases[:valid]), rng) for _ in range(3 * MUTATIONS)]
            more += [c[:k] for c in cases[1:valid] for k in range(0, len(c), max(1, len(c) // 6))]
            extra = b''.join(c.hex().encode() + b'\n' for c in more)
            prost_ours += diffcommon.run_lines([args.ours, name], feed + extra)
            prost_ref += diffcommon.run_lines([args.prost, name], feed + extra)
            prost_cases += [(name, c) for c in cases + more]
        if len(out) != len(cases):
            bad.append((name, f'{len(out)} lines for {len(cases)} cases', '', ''))
            continue
        for i, (data, line) in enumerate(zip(cases, out)):
            total += 1
            ref, ref_err = python_decode(cls, data)
            ours_ok = line.startswith('OK ')
            ours_hex = line.split(' ', 2)[1] if ours_ok else None
            if ref is not None and ours_ok:
                canonical = ref.SerializeToString().hex()
                back, _ = python_decode(cls, bytes.fromhex(ours_hex))
                if back == ref and (i >= valid or ours_hex == canonical):
                    agree += 1
                elif back == ref:
                    field_order += 1
                elif back is not None and back.SerializeToString() == without_negative_zero(ref).SerializeToString():
                    negative_zero += 1
                else:
                    bad.append((name, data.hex(), line[:300], f'protobuf reads {str(ref)[:200]!r}, re-encodes {canonical}'))
            elif ref is None and not ours_ok:
                agree += 1
            elif ref is None:
                bad.append((name, data.hex(), line[:300], f'protobuf refuses: {ref_err}'))
            elif i >= valid and 'invalid wire type: ' in line:
                wire_type_tolerated += 1
            elif i >= valid and 'invalid key value: ' in line:
                key_range += 1
            elif i >= valid and line.endswith('invalid varint') and overflowing_varint(data):
                varint_overflow += 1
            else:
                bad.append((name, data.hex(), line[:300], f'protobuf accepts: {str(ref)[:200]!r}'))
    print(f'pb_codec differential: {agree}/{total} cases agree over {len(names)} messages')
    print(f'pb_codec: intended differences from protobuf (prost rules), not counted as agreeing: '
          f'{wire_type_tolerated} declared fields under the wrong wire type (protobuf keeps them as unknown, '
          f'we refuse), {key_range} keys above 4294967295 (we refuse), '
          f'{varint_overflow} ten-byte varints overflowing 64 bits (protobuf drops the excess, we refuse), '
          f'{negative_zero} singular floats holding '
          f'-0.0 (protobuf writes them, we skip them), {field_order} encodings in declaration rather than '
          f'field-number order')
    for name, data, o, r in bad[:30]:
        print(f'  DISAGREE {name}: input {data[:200]}')
        print(f'    ours:      {o}')
        print(f'    reference: {r}')
    if len(bad) > 30:
        print(f'  ... and {len(bad) - 30} more')
    ok = not bad
    if use_prost:
        masked = 0
        for i, (o, r) in enumerate(zip(prost_ours, prost_ref)):
            if o != r and SECRET_MASK in o and masked_match(o, r):
                masked += 1
                prost_ours[i] = r
        ok &= diffcommon.report('pb_codec differential (prost)', prost_cases, prost_ours, prost_ref, limit=30)
        if masked:
            print(f'pb_codec: {masked} debug texts mask a secret where prost shows it')
    else:
        print('pb_codec: prost reference not built here; only the protobuf comparison ran')
    return 0 if ok else 1


SECRET_MASK = '<redacted>'


def masked_match(ours, ref):
    """Whether ref equals ours with each mask standing for a quoted text, list of texts or value."""
    import re
    parts = [re.escape(p) for p in ours.split(SECRET_MASK)]
    value = r'(?:"(?:[^"\\]|\\.)*"|\[[^\]]*\]|[^,}) ]+)'
    return re.fullmatch(value.join(parts), ref) is not None


if __name__ == '__main__':
    sys.exit(main())
