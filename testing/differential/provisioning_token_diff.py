#!/usr/bin/python3
"""Differential test of the provisioning-token decryption against the fernet crate and serde_json.

Tokens are made here with python3-cryptography (for chosen keys, payloads and timestamps) and
broken in the ways a typed or copied token breaks; each is decrypted by our provisioning_token
driver and by the Rust reference provisioning_token_ref with the same production and staging keys.
Both the verdict on stdout and the TRACE lines on stderr must agree.

Usage: provisioning_token_diff.py --ours BIN --reference BIN
Exit status: 0 when every case agrees, 1 otherwise, 77 when the reference is missing.
"""

import argparse
import base64
import os
import sys
import time

from cryptography.fernet import Fernet

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import diffcommon  # noqa: E402

GOOD = (b'{"customer_uid":"c-1","provision_token":"reg-credential","sensor_gateway_url":"https://gw.test",'
        b'"dashgroup_uid":"d","hierarchy_node_uid":null}')
PAYLOADS = [
    GOOD,
    b'{"customer_uid":"c","provision_token":"p","sensor_gateway_url":"u"}',
    b'{"customer_uid":"c","provision_token":"p","sensor_gateway_url":"u","version":3,"x":[{"y":null}]}',
    b'{"provision_token":"p","sensor_gateway_url":"u"}',
    b'{"customer_uid":"c","sensor_gateway_url":"u"}',
    b'{"customer_uid":"c","provision_token":"p"}',
    b'{"customer_uid":"c","customer_uid":"c","provision_token":"p","sensor_gateway_url":"u"}',
    b'{"customer_uid":null,"provision_token":"p","sensor_gateway_url":"u"}',
    b'{"customer_uid":"c","provision_token":"p","sensor_gateway_url":"u","dashgroup_uid":1}',
    GOOD + b'\n', GOOD + b' \t\r\n', GOOD + b'x', GOOD + b'\n}', b'\n ' + GOOD,
    b'["c","p","u",null,null]', b'["c","p","u","d","h"]', b'["c","p","u",null]', b'["c","p","u",null,null,1]',
    b'', b'null', b'"c"', b'{}', b'[]', b'not json', b'{"customer_uid":"c\\u00e9\\n\\"","provision_token":"p",'
    b'"sensor_gateway_url":"\xc3\xa9\xe6\x97\xa5"}', b'{"customer_uid":"\xff","provision_token":"p","sensor_gateway_url":"u"}',
    b'\xef\xbb\xbf' + GOOD,
]


def key_text(raw):
    return base64.urlsafe_b64encode(raw).decode()


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--ours', required=True)
    p.add_argument('--reference', required=True)
    args = p.parse_args()
    diffcommon.require_reference(args.reference)

    prod_raw, stag_raw, other_raw = os.urandom(32), os.urandom(32), os.urandom(32)
    prod, stag, other = key_text(prod_raw), key_text(stag_raw), key_text(other_raw)
    f_prod, f_stag, f_other = Fernet(prod), Fernet(stag), Fernet(other)
    now = int(time.time())
    cases = []  # (name, production key, staging key, token text)
    for i, payload in enumerate(PAYLOADS):
        cases.append((f'payload-{i}-production', prod, stag, f_prod.encrypt_at_time(payload, now).decode()))
        cases.append((f'payload-{i}-staging', prod, stag, f_stag.encrypt_at_time(payload, now).decode()))
    good = f_prod.encrypt_at_time(GOOD, now).decode()
    for when, label in ((0, 'epoch'), (now - 5 * 365 * 86400, 'years-old'), (now + 30, 'future-30s'),
                        (now + 3600, 'future-1h'), (2**63 - 1, 'far-future'), (2**64 - 1, 'max-timestamp')):
        cases.append((f'time-{label}', prod, stag, f_prod.encrypt_at_time(GOOD, when).decode()))
        cases.append((f'time-{label}-staging', prod, stag, f_stag.encrypt_at_time(GOOD, when).decode()))
    cases.append(('other-key', prod, stag, f_other.encrypt_at_time(GOOD, now).decode()))
    raw = base64.urlsafe_b64decode(good)
    tokens = {
        'empty': '', 'garbage': 'not a token', 'truncated': good[:-4], 'half': good[:len(good) // 2],
        'unpadded': good.rstrip('='), 'extra-padding': good + '==', 'newline-inside': good[:20] + '\n' + good[20:],
        'blank-before': ' ' + good, 'blank-after': good + ' ', 'crlf': good + '\r\n', 'two-newlines': good + '\n\n',
        'standard-alphabet': good.replace('-', '+').replace('_', '/'),
        'flipped-char': good[:30] + ('A' if good[30] != 'A' else 'B') + good[31:],
        'version-81': base64.urlsafe_b64encode(b'\x81' + raw[1:]).decode(),
        'bad-hmac': base64.urlsafe_b64encode(raw[:-1] + bytes([raw[-1] ^ 1])).decode(),
        'bad-ciphertext-length': base64.urlsafe_b64encode(raw[:25] + raw[26:]).decode(),
        'header-only': base64.urlsafe_b64encode(raw[:9]).decode(), 'short': base64.urlsafe_b64encode(raw[:40]).decode(),
        'no-ciphertext': base64.urlsafe_b64encode(raw[:25] + raw[-32:]).decode(),
        'lower-cased': good.lower(), 'non-ascii': good[:10] + 'é' + good[11:],
    }
    for label, tok in tokens.items():
        cases.append((f'token-{label}', prod, stag, tok))
    stag_token = f_stag.encrypt_at_time(GOOD, now).decode()
    keys = {
        'unpadded': prod.rstrip('='), 'extra-padding': prod + '==', 'only-padding': '====', 'empty': '',
        'short': key_text(prod_raw[:31]), 'long': key_text(prod_raw + b'\0'), 'standard-alphabet': key_text(b'\xfb' * 32).replace('-', '+').replace('_', '/'),
        'blank': ' ' + prod, 'newline': prod + '\n', 'inner-padding': prod[:20] + '=' + prod[21:],
        'not-base64': '!' * 44, 'lower-bits': prod[:42] + ('B' if prod[42] == 'A' else 'A') + '=',
    }
    for label, key in keys.items():
        cases.append((f'production-key-{label}', key, stag, good))
        cases.append((f'production-key-{label}-staging-token', key, stag, stag_token))
        cases.append((f'both-keys-{label}', key, key, good))
        if label in ('unpadded', 'extra-padding', 'lower-bits'):
            cases.append((f'staging-key-{label}', prod, key_text(stag_raw).rstrip('=') if label == 'unpadded'
                          else (stag + '==' if label == 'extra-padding' else stag[:42] + ('B' if stag[42] == 'A' else 'A') + '='),
                          stag_token))

    names, ours, ref = [], [], []
    for name, pk, sk, tok in cases:
        data = tok.encode() + b'\n'
        o = diffcommon.run_full([args.ours, pk, sk], data)
        r = diffcommon.run_full([args.reference, pk, sk], data)
        names.append((name, tok[:60]))
        ours.append(o)
        ref.append(r)
    ok = diffcommon.report('provisioning_token differential', names, ours, ref, limit=40)
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
