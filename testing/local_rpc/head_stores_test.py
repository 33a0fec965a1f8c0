"""The Head secrets, settings store and provisioned device through local_rpc_serve, with a real
vornhelm on a temporary socket and vault folder.

Usage: head_stores_test.py --driver PATH --vornhelm PATH --python-dir DIR

The settings store file is read back and decrypted here (python3-cryptography) with the key read
from the vault directly, as this client is allowed by the service too.
"""
import argparse
import base64
import glob
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import time

import grpc

import local_rpc_serve_test as base
from local_rpc_serve_test import check, expect

APP_ID = "com.zelvo.ostrelnet.qev.zeruz.desktop"
OK = grpc.StatusCode.OK
PEM = "-----BEGIN PRIVATE KEY-----\r\nMIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7\n-----END PRIVATE KEY-----\n"
STATE = {"customer_name": "Acme", "customer_uid": "67e55044-10b1-426f-9247-bb680e5fe0c8",
         "uid": "A1A2A3A4-B1B2-C1C2-D1D2-D3D4D5D6D7D8", "sensor_gateway_url": "https://gw.test", "x": 1}


class Vornhelm:
    def __init__(self, root, allowed):
        self.socket = os.path.join(root, "run", "vornhelm.sock")
        self.data = os.path.join(root, "data")
        self.vault = os.path.join(self.data, APP_ID)
        self.settings = os.path.join(root, "etc")
        os.makedirs(os.path.dirname(self.socket), exist_ok=True)
        os.makedirs(self.settings, exist_ok=True)
        env = dict(os.environ)
        env.update({"TARNWICK_VORNHELM_SOCKET": self.socket,
                    "TARNWICK_VORNHELM_ALLOWED_CLIENTS": ":".join(allowed),
                    "TARNWICK_MACHINE_SETTINGS_DIR": self.settings,
                    "TARNWICK_PROGRAM_DATA_DIR": self.data,
                    "QEV_ZERUZ_ID": "head-stores-agent"})
        self.log = open(os.path.join(root, "vornhelm.log"), "wb")
        self.proc = subprocess.Popen([ARGS.vornhelm], env=env, stdout=self.log, stderr=self.log)
        end = time.monotonic() + 30
        while not os.path.exists(self.socket):
            assert self.proc.poll() is None, "vornhelm exited early"
            assert time.monotonic() < end, "vornhelm made no socket"
            time.sleep(0.02)

    def call(self, request):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(60)
            s.connect(self.socket)
            s.sendall(json.dumps(request).encode())
            s.shutdown(socket.SHUT_WR)
            out = b""
            while True:
                b = s.recv(65536)
                if not b:
                    break
                out += b
        return json.loads(json.loads(out)["json_string"])

    def secret(self, key):
        return self.call({"GetSecret": {"stronghold_path": self.vault, "key": key}})["Ok"]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)


def driver(root, service, set_up=True, data_dir=None):
    env = {"TARNWICK_VORNHELM_SOCKET": service.socket,
           "TARNWICK_PROGRAM_DATA_DIR": data_dir or service.data,
           "XDG_DATA_HOME": os.path.join(root, "data"),
           "TARNWICK_VORNHELM_CLIENT_TIMEOUT_SECONDS": "60"}
    return base.Server(env=env, test_methods=False, args=["--set-up"] if set_up else [])


def msg(cls, **fields):
    return cls(**fields).SerializeToString()


def get(s, method, key, models):
    code, text, reply = s.call(f"/tarnwick.Head/{method}", msg(models.GetKeyValuePayload, key=key))
    if code != OK:
        return code, text, None
    r = models.GetKeyValueResponse.FromString(reply)
    return code, text, (r.value if r.HasField("value") else None)


def put(s, method, key, value, models):
    return s.call(f"/tarnwick.Head/{method}", msg(models.SetKeyValuePayload, key=key, value=value))


def read_store(path, key_b64):
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    envelope = json.loads(pathlib.Path(path).read_text())
    check("store file is an envelope", list(envelope) == ["nonce", "ciphertext"], str(envelope))
    nonce = base64.b64decode(envelope["nonce"], validate=True)
    plain = AESGCM(base64.b64decode(key_b64)).decrypt(nonce, base64.b64decode(envelope["ciphertext"]), None)
    return json.loads(plain)


def wait_for(predicate, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def test_stores(root):
    import services.head.models_pb2 as models
    service = Vornhelm(root, [os.path.realpath(ARGS.driver), os.path.realpath(sys.executable)])
    app_dir = pathlib.Path(root) / "data" / APP_ID
    app_dir.mkdir(parents=True)
    (app_dir / "DATA.pem").write_bytes(PEM.encode())
    (app_dir / "program_state.json").write_text(json.dumps(STATE))
    # A store written before encryption: read as it is, encrypted at its next save.
    (app_dir / "store.json").write_text(json.dumps({"n": 5, "o": {"a": [1, True, None]}}, indent=2))
    (pathlib.Path(service.settings) / "Provisioning.json").write_text(
        json.dumps({"ProvisioningToken": {"type": "REG_SZ", "text": "gAAAAtoken"}}))
    try:
        s = driver(root, service)
        try:
            # The migration ran at set-up: the old files are in the vault and gone.
            check("key file moved", service.secret("private_key") == PEM)
            check("old files deleted", not (app_dir / "DATA.pem").exists() and not (app_dir / "program_state.json").exists())
            check("device migrated", [service.secret(k) for k in ("customer_uid", "device_uid")] ==
                  ["67e55044-10b1-426f-9247-bb680e5fe0c8", "a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8"])

            expect("secret never set", get(s, "GetSecret", "last_on_demand_pcap_timestamp", models), OK)
            check("secret never set has no value", get(s, "GetSecret", "never", models)[2] is None)
            expect("SetSecret", put(s, "SetSecret", "k", "secret text", models), OK)
            check("GetSecret reads it", get(s, "GetSecret", "k", models)[2] == "secret text")
            check("the same key in the settings store is another", get(s, "GetKeyValue", "k", models)[2] is None)
            check("store key not readable", get(s, "GetSecret", "store_encryption_key", models)[2] is None
                  and service.secret("store_encryption_key") is not None)
            expect("store key not writable", put(s, "SetSecret", "store_encryption_key", "x", models),
                   grpc.StatusCode.INVALID_ARGUMENT, "Error storing secret key: the key is reserved for the settings store")

            check("number from a plain store", get(s, "GetKeyValue", "n", models)[2] == "5")
            check("object in compact JSON", get(s, "GetKeyValue", "o", models)[2] == '{"a":[1,true,null]}')
            expect("SetKeyValue", put(s, "SetKeyValue", "word", "hello \"x\"", models), OK)
            check("a set value reads back as a JSON string", get(s, "GetKeyValue", "word", models)[2] == '"hello \\"x\\""')
            key = service.secret("store_encryption_key")
            check("store saved encrypted", wait_for(lambda: "nonce" in (app_dir / "store.json").read_text()))
            check("store decrypts", read_store(app_dir / "store.json", key) ==
                  {"n": 5, "o": {"a": [1, True, None]}, "word": "hello \"x\""})
            check("store file is the user's alone", (app_dir / "store.json").stat().st_mode & 0o777 == 0o600)

            device = models.UpdateProvisionedDeviceRequest
            bad = s.call("/tarnwick.Head/UpdateProvisionedDevice",
                         msg(device, customer_name="B", customer_uid="nope", uid=STATE["uid"], sensor_gateway_url="u"))
            check("bad customer_uid", bad[0] == grpc.StatusCode.INVALID_ARGUMENT and
                  bad[1].startswith("Invalid customer_uid format: ") and len(bad[1]) > 30, str(bad[:2]))
            bad = s.call("/tarnwick.Head/UpdateProvisionedDevice",
                         msg(device, customer_name="B", customer_uid=STATE["customer_uid"], uid="1234", sensor_gateway_url="u"))
            check("bad uid", bad[0] == grpc.StatusCode.INVALID_ARGUMENT and bad[1].startswith("Invalid uid format:")
                  and not bad[1].startswith("Invalid uid format: "), str(bad[:2]))
            check("nothing stored by a refused update", service.secret("customer_name") == "Acme")
            check("token kept by a refused update", (pathlib.Path(service.settings) / "Provisioning.json").exists())
            good = s.call("/tarnwick.Head/UpdateProvisionedDevice",
                          msg(device, customer_name="", customer_uid="{11111111-2222-3333-4444-55555555AAAA}",
                              uid="urn:uuid:66666666-7777-8888-9999-000000000000", sensor_gateway_url=""))
            expect("UpdateProvisionedDevice", good, OK)
            check("four secrets in canonical form",
                  [service.secret(k) for k in ("customer_name", "customer_uid", "device_uid", "sensor_gateway_url")] ==
                  ["", "11111111-2222-3333-4444-55555555aaaa", "66666666-7777-8888-9999-000000000000", ""])
            check("management token cleared", not (pathlib.Path(service.settings) / "Provisioning.json").exists())
            trace = s.wait_log(lambda e: e["message"].startswith("Received Update Provisioned Device request: "))
            check("request traced, bearer token masked", trace is not None and base.TOKEN not in json.dumps(trace), str(trace))
            check("no secret value logged", all("secret text" not in json.dumps(e) and "MIIBVQ" not in json.dumps(e)
                                                for e in s.logs))

            gone = s.call("/tarnwick.Head/DeleteProvisionedDevice")
            check("DeleteProvisionedDevice gets no reply", gone[0] != OK and gone[2] is None, str(gone[:2]))
            check("the driver restarted", s.proc.wait(timeout=30) == 0 and wait_for(lambda: "RESTART" in s.events), str(s.events))
        finally:
            s.stop()
        check("vault destroyed", service.secret("device_uid") is None and service.secret("k") is None)

        # The program starts anew: a new store key, the old store moved aside, the store usable again.
        s = driver(root, service)
        try:
            expect("SetKeyValue after the vault was destroyed", put(s, "SetKeyValue", "again", "v", models), OK)
            check("reads back", get(s, "GetKeyValue", "again", models)[2] == '"v"')
            check("old settings gone", get(s, "GetKeyValue", "word", models)[2] is None)
            moved = s.wait_log(lambda e: e["message"].startswith("The settings store could not be decrypted"))
            check("moved aside with a WARN", moved is not None and moved["level"] == "WARN", str(moved))
            check("the old file is kept aside", len(glob.glob(str(app_dir / "store.json.undecryptable-*"))) == 1)
            expect("no device any more", s.call("/tarnwick.Head/GetSecret", msg(models.GetKeyValuePayload, key="device_uid")), OK)
        finally:
            s.stop()

        # A desktop whose vault folder the service refuses: every secret access fails.
        (pathlib.Path(service.settings) / "Provisioning.json").write_text(
            json.dumps({"ProvisioningToken": {"type": "REG_SZ", "text": "gAAAAtoken"}}))
        s = driver(root, service, set_up=False, data_dir=os.path.join(root, "elsewhere"))
        try:
            expect("GetSecret refused", get(s, "GetSecret", "k", models), grpc.StatusCode.UNAVAILABLE, "Secret is unavailable")
            code, text, _ = put(s, "SetSecret", "k", "v", models)
            check("SetSecret refused", code == grpc.StatusCode.INVALID_ARGUMENT and
                  text.startswith("Error storing secret key: Operation not allowed: "), f"{code} {text!r}")
            code, text, _ = s.call("/tarnwick.Head/UpdateProvisionedDevice",
                                   msg(device, customer_name="C", customer_uid=STATE["customer_uid"], uid=STATE["uid"],
                                       sensor_gateway_url="u"))
            check("failed device write is a failure", code == grpc.StatusCode.INVALID_ARGUMENT and
                  text.startswith("Error storing secret key: Operation not allowed: "), f"{code} {text!r}")
            check("token kept when the device was not stored", (pathlib.Path(service.settings) / "Provisioning.json").exists())
            code, text, _ = get(s, "GetKeyValue", "x", models)
            check("store without its key", code == grpc.StatusCode.INTERNAL and text.startswith("Error getting store: "),
                  f"{code} {text!r}")
        finally:
            s.stop()
    finally:
        service.stop()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--vornhelm", required=True)
    parser.add_argument("--python-dir", required=True)
    ARGS = parser.parse_args()
    return base.run_in_temp(ARGS, test_stores)


if __name__ == "__main__":
    sys.exit(main())
