"""The bounds of one script run's host calls, end to end: scripts run by the script_run driver
against the Python Pal peers on loopback (`pal_peer.py`, which answers as told, and
`silent_pal_peer.py`, which never answers), and against the real Pal server of local_rpc_serve.

Usage: script_host_call_bounds_test.py <script_run> <python classes folder> [<local_rpc_serve>]
"""
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
DRIVER = sys.argv[1] if len(sys.argv) > 1 else ""
CLASSES = sys.argv[2] if len(sys.argv) > 2 else ""
LOCAL_RPC_SERVE = sys.argv[3] if len(sys.argv) > 3 else ""
from script_pal_test import Peer, reports  # noqa: E402  (reads the same arguments)

del sys.argv[1:4]

MIB = 1024 * 1024
BYTE_BOUND_TEXT = ("TypeError: Error converting from js 'array' into type 'array': "
                   "more than 16777216 bytes outstanding")
COUNT_TEXT = "Too many host calls outstanding: 1024"
REPLY_BOUND_TEXT = ("Could not effectively interpret the script: Host call replies waiting to be "
                    "settled would pass 67108864 bytes")

# `message(n)`: a well-formed message of n bytes, one length-delimited field 1 of zeros, read
# element by element from a Proxy so that the engine holds none of it.
MESSAGE = """
function varint(v) { const out = []; while (v >= 128) { out.push((v % 128) + 128); v = Math.floor(v / 128); } out.push(v); return out; }
function message(n) {
  const head = [10, ...varint(n - 5)];
  return new Proxy([], {get(t, k) {
    if (k === 'length') return n;
    const i = Number(k);
    return Number.isInteger(i) ? (i < head.length ? head[i] : 0) : t[k];
  }});
}
function tryCall(command, request) {
  try { _tarnwickCallPal(command, request); return 'served'; } catch (e) { return e.name + ': ' + e.message; }
}
"""


def run(port, script, timeout_secs=30, linger_ms=0, address_space=None, on_result=None, token=None):
    """Runs the script; returns (lines, exit status, peak resident kB of the driver). `on_result`
    is called as soon as the result line is read, while the driver may still linger."""
    doc = {"script": script, "arguments": None, "timeout_secs": timeout_secs, "context": {"network_key": "net"}}
    cmd = [DRIVER, "--pal", f"127.0.0.1:{port}"]
    if linger_ms:
        cmd += ["--linger-ms", str(linger_ms)]
    if token:
        cmd += ["--rpc-token", token]

    def limit():
        if address_space:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, preexec_fn=limit)
    proc.stdin.write(json.dumps(doc))
    proc.stdin.close()
    lines = []
    for line in proc.stdout:
        try:
            lines.append(json.loads(line))
        except ValueError:
            continue
        if on_result and ("result" in lines[-1] or "error" in lines[-1]):
            on_result()
    proc.stdout.close()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return lines, proc.returncode, usage.ru_maxrss


def outcome(lines):
    last = lines[-1] if lines else {}
    return last.get("result", last.get("error"))


@unittest.skipUnless(DRIVER and pathlib.Path(DRIVER).exists(), "script_run is not built")
class RequestBytesTest(unittest.TestCase):
    def setUp(self):
        self.peer = Peer()

    def tearDown(self):
        self.peer.close()

    def test_a_claimed_length_is_refused_before_an_element_is_read(self):
        # Under 3 GiB of address space, where reserving 2**32-1 bytes ends the process.
        script = MESSAGE + """
        const huge = []; huge.length = 2**32 - 1;
        let reads = 0;
        const proxied = new Proxy(huge, {get(t, k) { if (k !== 'length') reads++; return k === 'length' ? t.length : 1; }});
        const cases = [['TcpPing', huge], ['TcpPing', proxied], ['GetWifiContext', message(20 * 1048576)],
                       ['TcpPing', message(16 * 1048576 + 1)]];
        for (const [command, request] of cases) _tarnwickLog('R ' + tryCall(command, request));
        _tarnwickLog('R reads ' + reads);
        _tarnwickSetExecutionResult({success: true});
        """
        lines, status, _ = run(self.peer.port, script, address_space=3 * 1024 * MIB)
        self.assertEqual(status, 0)
        self.assertEqual(reports(lines), [BYTE_BOUND_TEXT] * 4 + ["reads 0"])
        self.assertEqual(outcome(lines), {"success": True})
        self.assertEqual(self.peer.requests(), [])

    def test_a_length_that_cannot_be_read_throws_and_sends_nothing(self):
        script = MESSAGE + """
        const throwing = new Proxy([], {get(t, k) { if (k === 'length') throw new Error('boom'); return t[k]; }});
        const symbol = new Proxy([], {get(t, k) { return k === 'length' ? Symbol('n') : t[k]; }});
        for (const request of [throwing, symbol]) _tarnwickLog('R ' + tryCall('TcpPing', request));
        _tarnwickSetExecutionResult({success: true});
        """
        lines, status, _ = run(self.peer.port, script)
        self.assertEqual(status, 0)
        self.assertEqual(reports(lines), ["TypeError: Error converting from js 'exception' into type 'array'"] * 2)
        self.assertEqual(outcome(lines), {"success": True})
        self.assertEqual(self.peer.requests(), [])

    def test_request_bytes_count_until_their_call_settles(self):
        # Four of the largest requests the platform layer takes fill the bound; the fifth waits for
        # one of them to settle.
        script = MESSAGE + """
        const big = message(4194304);
        const out = [];
        const calls = [];
        for (let i = 0; i < 5; i++) {
          try { calls.push(_tarnwickCallPal('GetWifiContext', big)); out.push('served'); }
          catch (e) { out.push(e.name + ': ' + e.message); }
        }
        (async () => {
          await calls[0];
          out.push(tryCall('GetWifiContext', big));
          await Promise.all(calls);
          for (const o of out) _tarnwickLog('R ' + o);
          _tarnwickSetExecutionResult({success: true});
        })();
        """
        lines, _, _ = run(self.peer.port, script)
        self.assertEqual(reports(lines), ["served"] * 4 + [BYTE_BOUND_TEXT, "served"])
        self.assertEqual(outcome(lines), {"success": True})
        self.assertEqual(len(self.peer.requests()), 5)


@unittest.skipUnless(DRIVER and pathlib.Path(DRIVER).exists(), "script_run is not built")
class CallCountTest(unittest.TestCase):
    def test_the_count_falls_only_when_outcomes_are_applied(self):
        peer = Peer()
        self.addCleanup(peer.close)
        script = MESSAGE + """
        const calls = [];
        for (let i = 0; i < 1024; i++) calls.push(_tarnwickCallPal('GetWifiContext', []));
        _tarnwickLog('R top ' + tryCall('GetWifiContext', []));
        (async () => {
          const seen = new Set();
          for (let i = 0; i < 50; i++) { await null; seen.add(tryCall('GetWifiContext', [])); }
          _tarnwickLog('R loop ' + [...seen].join());
          await calls[0];
          _tarnwickLog('R after ' + tryCall('GetWifiContext', []));
          _tarnwickSetExecutionResult({success: true});
        })();
        """
        lines, _, _ = run(peer.port, script)
        self.assertEqual(reports(lines), ["top TypeError: " + COUNT_TEXT, "loop TypeError: " + COUNT_TEXT,
                                          "after served"])
        self.assertEqual(outcome(lines), {"success": True})
        self.assertEqual(len(peer.requests()), 1025)

    def test_a_run_that_ends_cancels_its_calls_at_once(self):
        peer = subprocess.Popen(["/usr/bin/python3", str(HERE / "silent_pal_peer.py")],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(peer.stdout.close)
        self.addCleanup(peer.wait, 10)
        self.addCleanup(peer.stdin.close)
        port = json.loads(peer.stdout.readline())["port"]
        # The calls are given six seconds to reach the server before the 1025th throws (a loaded
        # machine serves 1024 new streams slowly).
        script = """
        for (let i = 0; i < 1100; i++) {
          if (i === 1024) { const until = Date.now() + 6000; while (Date.now() < until) {} }
          _tarnwickCallPal('GetWifiContext', []);
        }
        """
        ended = []
        lines, _, _ = run(port, script, linger_ms=4000, on_result=lambda: ended.append(time.monotonic()))
        self.assertEqual(outcome(lines), "Could not effectively interpret the script: " + COUNT_TEXT)
        peer.stdin.write('{"op": "stats"}\n')
        peer.stdin.flush()
        stats = json.loads(peer.stdout.readline())
        self.assertEqual((stats["arrived"], stats["ended"]), (1024, 1024))
        # The outer deadline would have been 40 s away; the driver lingered 4 s with its channel.
        self.assertLess(max(stats["ended_at"]) - ended[0], 1.0)


@unittest.skipUnless(DRIVER and pathlib.Path(DRIVER).exists(), "script_run is not built")
class RepliesTest(unittest.TestCase):
    def test_replies_waiting_to_be_settled_are_bounded(self):
        peer = Peer()
        self.addCleanup(peer.close)
        peer.set("getPcapBetween", [{"size": 4 * MIB}])
        # The replies arrive while top-level code keeps the job phase from settling any of them.
        script = """
        const tally = {};
        const count = k => { tally[k] = (tally[k] || 0) + 1; };
        const calls = [];
        for (let i = 0; i < 200; i++) {
          calls.push(_tarnwickCallPal('GetPcap', []).then(r => {
            if (r.startsWith('{"success":true') && r.length > 8 * 1048576) count('whole reply');
            else count(JSON.parse(r).error_message);
          }));
        }
        const until = Date.now() + 8000; while (Date.now() < until) {}
        Promise.all(calls).then(() => {
          _tarnwickLog('R ' + JSON.stringify(tally));
          _tarnwickSetExecutionResult({success: true});
        });
        """
        lines, _, peak_kb = run(peer.port, script, timeout_secs=60)
        print(f"peak resident set of the driver: {peak_kb // 1024} MiB; {reports(lines)}", file=sys.stderr)
        self.assertEqual(outcome(lines), {"success": True})
        tally = json.loads(reports(lines)[0])
        self.assertEqual(sum(tally.values()), 200)
        self.assertEqual(set(tally) - {"whole reply"}, {REPLY_BOUND_TEXT})
        self.assertGreater(tally.get("whole reply", 0), 0)
        # Unbounded, the 200 texts alone would be 1.6 GB.
        self.assertLess(peak_kb * 1024, 700 * MIB)


@unittest.skipUnless(DRIVER and LOCAL_RPC_SERVE and pathlib.Path(LOCAL_RPC_SERVE).exists(),
                     "script_run or local_rpc_serve is not built")
class RealPlatformLayerTest(unittest.TestCase):
    def test_many_small_calls_settle_as_one_alone(self):
        with tempfile.TemporaryDirectory() as tmp:
            token = pathlib.Path(tmp) / "rpc-token"
            token.write_text("bounds-test-token")
            server = subprocess.Popen([LOCAL_RPC_SERVE, "--token-file", str(token)], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            self.addCleanup(server.stdout.close)
            self.addCleanup(server.wait, 20)
            self.addCleanup(server.stdin.close)
            port = int(server.stdout.readline().split()[1])
            script = """
            (async () => {
              const alone = await _tarnwickCallPal('GetNetworkInterface', []);
              const many = await Promise.all(Array.from({length: 200}, () => _tarnwickCallPal('GetNetworkInterface', [])));
              _tarnwickLog('R ' + JSON.parse(alone).success);
              _tarnwickLog('R ' + many.filter(r => r !== alone).length + ' differ');
              _tarnwickSetExecutionResult({success: true});
            })();
            """
            lines, _, _ = run(port, script, token="bounds-test-token")
        self.assertEqual(outcome(lines), {"success": True})
        self.assertEqual(reports(lines), ["true", "0 differ"])


if __name__ == "__main__":
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
    from memory_figures import without_huge_pages
    without_huge_pages()
    unittest.main()
