#!/usr/bin/python3
"""The whole agent on loopback: `qev_zeruz` and `vornhelm` against the demo backend (tools/demo),
as `make run` starts them, every folder under a temporary run folder.

In order: the desktop starts while the privileged service is absent (it keeps running, degraded),
then the service starts; the management token is provisioned, the device is stored in the vault and
the token cleared; scripts that call real Pal probes run and their results arrive signed; a second
instance hands over and exits 0; a restart uses the stored device; the gateway procedure traces the
path to the demo's gateway (path observation on in the demo's configuration) through the runtime,
`Pal` and the service, and the path observation arrives signed, its hops those `traceroute` finds.

Both programs name the vault's base folder by `TARNWICK_PROGRAM_DATA_DIR`, under the run folder, so
nothing of the machine's is touched. All of it runs in the demo's own wired network (two namespaces
joined by a veth pair, tools/demo/demo_network.py), removed at the end; without root it runs on the
machine's network, and the results case skips where the adapter reports no duplex mode or speed.

Usage: agent_end_to_end_test.py --qev-zeruz PATH --vornhelm PATH [--staging-key KEY]
(the key the program was built with; without one, a key of the test's own through the environment)"""
import argparse
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "demo"))
import run_agent  # noqa: E402
from demo_network import GATEWAY_ADDRESS, Network  # noqa: E402
from cryptography.fernet import Fernet  # noqa: E402

ARGS = None
WAIT = 240  # generous: a loaded two-core machine
# The headless program logs each message meant for the window with its event and payload.
LOOPBACK = {"tcp_ping", "https_get"}
NOT_INSTALLED = re.compile(r'event=runtime_error\b.*message\\?":8\b')


def wait_until(what, seconds=WAIT, step=0.5):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = what()
        if value:
            return value
        time.sleep(step)
    return what()


class AgentEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.folders = run_agent.Folders(pathlib.Path(cls.tmp.name) / "run").make()
        cls.record = pathlib.Path(cls.tmp.name) / "requests.jsonl"
        cls.net = Network.make("e2e-%d" % os.getpid())
        cls.prefix = cls.net.prefix() if cls.net else []
        cls.traced = run_agent.traces_gateway(cls.net)
        cls.backend, cls.endpoints = run_agent.start_backend(cls.folders, record=cls.record, table=False,
                                                             prefix=cls.prefix, trace_gateway=cls.traced)
        staging_key = ARGS.staging_key or Fernet.generate_key().decode()
        cls.token_placed = run_agent.place_management_token(cls.folders, staging_key)
        cls.token_file = cls.folders.machine_settings / "Provisioning.json"
        cls.token_text = json.loads(cls.token_file.read_text())["ProvisioningToken"]["text"]
        cls.desktop_log = cls.folders.logs / "qev_zeruz.log"
        cls.desktop_env = run_agent.desktop_env(cls.folders, cls.endpoints)
        if not ARGS.staging_key:
            cls.desktop_env.update(TARNWICK_STAGING_TOKEN_KEY=staging_key,
                                   TARNWICK_PRODUCTION_TOKEN_KEY=Fernet.generate_key().decode())
        cls.vornhelm = None
        cls.desktop = None

        # The service absent at start: the desktop must keep running and wait for it.
        cls.desktop = cls.start_desktop()
        cls.degraded = wait_until(lambda: NOT_INSTALLED.search(cls.log_text()), 60)
        cls.alive_without_service = cls.desktop.poll() is None
        cls.vornhelm = cls.start_vornhelm()
        run_agent.wait_for_socket(cls.folders)
        # Results are uploaded as procedures end: wait for those of the two loopback measurements.
        cls.first_results = wait_until(cls.loopback_results)
        cls.first_requests = cls.requests()

    @classmethod
    def start_vornhelm(cls):
        """The service on the run folder's socket and vault."""
        env = run_agent.vornhelm_env(cls.folders, ARGS.qev_zeruz)
        return run_agent.start_program(ARGS.vornhelm, env, cls.folders.logs / "vornhelm.log", cls.prefix)

    @classmethod
    def start_desktop(cls):
        return run_agent.start_program(ARGS.qev_zeruz, cls.desktop_env, cls.desktop_log, cls.prefix)

    @classmethod
    def tearDownClass(cls):
        run_agent.stop([p for p in (cls.desktop, cls.vornhelm, cls.backend) if p])
        if cls.net:
            cls.net.remove()
        if os.environ.get("TARNWICK_E2E_OUTPUT"):  # keep the logs for a look by hand
            with open(os.environ["TARNWICK_E2E_OUTPUT"], "a") as f:
                for log in sorted(cls.folders.logs.iterdir()):
                    f.write("==> %s\n%s\n" % (log, log.read_text(errors="replace")))
        cls.tmp.cleanup()

    @classmethod
    def requests(cls):
        if not cls.record.exists():
            return []
        return [json.loads(line) for line in cls.record.read_text().splitlines() if line.strip()]

    @staticmethod
    def signed_results(requests):
        return [r for r in requests if r["path"].endswith("/test-result") and r.get("signature") == "valid"]

    @classmethod
    def loopback_results(cls):
        """The signed results so far once they include both loopback measurements, else none."""
        results = cls.signed_results(cls.requests())
        return results if cls.measured(results) >= LOOPBACK else []

    @staticmethod
    def measured(results):
        """The demo procedures that measured what they were meant to."""
        uploaded = [e for r in results for e in json.loads(r["body"])]
        return {e.get("demo_procedure") for e in uploaded if e.get("demo_ok")}

    @classmethod
    def log_text(cls):
        return cls.desktop_log.read_text(errors="replace") if cls.desktop_log.exists() else ""

    def of(self, requests, method, suffix):
        return [r for r in requests if r["method"] == method and r["path"].endswith(suffix)]

    def test_1_desktop_waits_for_the_service(self):
        # Degraded, with error 8 shown, and still running; cleared once the service is there.
        self.assertTrue(self.degraded, self.log_text()[-3000:])
        self.assertTrue(self.alive_without_service, self.log_text()[-3000:])
        self.assertTrue(wait_until(lambda: "runtime_error_resolved" in self.log_text(), 120), self.log_text()[-3000:])

    def test_2_management_token_provisions_and_is_cleared(self):
        self.assertTrue(self.token_placed)
        provisions = self.of(self.first_requests, "POST", "/sensor/actions/provision")
        self.assertEqual([r.get("learned_key") for r in provisions], ["learned"], self.log_text()[-3000:])
        # The device is in the vault, and the management token is gone.
        self.assertTrue(wait_until(lambda: (self.folders.vault / "stronghold").exists(), 60))
        self.assertTrue(wait_until(lambda: not self.token_file.exists(), 60))
        # Neither the token nor the credential inside it reaches a log.
        state = json.loads((self.folders.run / "backend" / "state.json").read_text())
        logs = self.log_text() + (self.folders.logs / "vornhelm.log").read_text(errors="replace")
        for secret in (self.token_text, state["credential"]):
            self.assertNotIn(secret, logs)

    def skip_where_no_procedure_runs(self):
        if not self.first_results and not self.net and "Could not retrieve Ethernet Context" in self.log_text():
            # A virtual adapter (virtio) reports neither duplex mode nor link speed, and the runtime's
            # cycle stops at the Ethernet context before any procedure runs.
            self.skipTest("this machine's network adapter reports no duplex mode or link speed")

    def test_3_real_probes_run_and_their_results_arrive_signed(self):
        self.skip_where_no_procedure_runs()
        self.assertTrue(self.first_results, self.log_text()[-4000:])
        for r in self.first_results:
            self.assertEqual(r.get("digest"), "valid")
        # Loopback measurements through the real Pal probes: a TCP connect and layered HTTPS timing
        # of the backend's own page (certificate checked against the demo's CA).
        measured = self.measured(self.first_results)
        self.assertTrue(LOOPBACK <= measured, sorted(measured))
        for kind in ("/config", "/status", "/procedures/"):
            seen = [r for r in self.first_requests if r["path"].endswith(kind)]
            self.assertTrue(seen and all(r.get("signature") == "valid" for r in seen), kind)

    def test_4_second_instance_hands_over_and_exits_0(self):
        second = subprocess.run([*self.prefix, ARGS.qev_zeruz], env=self.desktop_env, capture_output=True, timeout=120)
        self.assertEqual(second.returncode, 0, second.stdout[-2000:] + second.stderr[-2000:])
        self.assertIsNone(self.desktop.poll(), "the first instance ended")

    def test_5_restart_uses_the_stored_device(self):
        # SIGTERM ends the program cleanly.
        self.desktop.send_signal(signal.SIGTERM)
        self.assertEqual(self.desktop.wait(60), 0)
        before = len(self.requests())
        type(self).desktop = self.start_desktop()
        later = lambda: self.requests()[before:]  # noqa: E731
        configs = wait_until(lambda: self.of(later(), "GET", "/config"))
        self.assertTrue(configs, self.log_text()[-3000:])
        self.assertTrue(all(r.get("signature") == "valid" for r in configs))
        self.assertEqual(self.of(later(), "POST", "/sensor/actions/provision"), [])
        first_device = self.of(self.first_requests, "GET", "/config")[0]["path"]
        self.assertEqual(configs[0]["path"], first_device)

    def test_6_the_log_reader_prints_the_encrypted_log_files(self):
        # tools/read_logs.py with the UID the device registered: the program's own lines, in order.
        devices = json.loads((self.folders.run / "backend" / "state.json").read_text())["devices"]
        self.assertEqual(len(devices), 1, devices)
        logs = self.folders.xdg / "data" / run_agent.APP_ID / "logs"
        read = subprocess.run(["/usr/bin/python3", str(ROOT / "tools" / "read_logs.py"), next(iter(devices)), str(logs)],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(read.returncode, 0, read.stderr)
        lines = read.stdout.splitlines()
        self.assertTrue(any("Starting RPC server at 127.0.0.1:" in line for line in lines), lines[:20])
        self.assertRegex(lines[0], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ")
        # The UID the program derives on this machine is the one it registered.
        if "QEV_ZERUZ_ID" not in self.desktop_env:
            mine = subprocess.run(["/usr/bin/python3", str(ROOT / "tools" / "read_logs.py"), "--this-machine", str(logs)],
                                  capture_output=True, text=True, timeout=120)
            self.assertEqual(mine.returncode, 0, mine.stderr)
            self.assertIn("Starting RPC server at 127.0.0.1:", mine.stdout)
        # Another UID gives no such line.
        wrong = subprocess.run(["/usr/bin/python3", str(ROOT / "tools" / "read_logs.py"), str(uuid.uuid4()), str(logs)],
                               capture_output=True, timeout=120)
        self.assertNotIn(b"Starting RPC server", wrong.stdout)

    def gateway_results(self):
        """The gateway results that arrived so far."""
        uploaded = [e for r in self.signed_results(self.requests()) for e in json.loads(r["body"])]
        return [e for e in uploaded if e.get("demo_procedure") == "gateway"]

    def gateway_trace_figures(self):
        """The trace figures of the gateway results that arrived so far."""
        return [e["demo_figures"]["trace"] for e in self.gateway_results() if "trace" in e.get("demo_figures", {})]

    def test_7_the_gateway_trace_arrives_as_a_path_observation(self):
        arrived = lambda: [r for r in self.requests() if r["path"].endswith("/path-observation-result")]  # noqa: E731
        if not self.traced:
            # On this machine's own network the gateway is the machine's real one: never traced.
            self.skip_where_no_procedure_runs()
            self.assertTrue(wait_until(self.gateway_results), self.log_text()[-4000:])
            self.assertEqual((self.gateway_trace_figures(), arrived()), ([], []))
            return
        uploads = wait_until(arrived)
        self.assertTrue(uploads, (self.gateway_trace_figures(), self.log_text()[-4000:]))
        upload = uploads[0]
        self.assertEqual((upload.get("signature"), upload.get("digest"), upload.get("path_observation")),
                         ("valid", "valid", "accepted"))
        self.assertIn(["Content-Encoding", "gzip"], upload["headers"])
        [observation] = json.loads(upload["body"])
        device = upload["path"].split("/")[2]
        self.assertEqual((observation["sensor_uid"], observation["interface_name"], observation["target_ip"],
                          observation["protocol"]), (device, "eth0", GATEWAY_ADDRESS, "icmp"))
        self.assertEqual(observation["global_config_metadata"], "demo")
        # One series per query, each ending at the gateway, the first hop (nothing after it).
        self.assertTrue(observation["is_destination_reachable"], observation)
        self.assertEqual(len(observation["paths"]), observation["nqueries"], observation)
        for path in observation["paths"]:
            self.assertTrue(path["is_destination_reachable"], path)
            self.assertEqual([(n["ip_address"], n["ttl"]) for n in path["nodes"]], [(GATEWAY_ADDRESS, 1)], path)
            self.assertIsNotNone(path["nodes"][0]["rtt"], path)
        # The reference: traceroute from the agent's namespace finds the same hops.
        reference = subprocess.run([*self.prefix, "traceroute", "-n", "-I", "-q", "1", "-w", "2",
                                    "-m", str(observation["max_ttl"]), GATEWAY_ADDRESS],
                                   capture_output=True, text=True, timeout=60)
        self.assertEqual(reference.returncode, 0, reference.stderr)
        hops = [line.split()[1] for line in reference.stdout.splitlines()[1:] if line.split()]
        self.assertEqual(hops, [n["ip_address"] for n in observation["paths"][0]["nodes"]], reference.stdout)
        # The gateway result shows the trace's outcome.
        figures = wait_until(self.gateway_trace_figures, 60)
        self.assertTrue(figures, self.log_text()[-4000:])
        self.assertRegex(figures[0], r"^%s .*\(reached\)$" % re.escape(GATEWAY_ADDRESS))


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--qev-zeruz", required=True)
    p.add_argument("--vornhelm", required=True)
    p.add_argument("--staging-key", default="")
    ARGS = p.parse_args()
    unittest.main(argv=sys.argv[:1])
