#!/usr/bin/python3
"""The runtime end to end through runtime_run: a fake device gateway (HTTPS, signatures verified),
a scripted Pal/Head peer and an SNTP peer, all on loopback.

The first run provisions the device from a token; the second starts, as the launcher's next start
would, from the device Head was handed and the key it stored.

Usage: runtime_run_test.py --driver PATH --python-dir DIR"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from scenario import (CUSTOMER_UID, DEVICE_UID, PROVISION_TOKEN, RPC_TOKEN, ZERUZ_ID, driver_command,  # noqa: E402
                      make_token, peers, routes, script_pal_and_head)

from cryptography.fernet import Fernet  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402

ARGS = None


class RuntimeEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        work = pathlib.Path(cls.tmp.name)
        cls.ca, cert, key = peers.make_ca(work / "ca")
        cls.backend = peers.FakeBackend(work, cert, key)
        cls.backend.routes(routes(cls.backend.url))
        cls.rpc = peers.RpcPeer(ARGS.python_dir, RPC_TOKEN)
        cls.ntp = peers.NtpPeer()
        cls.work = work

        cls.production_key = Fernet.generate_key().decode()
        cls.staging_key = Fernet.generate_key().decode()
        # Made with the staging key: the runtime tries the production key first.
        cls.token = make_token(cls.backend.url, cls.staging_key)
        (work / "token.txt").write_text(cls.token + "\n")

        script_pal_and_head(cls.rpc)
        cls.first = cls.run_driver(["--token-file", str(work / "token.txt"), "--staging-key", cls.staging_key,
                                    "--production-key", cls.production_key])
        cls.first_requests = cls.backend.requests()
        cls.first_calls = cls.rpc.calls()

        # The launcher's next start: the device Head was handed, and the key it stored.
        stored = [c for c in cls.first_calls if c["method"] == "/tarnwick.Head/UpdateProvisionedDevice"]
        secrets = [cls.rpc.decode("tarnwick.SetKeyValuePayload", c["request_hex"])
                   for c in cls.first_calls if c["method"] == "/tarnwick.Head/SetSecret"]
        cls.private_key = next((s["value"] for s in secrets if s.get("key") == "private_key"), None)
        cls.second = None
        if stored and cls.private_key:
            device = cls.rpc.decode("tarnwick.UpdateProvisionedDeviceRequest", stored[-1]["request_hex"])
            (work / "device.json").write_text(json.dumps(device))
            cls.rpc.command(cmd="reset")
            script_pal_and_head(cls.rpc)
            cls.rpc.message("/tarnwick.Head/GetSecret", "tarnwick.GetKeyValueResponse", {"value": cls.private_key})
            cls.backend.record.write_text("")
            cls.backend.routes(routes(cls.backend.url, start=2))
            cls.second = cls.run_driver(["--stored-device", str(work / "device.json")])
            cls.second_requests = cls.backend.requests()
            cls.second_calls = cls.rpc.calls()

    @classmethod
    def run_driver(cls, provisioning):
        env = dict(os.environ, QEV_ZERUZ_ID=ZERUZ_ID)
        cmd = driver_command(ARGS.driver, cls.rpc.port, cls.ntp.port, cls.ca, ARGS.run_secs,
                             ["--config-wait", "2"] + provisioning)
        done = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=ARGS.run_secs + 60)
        if os.environ.get("TARNWICK_E2E_OUTPUT"):  # keep the driver's output for a look by hand
            with open(os.environ["TARNWICK_E2E_OUTPUT"], "a") as f:
                f.write(done.stdout + done.stderr)
        lines, unreadable = [], []
        for line in done.stdout.splitlines():
            try:
                lines.append(json.loads(line))
            except ValueError:
                unreadable.append(line)
        return {"code": done.returncode, "lines": lines, "unreadable": unreadable, "stdout": done.stdout,
                "stderr": done.stderr}

    @classmethod
    def tearDownClass(cls):
        cls.rpc.close()
        cls.backend.close()
        cls.ntp.close()
        cls.tmp.cleanup()

    def of(self, requests, method, path):
        return [r for r in requests if r["method"] == method and r["route_path"] == path]

    def header(self, request, name):
        return next((v for k, v in request["headers"] if k.lower() == name.lower()), None)

    def test_driver_output_and_exit(self):
        for run in filter(None, [self.first, self.second]):
            self.assertEqual(run["code"], 0, run["stdout"][-3000:] + run["stderr"][-2000:])
            self.assertEqual(run["unreadable"], [])
            for line in run["lines"]:
                self.assertEqual(sorted(line), ["fields", "level", "message", "target"])
                self.assertIn(line["level"], ("TRACE", "DEBUG", "INFO", "WARN", "ERROR"))
            self.assertIn("TRACE", {line["level"] for line in run["lines"]})

    def test_provisioning_request_member_by_member(self):
        provisions = self.of(self.first_requests, "POST", "/sensor/actions/provision")
        self.assertEqual(len(provisions), 1)
        request = provisions[0]
        self.assertEqual(request["signature"], "unsigned")
        self.assertEqual(request["learned_key"], "learned")
        self.assertIsNone(self.header(request, "X-Sensor-Version"))
        self.assertEqual(self.header(request, "Content-Type"), "application/json")
        body = json.loads(request["body"])
        self.assertEqual(list(body), ["authentication_public_key", "customer_uid", "mac_address", "platform_name",
                                      "provision_token", "sensor_serial", "uid"])
        self.assertEqual(body["customer_uid"], CUSTOMER_UID)
        self.assertEqual(body["mac_address"], "00:11:22:AA:BB:CC")
        self.assertEqual(body["platform_name"], "tarnwick")
        self.assertEqual(body["provision_token"], PROVISION_TOKEN)
        self.assertEqual(body["sensor_serial"], ZERUZ_ID)
        self.assertEqual(body["uid"], DEVICE_UID)
        # The key stored through Head is the private half of the key the backend registered.
        self.assertIsNotNone(self.private_key)
        private = serialization.load_pem_private_key(self.private_key.encode(), None)
        public = serialization.load_pem_public_key(body["authentication_public_key"].encode())
        self.assertEqual(private.public_key().public_numbers(), public.public_numbers())

    def test_device_metadata_and_head_calls_after_provisioning(self):
        posts = self.of(self.first_requests, "POST", "/configure-device")
        self.assertEqual(len(posts), 1)
        self.assertEqual((posts[0]["signature"], posts[0]["digest"]), ("valid", "valid"))
        self.assertEqual(json.loads(posts[0]["body"]),
                         {"dash_group_uid": "dash-1", "device_name": "ws-17", "hierarchy_node_uid": "node-9",
                          "model_number": "Box 3"})
        stored = [self.rpc.decode("tarnwick.UpdateProvisionedDeviceRequest", c["request_hex"])
                  for c in self.first_calls if c["method"] == "/tarnwick.Head/UpdateProvisionedDevice"]
        self.assertTrue(stored)
        self.assertEqual(stored[0], {"customer_name": "Test Company", "customer_uid": CUSTOMER_UID, "uid": DEVICE_UID,
                                     "sensor_gateway_url": self.backend.url})
        methods = [c["method"] for c in self.first_calls]
        self.assertIn("/tarnwick.Head/CreateMessage", methods)
        for c in self.first_calls:
            self.assertEqual(c["metadata"].get("authorization"), "Bearer " + RPC_TOKEN)

    def check_cycle(self, requests):
        configs = self.of(requests, "GET", "/device/%s/config" % DEVICE_UID)
        self.assertTrue(configs)
        self.assertEqual(configs[0]["signature"], "valid")
        scripts = self.of(requests, "GET", "/device/%s/procedures/" % DEVICE_UID)
        fetched = {dict(p.split("=", 1) for p in r["query"].split("&"))["name"] for r in scripts}
        self.assertTrue({"gateway", "dns_resolve", "connectivity", "icmp_ping"} <= fetched, fetched)
        self.assertTrue(all(r["signature"] == "valid" for r in scripts))
        results = self.of(requests, "POST", "/device/%s/test-result" % DEVICE_UID)
        self.assertTrue(results, "no results were uploaded")
        for r in results:
            self.assertEqual((r["signature"], r["digest"]), ("valid", "valid"))
        uploaded = [e for r in results for e in json.loads(r["body"])]
        self.assertTrue(any(e.get("e2e_measure") == 1 and e.get("sensor_uid", DEVICE_UID) == DEVICE_UID
                            for e in uploaded), uploaded[:2])
        states = self.of(requests, "PUT", "/device/%s/status" % DEVICE_UID)
        self.assertTrue(all(r["signature"] == "valid" for r in states) and states)

    def test_first_run_fetches_config_runs_scripts_and_uploads_signed_results(self):
        self.check_cycle(self.first_requests)

    def test_checkpoint_logs_reach_the_presigned_store(self):
        addresses = self.of(self.first_requests, "POST",
                            "/device/%s/diagnostics/actions/generate-direct-upload-url" % DEVICE_UID)
        self.assertGreaterEqual(len(addresses), 2)  # start-up and first completed cycle
        self.assertTrue(all(r["signature"] == "valid" for r in addresses))
        stored = self.of(self.first_requests, "PUT", "/store/log.zip")
        self.assertGreaterEqual(len(stored), 2)
        self.assertEqual(stored[0]["signature"], "unsigned")
        self.assertEqual(stored[0]["query"], "X-Signature=presigned-secret")

    def test_second_start_uses_the_stored_device(self):
        self.assertIsNotNone(self.second, "the first run stored no device")
        self.assertEqual(self.of(self.second_requests, "POST", "/sensor/actions/provision"), [])
        asked = [self.rpc.decode("tarnwick.GetKeyValuePayload", c["request_hex"])
                 for c in self.second_calls if c["method"] == "/tarnwick.Head/GetSecret"]
        self.assertIn({"key": "private_key"}, asked)
        # Signed with the stored key: the backend verifies against the key it registered.
        self.check_cycle(self.second_requests)

    def test_no_secret_in_any_log_line(self):
        secrets = [self.token, PROVISION_TOKEN, self.staging_key, self.production_key, RPC_TOKEN, "presigned-secret"]
        key_body = "".join(self.private_key.splitlines()[1:-1]) if self.private_key else None
        for run in filter(None, [self.first, self.second]):
            text = run["stdout"] + run["stderr"]
            for secret in secrets:
                self.assertNotIn(secret, text)
            if key_body:
                for line in self.private_key.splitlines()[1:-1]:
                    self.assertNotIn(line, text)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--driver", required=True)
    p.add_argument("--python-dir", required=True)
    p.add_argument("--run-secs", type=int, default=12)
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
