#!/usr/bin/python3
"""Prints the lines of the desktop program's encrypted log files.

    tools/read_logs.py DEVICE_UID FILE_OR_FOLDER...
    tools/read_logs.py --this-machine FILE_OR_FOLDER...

The files are `logs.YYYY-MM-DD-HH` (one an hour, the last two kept) in the log folder,
`$XDG_DATA_HOME/com.zelvo.ostrelnet.qev.zeruz.desktop/logs` (under `make run`:
`build/run/xdg/data/com.zelvo.ostrelnet.qev.zeruz.desktop/logs`, under `sudo make run`
`/var/lib/qev-zeruz-demo/NAME/xdg/USER/data/...`); a folder stands for its log files, oldest first.
Each file is a run of entries
    u32 little-endian L (16 + line length) | 16-byte IV | the line under AES-128 in counter mode
whose key is the device UID's 16 bytes. The counter block starts as the IV; its last eight bytes
count up as one big-endian number that wraps within them.

The device UID is the one the device registered with (the demo's table shows it); `--this-machine`
derives it as the program does on this machine: MD5 of the agent id (`QEV_ZERUZ_ID`, else the machine
id of /etc/machine-id as an upper-case GUID) with the version-3 and variant bits set.

Exits 1 when an entry cannot be read (the lines before it are printed); an incomplete last entry (a
line being written) is left out."""
import argparse
import hashlib
import os
import pathlib
import struct
import sys
import uuid

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

IV_BYTES = 16


def keystream_xor(key, iv, data):
    """Counter mode built from single AES blocks, with the counter's wrap within its low half."""
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    high, low = iv[:8], int.from_bytes(iv[8:], "big")
    out = bytearray()
    for block in range(0, len(data), 16):
        counter = high + ((low + block // 16) % (1 << 64)).to_bytes(8, "big")
        stream = enc.update(counter)
        chunk = data[block:block + 16]
        out += bytes(a ^ b for a, b in zip(chunk, stream))
    return bytes(out)


def entries(data, key):
    """The decrypted bytes of each whole entry; raises ValueError at an entry too small for its IV."""
    at = 0
    while len(data) - at >= 4:
        (length,) = struct.unpack_from("<I", data, at)
        if len(data) - at - 4 < length:
            return  # the entry being written
        if length < IV_BYTES:
            raise ValueError("Entry too small to contain IV")
        iv = data[at + 4:at + 4 + IV_BYTES]
        yield keystream_xor(key, iv, data[at + 4 + IV_BYTES:at + 4 + length])
        at += 4 + length


def uid_of_this_machine():
    agent_id = os.environ.get("QEV_ZERUZ_ID")
    if agent_id is None:
        for path in ("/etc/machine-id", "/var/lib/dbus/machine-id"):
            try:
                text = pathlib.Path(path).read_text().strip()
            except OSError:
                continue
            if len(text) == 32:
                agent_id = "-".join((text[:8], text[8:12], text[12:16], text[16:20], text[20:])).upper()
                break
        else:
            sys.exit("read_logs: no machine id in /etc/machine-id or /var/lib/dbus/machine-id")
    digest = bytearray(hashlib.md5(agent_id.encode()).digest())
    digest[6] = (digest[6] & 0x0F) | 0x30
    digest[8] = (digest[8] & 0x3F) | 0x80
    return uuid.UUID(bytes=bytes(digest))


def log_files(paths):
    for path in map(pathlib.Path, paths):
        if path.is_dir():
            yield from sorted(p for p in path.iterdir() if p.name.startswith("logs") and p.is_file())
        else:
            yield path


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--this-machine", action="store_true", help="derive the device UID of this machine")
    p.add_argument("--hex", action="store_true", help="print each entry hex-encoded, one a line (tests)")
    p.add_argument("args", nargs="+", metavar="DEVICE_UID FILE", help="the device UID (unless --this-machine), then files or folders")
    args = p.parse_args()
    names = args.args
    if args.this_machine:
        uid = uid_of_this_machine()
    else:
        try:
            uid = uuid.UUID(names[0])
        except ValueError:
            sys.exit("read_logs: %r is not a device UID (8-4-4-4-12 hexadecimal digits)" % names[0])
        names = names[1:]
    if not names:
        sys.exit("read_logs: name at least one log file or folder")
    status = 0
    out = sys.stdout.buffer
    for path in log_files(names):
        try:
            data = path.read_bytes()
        except OSError as e:
            print("read_logs: %s: %s" % (path, e.strerror), file=sys.stderr)
            status = 1
            continue
        try:
            for line in entries(data, uid.bytes):
                if args.hex:
                    out.write(line.hex().encode() + b"\n")
                else:
                    # Lines end with their own line feed; invalid UTF-8 shows as U+FFFD.
                    out.write(line.decode("utf-8", "replace").encode())
        except ValueError as e:
            out.flush()
            print("read_logs: %s: %s" % (path, e), file=sys.stderr)
            status = 1
    out.flush()
    return status


if __name__ == "__main__":
    sys.exit(main())
