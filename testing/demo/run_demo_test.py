#!/usr/bin/python3
"""`make run`'s script (tools/run_demo.sh, no install, no build) on a build folder whose two programs
are stand-ins that record what they were started with: the token keys made once and kept, the
management token placed for the demo backend, every folder under the run folder, Ctrl-C stopping
all three, and a second run that keeps the keys and leaves a stored device alone."""
import base64
import json
import os
import pathlib
import signal
import subprocess
import tempfile
import time
import unittest

from cryptography.fernet import Fernet

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The environment file appears whole (renamed into place): the test reads it as soon as it exists.
STAND_IN = """#!/bin/sh
env > "$0.env.part" && mv "$0.env.part" "$0.env"
trap 'echo stopped >> "$0.log"; exit 0' TERM INT
echo started >> "$0.log"
while :; do sleep 0.1; done
"""


def wait_until(what, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if what():
            return True
        time.sleep(0.2)
    return what()


class RunDemoTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.build = pathlib.Path(self.tmp.name) / "build"
        bin_dir = self.build / "desktop"
        bin_dir.mkdir(parents=True)
        self.programs = {}
        for name in ("vornhelm", "qev_zeruz"):
            path = bin_dir / name
            path.write_text(STAND_IN)
            path.chmod(0o755)
            self.programs[name] = path
        self.run_dir = self.build / "run"

    def tearDown(self):
        self.tmp.cleanup()

    def start(self):
        env = dict(os.environ, SKIP_DEPS="1", SKIP_BUILD="1")
        for p in self.programs.values():
            for suffix in (".env", ".log"):
                pathlib.Path(str(p) + suffix).unlink(missing_ok=True)
        proc = subprocess.Popen(["bash", str(ROOT / "tools" / "run_demo.sh"), str(self.build)], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        started = wait_until(lambda: all(pathlib.Path(str(p) + ".env").exists() for p in self.programs.values()))
        self.assertTrue(started, proc.stderr.read().decode() if proc.poll() is not None else "stand-ins not started")
        return proc

    def env_of(self, name):
        lines = pathlib.Path(str(self.programs[name]) + ".env").read_text().splitlines()
        return dict(line.split("=", 1) for line in lines if "=" in line)

    def stop(self, proc):
        os.killpg(proc.pid, signal.SIGINT)  # Ctrl-C reaches the terminal's foreground group
        self.assertEqual(proc.wait(60), 0)
        proc.stderr.close()
        for p in self.programs.values():
            self.assertEqual(pathlib.Path(str(p) + ".log").read_text().split(), ["started", "stopped"])

    def test_first_and_second_run(self):
        proc = self.start()
        try:
            keys_file = self.build / "demo-token-keys.env"
            self.assertEqual(keys_file.stat().st_mode & 0o777, 0o600)
            keys = dict(line.split("=", 1) for line in keys_file.read_text().split())
            self.assertEqual(sorted(keys), ["production", "staging"])
            for key in keys.values():
                self.assertEqual(len(base64.urlsafe_b64decode(key)), 32)

            # The management token, as an administrator would place it, made with the staging key
            # for the demo backend and its registration credential.
            settings = self.run_dir / "machine-settings" / "Provisioning.json"
            self.assertEqual(settings.stat().st_mode & 0o777, 0o600)
            value = json.loads(settings.read_text())["ProvisioningToken"]
            self.assertEqual(value["type"], "REG_SZ")
            payload = json.loads(Fernet(keys["staging"].encode()).decrypt(value["text"].encode()))
            state = json.loads((self.run_dir / "backend" / "state.json").read_text())
            endpoints = json.loads((self.run_dir / "backend" / "endpoints.json").read_text())
            self.assertEqual((payload["sensor_gateway_url"], payload["provision_token"], payload["customer_uid"]),
                             (endpoints["url"], state["credential"], state["customer_uid"]))

            service, desktop = self.env_of("vornhelm"), self.env_of("qev_zeruz")
            run = str(self.run_dir.resolve())
            self.assertEqual(service["TARNWICK_VORNHELM_SOCKET"], desktop["TARNWICK_VORNHELM_SOCKET"])
            self.assertEqual(service["TARNWICK_VORNHELM_ALLOWED_CLIENTS"], str(self.programs["qev_zeruz"].resolve()))
            folders = [service[k] for k in ("TARNWICK_VORNHELM_SOCKET", "TARNWICK_PROGRAM_DATA_DIR",
                                             "TARNWICK_MACHINE_SETTINGS_DIR")]
            folders += [desktop[k] for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                                             "XDG_RUNTIME_DIR", "XDG_CONFIG_DIRS", "TARNWICK_EXTRA_CA_FILE")]
            for folder in folders:
                self.assertTrue(folder.startswith(run + "/"), folder)
            self.assertEqual(os.stat(desktop["XDG_RUNTIME_DIR"]).st_mode & 0o777, 0o700)
            for name in ("TARNWICK_NTP_SERVER", "TARNWICK_PUBLIC_IP_URL"):
                self.assertIn("127.0.0.1:", desktop[name])
            # The key never reaches the programs.
            for env in (service, desktop):
                self.assertNotIn(keys["staging"], "\n".join(env.values()))
        finally:
            self.stop(proc)

        # A device in the vault: the second run keeps the keys and places no token.
        settings.unlink()
        vault = self.run_dir / "program-data" / "com.zelvo.ostrelnet.qev.zeruz.desktop"
        vault.mkdir(parents=True, exist_ok=True)
        (vault / "stronghold").write_bytes(b"stored")
        proc = self.start()
        try:
            self.assertEqual(dict(line.split("=", 1) for line in keys_file.read_text().split()), keys)
            self.assertFalse(settings.exists())
            self.assertEqual(json.loads((self.run_dir / "backend" / "endpoints.json").read_text())["url"],
                             endpoints["url"])
        finally:
            self.stop(proc)


if __name__ == "__main__":
    unittest.main()
