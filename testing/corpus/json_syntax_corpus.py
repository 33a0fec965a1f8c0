#!/usr/bin/python3
"""Writes a corpus of JSON documents, valid and malformed, one document per file.

Usage: json_syntax_corpus.py OUTDIR

Each file is named NNNN-<family>.json. The corpus is deterministic (seeded), so two runs write the
same files. It exercises what a strict reader must get exactly right: truncations at every byte,
escapes, surrogates, numbers at the edges of their ranges, nesting at the limit, trailing commas and
characters, whitespace, control characters and invalid UTF-8, with errors on later lines too.
"""

import os
import random
import sys

RECORD_LIKE = [
    b'{"customer_name":"Acme","customer_uid":"9c1b1f60-3b3e-4a8e-9a55-0e5f0c1d2e3f",'
    b'"uid":"0f8fad5b-d9cb-469f-a165-70867728950e","sensor_gateway_url":"https://gw.example.test"}',
    b'{"type":"Http","content":{"url":"https://a.test/x?y=1","timeout":{"secs":5,"nanos":0},'
    b'"list":[1,-2,3.5,1e3,true,false,null],"nested":{"a":{"b":[[],{}]}}}}',
    b'[\n  {"k": "v\\n\\t\\u00e9\\ud83d\\ude00"},\n  [1, 2, 3],\n  "tail"\n]\n',
    b'{"secs": 18446744073709551615, "nanos": 4294967295, "neg": -9223372036854775808}',
]


def valid_documents():
    docs = [
        b'null', b'true', b'false', b'0', b'-0', b'1', b'-1', b'0.0', b'-0.0', b'1.5', b'1e5', b'1E5',
        b'1e+5', b'1e-5', b'1.25e-300', b'123456789', b'4294967295', b'4294967296',
        b'9223372036854775807', b'9223372036854775808', b'-9223372036854775808',
        b'-9223372036854775809', b'18446744073709551615', b'18446744073709551616',
        b'123456789012345678901234567890', b'0.1', b'1e308', b'1.7976931348623157e308', b'5e-324',
        b'1e-400', b'2.2250738585072014e-308', b'0e0', b'0E-0', b'-0e+0',
        b'1000000000000000000000000000000000000000000000000000000000000000000000000.5',
        b'0.' + b'0' * 400 + b'1', b'1' + b'0' * 300, b'""', b'"a"', b'"\\"\\\\\\/\\b\\f\\n\\r\\t"',
        b'"\\u0000"', b'"\\u001f"', b'"\\u007f"', b'"\\u00e9"', b'"\\uFFFF"', b'"\\uffff"',
        b'"\\ud83d\\ude00"', b'"\\uD83D\\uDE00"', b'"\\udbff\\udfff"', b'"\\ud800\\udc00"',
        '"é日本語😀"'.encode(), b'"\x7f"', b'[]', b'{}', b'[ ]', b'{ }', b'[1,2,3]',
        b'{"a":1,"b":[true,false,null],"c":{"d":"e"}}', b'{"a":1,"a":2}', b'{"":""}',
        b' \t\r\n1 \t\r\n', b'\n\n\n[\n1\n]\n', b'[[[[[[[[[[]]]]]]]]]]', b'{"\\u0041":1}',
        b'{"a\\nb":"c"}',
    ]
    return docs + RECORD_LIKE


def invalid_documents():
    docs = [
        # empty and whitespace only
        b'', b' ', b'\n', b'\t\r\n ', b'\n\n   ',
        # literals
        b'tru', b'tRue', b'True', b'nul', b'nulll', b'falsy', b'fals', b'n', b't', b'f', b'nan',
        b'NaN', b'Infinity', b'-Infinity', b'undefined', b'truex', b'null1',
        # numbers
        b'01', b'00', b'-01', b'-', b'-a', b'--1', b'+1', b'1.', b'1.e5', b'.5', b'1e', b'1e+',
        b'1e-', b'1E', b'0x10', b'1.5.5', b'1e5e5', b'1.5e', b'-.5', b'- 1', b'1_000', b'1e400',
        b'-1e400', b'1e309', b'[1e400]', b'{"a":1e400}', b'1' + b'0' * 400,
        b'0.' + b'0' * 400 + b'1e800', b'[01]', b'[1.]', b'[-]', b'{"a":-}', b'2.', b'[2.]',
        # strings and escapes
        b'"', b'"abc', b'"\\', b'"\\"', b'"\\x41"', b'"\\a"', b"\"\\'\"", b'"\\u"', b'"\\u1"',
        b'"\\u12"', b'"\\u123"', b'"\\u12G4"', b'"\\uZZZZ"', b'"\\U0041"', b'"\\0"', b'"\\ "',
        b'"\\u00"', b'"\\u00e9', b'\'single\'', b'"tab\there"', b'"nl\nhere"', b'"cr\rhere"',
        # surrogates
        b'"\\ud800"', b'"\\udbff"', b'"\\udc00"', b'"\\udfff"', b'"\\ud800x"', b'"\\ud800\\n"',
        b'"\\ud800\\u0041"', b'"\\ud800\\ud800"', b'"\\ud800\\"', b'"\\ud800\\u"', b'"\\ud800\\u12"',
        b'"\\ud800\\udc0"', b'"\\ud800\\', b'"\\ud800', b'"\\udc00\\ud800"', b'["\\ud800"]',
        b'{"\\ud800":1}', b'"\\ud800\\uzzzz"', b'"\\ud800\\x"',
        # structure
        b'[', b']', b'{', b'}', b'[1', b'[1,', b'[1,]', b'[,1]', b'[1,,2]', b'[1 2]', b'[1:2]',
        b'{"a"', b'{"a":', b'{"a":1', b'{"a":1,', b'{"a":1,}', b'{"a" 1}', b'{"a"::1}', b'{a:1}',
        b'{1:1}', b'{null:1}', b'{"a":1 "b":2}', b'{"a":1;"b":2}', b'{,}', b'{"a",1}', b'[}',
        b'{]', b'{"a":]', b'[{]', b'{"a":[}', b'{"a":{"b":1}', b'{"a":[1,2}',
        b'{"a":1,"b"}', b'{"a":1,,"b":2}', b'[1,]\n', b'{"a":1,}\n',
        # trailing characters
        b'1 2', b'{} x', b'[]]', b'{}}', b'[][]', b'"a""b"', b'null null', b'1,', b'1 ,', b'{},',
        b'true false', b'[]\n\nx', b'0 0', b'1x', b'-0x', b'{}\x00', b'[]/', b'[] //c', b'[]#',
        # whitespace that JSON does not allow
        b'\x0c1', b'1\x0c', b'\x0b1', b'[\x0c]', '\u00a01'.encode(), '1\u00a0'.encode(),
        b'\xef\xbb\xbf1', b'\xef\xbb\xbf{}', '[\u20281]'.encode(),
        # control characters outside and inside strings
        b'\x00', b'\x01', b'[\x00]', b'{"a":\x1f1}', b'\x7f', b'"\x00"', b'"\x01"', b'"\x1f"',
        b'"a\x00b"', b'{"a\x01":1}', b'["\x1f"]',
        # invalid UTF-8 in strings
        b'"\x80"', b'"\xbf"', b'"\xc0\x80"', b'"\xc1\xbf"', b'"\xc2"', b'"\xe0\x80\x80"',
        b'"\xe2\x82"', b'"\xed\xa0\x80"', b'"\xed\xbf\xbf"', b'"\xf0\x82\x82\xac"', b'"\xf4\x90\x80\x80"',
        b'"\xf5\x80\x80\x80"', b'"\xff"', b'"\xfe"', b'"a\xffb"', b'{"\xff":1}', b'["\xc3"]',
        b'"\xc3', b'["ok","\xe2\x82"]', b'"\xf0\x9f\x98"',
        # invalid UTF-8 outside strings
        b'\xff', b'\x80', b'[\xff]', b'{"a":\xc3\xa9}', '[é]'.encode(), '{é:1}'.encode(),
        # errors on later lines and columns
        b'{\n  "a": 1,\n  "b": [1, 2,\n  ]\n}', b'[\n1,\n2,\n\n  x\n]', b'{\r\n"a":\r\ntru\r\n}',
        b'\n\n\n\n\n\n\n\n\n\n   [1,,]', b'{"a":\n"\\q"}', b'[\n  "\\ud800"\n]', b'[1,\n2\n\n',
        b'{"a":1}\n\n  {"b":2}', b'[\t1,\t\t2\t,\t]',
    ]
    return docs


def nesting_documents():
    docs = []
    for depth in (126, 127, 128, 129, 200):
        docs.append((f'nest-array-{depth}', b'[' * depth + b']' * depth))
        docs.append((f'nest-object-{depth}', b'{"a":' * (depth - 1) + b'{}' + b'}' * (depth - 1)))
        mixed = b''.join(b'[' if i % 2 == 0 else b'{"k":' for i in range(depth))
        closing = b''.join(b']' if i % 2 == 0 else b'}' for i in reversed(range(depth)))
        docs.append((f'nest-mixed-{depth}', mixed + closing))
        docs.append((f'nest-unclosed-{depth}', b'[' * depth))
        docs.append((f'nest-error-inside-{depth}', b'[' * depth + b'x' + b']' * depth))
        docs.append((f'nest-value-{depth}', b'[' * (depth - 1) + b'1' + b']' * (depth - 1)))
    return docs


def truncations():
    out = []
    for n, doc in enumerate(RECORD_LIKE):
        for cut in range(1, len(doc)):
            out.append((f'truncate-{n}', doc[:cut]))
    return out


def mutations(rng, count):
    """Single-byte edits of record-like documents: replace, insert or delete at a random spot."""
    alphabet = b'{}[]:,"\\ \n0123456789-+.eEtrufalsn\x00\x1f\x7f\xc3\xa9\xff/ux'
    out = []
    for i in range(count):
        doc = bytearray(rng.choice(RECORD_LIKE))
        for _ in range(rng.choice((1, 1, 1, 2, 3))):
            pos = rng.randrange(len(doc))
            op = rng.randrange(3)
            if op == 0:
                doc[pos] = rng.choice(alphabet)
            elif op == 1:
                doc.insert(pos, rng.choice(alphabet))
            elif len(doc) > 1:
                del doc[pos]
        out.append(('mutate', bytes(doc)))
    return out


def numbers(rng, count):
    """Numbers whose digits stress the decimal-to-binary conversion: long mantissas, exponents near
    the limits, halfway cases, and integers around the 64-bit edges; each inside an array so the
    decoded value is echoed back."""
    out = []
    edges = ['9007199254740993', '9007199254740992.5', '2.2250738585072011e-308', '2.2250738585072012e-308',
             '4.9406564584124654e-324', '2.4703282292062327e-324', '2.4703282292062328e-324', '1.7976931348623158e308',
             '1.7976931348623159e308', '0.1e1', '100e-2', '123456789012345678901234567890e-30', '1e23', '8.98846567431158e307',
             '0.30000000000000004', '7.038531e-26', '1.00000000000000011102230246251565404236316680908203125',
             '1.00000000000000011102230246251565404236316680908203124', '1.00000000000000011102230246251565404236316680908203126',
             '-0.0e-5', '1e-7', '1e16', '1e15', '123e-400', '1e-324', '-1e-324', '18446744073709551615.0', '-9223372036854775808.0',
             '0.000001', '1.5e+300', '2e-1000', '1' + '0' * 20 + 'e-20', '0.' + '0' * 30 + '123e30']
    for e in edges:
        out.append(('number-edge', ('[' + e + ']').encode()))
    for _ in range(count):
        digits = ''.join(rng.choice('0123456789') for _ in range(rng.randint(1, 25))).lstrip('0') or '0'
        point = rng.randint(0, len(digits))
        mantissa = digits[:point] + ('.' + digits[point:] if point < len(digits) else '')
        if mantissa.startswith('.'):
            mantissa = '0' + mantissa
        exp = rng.choice(['', f'e{rng.randint(-330, 310)}', f'E+{rng.randint(0, 30)}', f'e-{rng.randint(0, 30)}'])
        sign = rng.choice(['', '', '-'])
        out.append(('number-random', ('[' + sign + mantissa + exp + ']').encode()))
    return out


def main():
    if len(sys.argv) != 2:
        print('usage: json_syntax_corpus.py OUTDIR', file=sys.stderr)
        return 2
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    for name in os.listdir(outdir):
        if name.endswith('.json'):
            os.remove(os.path.join(outdir, name))
    rng = random.Random(20240611)
    cases = [('valid', d) for d in valid_documents()]
    cases += [('invalid', d) for d in invalid_documents()]
    cases += nesting_documents()
    cases += truncations()
    cases += mutations(rng, 400)
    cases += numbers(rng, 600)
    for i, (family, doc) in enumerate(cases):
        with open(os.path.join(outdir, f'{i:04d}-{family}.json'), 'wb') as f:
            f.write(doc)
    print(f'json_syntax_corpus: wrote {len(cases)} documents to {outdir}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
