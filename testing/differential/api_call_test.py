#!/usr/bin/python3
"""The api_call driver against the loopback fake backend: every command's output line, the
backend's verdicts on its signatures and digests, the key pair read back by openssl and
python3-cryptography, and the JSON log lines on stderr (which never show a presigned query)."""
import argparse
import json
import os
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives import serialization


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--driver", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--python-dir", required=True)
    args = p.parse_args()
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)

    def run(*cmd):
        r = subprocess.run([args.driver, *cmd], capture_output=True, text=True, timeout=60)
        for line in (r.stderr.splitlines() if r.returncode == 0 else []):
            ev = json.loads(line)
            check(set(ev) == {"level", "target", "message", "fields"}, "log line form: " + line)
        return r

    with tempfile.TemporaryDirectory() as d:
        # Key pair: PKCS#1 PEM with CR LF lines, readable by both independent implementations.
        r = run("keypair")
        check(r.returncode == 0 and r.stdout.startswith("OK "), "keypair output")
        keys = json.loads(r.stdout[3:])
        check(keys["private"].startswith("-----BEGIN RSA PRIVATE KEY-----\r\n"), "private PEM label")
        check(keys["public"].startswith("-----BEGIN RSA PUBLIC KEY-----\r\n"), "public PEM label")
        priv = serialization.load_pem_private_key(keys["private"].encode(), password=None)
        pub = serialization.load_pem_public_key(keys["public"].encode())
        check(priv.key_size == 2048 and priv.public_key().public_numbers() == pub.public_numbers(),
              "key pair halves match")
        check(pub.public_numbers().e == 65537, "public exponent")
        key_file = os.path.join(d, "device.pem")
        pub_file = os.path.join(d, "device.pub.pem")
        with open(key_file, "w", newline="") as f:
            f.write(keys["private"])
        with open(pub_file, "w", newline="") as f:
            f.write(keys["public"])
        o = subprocess.run(["openssl", "rsa", "-in", key_file, "-check", "-noout"], capture_output=True, text=True)
        check(o.returncode == 0 and "RSA key ok" in o.stdout, "openssl reads the private key")
        o = subprocess.run(["openssl", "rsa", "-RSAPublicKey_in", "-in", pub_file, "-noout", "-text"],
                           capture_output=True, text=True)
        check(o.returncode == 0 and "2048 bit" in o.stdout, "openssl reads the public key")

        # Without the state options, the state-bound commands fail as the runtime would.
        r = run("status", "run_test")
        check(r.stdout.strip() == "ERR Tried to use global state before it was initialized", "no state: " + r.stdout)
        check(run("bogus").returncode != 0, "wrong call exits non-zero")

        certs = os.path.join(d, "certs")
        subprocess.run(["sh", os.path.join(args.source, "testing/peers/make_test_ca.sh"), certs], check=True)
        uid = "90015098-3cd2-3fb0-9696-3f7d28e17f72"
        dev = "/device/" + uid
        script = os.path.join(d, "script.json")
        record = os.path.join(d, "record.jsonl")
        with open(script, "w") as f:
            json.dump({"routes": [
                {"method": "GET", "path": dev + "/config",
                 "replies": [{"status": 500, "body": "x"}, {"status": 304}]},
                {"method": "GET", "path": dev + "/connectivity", "signed": False, "replies": [{"status": 200}]},
                {"method": "POST", "path": "/configure-device", "replies": [{"status": 201}]},
                {"method": "POST", "path": dev + "/ssids",
                 "replies": [{"status": 201, "body": '{"ssid":"home","uid":"s1","hidden":false}'}]},
                {"method": "PUT", "path": dev + "/status", "replies": [{"status": 204}]},
                {"method": "GET", "path": dev + "/procedures/", "replies": [{"status": 200, "body_gzip": "emit(1);"}]},
                {"method": "PUT", "path": "/store/obj", "signed": False, "replies": [{"status": 200}]},
            ]}, f)
        server = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(args.source, "testing/peers/fake_backend.py"),
             "--cert", os.path.join(certs, "server.pem"), "--key", os.path.join(certs, "server.key"),
             "--script", script, "--record", record, "--device", uid + "=" + pub_file],
            stdout=subprocess.PIPE, text=True)
        try:
            port = int(server.stdout.readline().split()[1])
            state = ["--gateway", "https://localhost:%d" % port, "--device-uid", uid,
                     "--customer-uid", uid, "--key", key_file, "--ca-file", os.path.join(certs, "ca.pem")]
            upload = os.path.join(d, "upload.bin")
            with open(upload, "wb") as f:
                f.write(b"zip bytes")
            cases = [
                (["config"], "ERR Error response from server - 500 Internal Server Error x"),
                (["config", "h1"], 'OK {"status":"not_modified","hash":null,"config":null}'),
                (["connectivity"], 'OK {"status":200}'),
                (["configure-device", '{"name":"laptop","mac":"aa"}'], 'OK {"status":201}'),
                (["ssid", "home"], 'OK {"ssid":"home","uid":"s1","hidden":false}'),
                (["status", "wait_config"], "OK null"),
                (["script", "dns", "1.0"], 'OK "emit(1);"'),
                (["presigned-put", "https://127.0.0.1:%d/store/obj?X-Amz-Signature=topsecret" % port, upload,
                  "f.zip", "--encrypted"], 'OK {"status":200}'),
            ]
            for cmd, expected in cases:
                r = run(*state, *cmd)
                check(r.returncode == 0, "exit status of %s" % cmd)
                check(r.stdout.strip() == expected, "%s: %r" % (cmd, r.stdout))
                check("topsecret" not in r.stderr, "presigned query logged")
                if cmd[0] == "script":
                    levels = {json.loads(l)["level"] for l in r.stderr.splitlines()}
                    check("TRACE" in levels, "TRACE lines reach stderr")
        finally:
            server.terminate()
            server.wait()
        with open(record) as f:
            records = [json.loads(l) for l in f]
        check(len(records) == len(cases), "one request per command")
        for rec in records:
            if rec["route_path"] in ("/device/%s/connectivity" % uid, "/store/obj"):
                check(rec["signature"] == "unsigned", "unsigned: " + rec["path"])
            else:
                check(rec["signature"] == "valid", "signature of " + rec["path"] + ": " + rec["signature"])
                check(rec["digest"] in ("valid", "none"), "digest of " + rec["path"])
        check(records[3]["digest"] == "valid" and records[3]["body"] == '{"mac":"aa","name":"laptop"}',
              "configure-device body and digest")

        # A gateway that never answers: the middleware raises error 7 with the desktop over the
        # shared channel, carrying the bearer token.
        peer = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(args.source, "testing/peers/rpc_peer.py"), args.python_dir,
             "--token", "tok-1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

        def ask(cmd):
            peer.stdin.write(json.dumps(cmd) + "\n")
            peer.stdin.flush()
            return json.loads(peer.stdout.readline())

        try:
            rpc_port = peer.stdout.readline().split()[1]
            r = run("--gateway", "https://127.0.0.1:1", "--device-uid", uid, "--customer-uid", uid,
                    "--key", key_file, "--rpc-port", rpc_port, "--rpc-token", "tok-1", "connectivity")
            check(r.returncode == 0 and r.stdout.startswith("ERR "), "unreachable gateway: " + r.stdout)
            check("tok-1" not in r.stderr, "token logged")
            calls = [c for c in ask({"cmd": "calls"})["calls"] if c["method"] == "/tarnwick.Head/CreateError"]
            check(len(calls) == 1, "one CreateError: %r" % calls)
            if calls:
                check(calls[0]["metadata"].get("authorization") == "Bearer tok-1", "bearer token")
                fields = ask({"cmd": "decode", "type": "tarnwick.ErrorMessage.CreateMessageRequest",
                              "hex": calls[0]["request_hex"]})
                check(fields.get("fields") == {"message": "DEVICE_GATEWAY_UNREACHABLE"}, "error 7: %r" % fields)
        finally:
            peer.stdin.close()
            peer.kill()
            peer.wait()

    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
