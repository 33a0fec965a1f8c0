"""Independent reader of the encrypted log files: prints each entry's line, hex-encoded, one a line.

usage: log_file_reader.py KEY_HEX FILE...
Counter mode is built here from single AES blocks: the counter block starts as the IV and its last
eight bytes count up as a big-endian number that wraps within them.
"""
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def keystream_xor(key, iv, data):
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    high, low = iv[:8], int.from_bytes(iv[8:], "big")
    out = bytearray()
    for block in range(0, len(data), 16):
        counter = high + ((low + block // 16) % (1 << 64)).to_bytes(8, "big")
        stream = enc.update(counter)
        chunk = data[block:block + 16]
        out += bytes(a ^ b for a, b in zip(chunk, stream))
    return bytes(out)


def main():
    key = bytes.fromhex(sys.argv[1])
    for path in sys.argv[2:]:
        data = open(path, "rb").read()
        at = 0
        while len(data) - at >= 4:
            (length,) = struct.unpack_from("<I", data, at)
            if len(data) - at - 4 < length:
                break
            iv = data[at + 4:at + 20]
            print(keystream_xor(key, iv, data[at + 20:at + 4 + length]).hex())
            at += 4 + length


main()
