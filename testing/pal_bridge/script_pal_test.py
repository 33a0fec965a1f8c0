"""`_tarnwickCallPal` end to end: scripts run by the script_run driver call the Python Pal peer on
loopback, and report what they received through `_tarnwickLog` lines starting with "R ".

Usage: script_pal_test.py <script_run> <python classes folder>
"""
import json
import pathlib
import subprocess
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
DRIVER = sys.argv[1] if len(sys.argv) > 1 else ""
CLASSES = sys.argv[2] if len(sys.argv) > 2 else ""
TOKEN = "feedc0de"

COMMANDS = [
    ("Curl", "Curl", "tarnwick.CurlResponse"),
    ("TcpPing", "TcpPing", "tarnwick.TcpPing.Response"),
    ("Request", "Request", "tarnwick.HttpResponse"),
    ("ResolveDns", "ResolveDns", "tarnwick.ResolveDnsResponse"),
    ("ReverseDns", "ReverseDns", "tarnwick.ReverseDnsResponse"),
    ("ApScan", "ApScan", "tarnwick.ApScan.Response"),
    ("IcmpTraceroute", "IcmpTraceroute", "tarnwick.IcmpTracerouteResponse"),
    ("IcmpPing", "IcmpPing", "tarnwick.IcmpPing.Response"),
    ("GetDHCPLeaseInfo", "GetDHCPLeaseInfo", "tarnwick.GetDhcpLeaseInfoResponse"),
    ("CheckWifiAssociation", "CheckWifiAssociation", "tarnwick.AssociationResponse"),
    ("SslGetCertInfo", "SslGetCertInfo", "tarnwick.SslGetCertInfoResponse"),
    ("GetRoamEvents", "GetRoamEvents", "tarnwick.RoamEvents.Response"),
    ("PreserveRoamEvents", "PreserveRoamEvents", "google.protobuf.Empty"),
    ("GetPcap", "getPcapBetween", "tarnwick.PcapLogsResponse"),
    ("GetWifiContext", "GetWifiContext", "tarnwick.GetWifiContextResponse"),
    ("GetNetworkContext", "GetNetworkContext", "tarnwick.GetNetworkContextResponse"),
    ("GetSystemActivity", "GetSystemActivity", "tarnwick.SystemActivity.Response"),
    ("GetSystemInformation", "GetSystemInformation", "tarnwick.SystemInformation.Response"),
    ("PathObservation", "PathObservation", "tarnwick.PathObservation.Response"),
    ("GetNetworkInterface", "GetNetworkInterface", "tarnwick.GetNetworkInterfaceResponse"),
    ("Iperf3", "Iperf3", "tarnwick.Iperf3.Response"),
]

PATH_SWITCH = "workstation_zeruz_dangerous_internal_only_windows_path_observation_testing"
CONTEXT = {"network_key": "net"}


def device_config(features):
    config = {"global": {"procedures": [], "restrictions": [], "test_unmanaged_networks": False},
              "wifi": {}, "ethernet": {}}
    if features is not None:
        config["global"]["features"] = features
    return config


class Peer:
    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(HERE / "pal_peer.py"), CLASSES],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = json.loads(self.proc.stdout.readline())["port"]

    def send(self, command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def set(self, method, actions):
        return self.send({"op": "set", "method": method, "actions": actions})

    def requests(self):
        return self.send({"op": "requests"})["requests"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        self.proc.stdout.close()


def run(peer, script, config=None, context=CONTEXT, timeout_secs=30):
    config = config or device_config(None)
    doc = {"script": script, "arguments": None, "timeout_secs": timeout_secs,
           "device_config": config, "procedure": None, "context": context}
    out = subprocess.run([DRIVER, "--pal", f"127.0.0.1:{peer.port}", "--rpc-token", TOKEN],
                         input=json.dumps(doc), capture_output=True, text=True, timeout=60)
    lines = []
    for line in out.stdout.splitlines():
        try:
            lines.append(json.loads(line))
        except ValueError:
            continue
    return lines


def reports(lines):
    """The texts of the script's "R " lines, in order."""
    return [l["log"]["message"][2:] for l in lines
            if "log" in l and l["log"]["message"].startswith("R ")]


# Calls `call` and logs what the promise settles with: "ok <json>" or "rejected <name>: <message>".
REPORT = """
function report(tag, p) {
  return p.then(r => _tarnwickLog('R ' + tag + ' ok ' + r),
                e => _tarnwickLog('R ' + tag + ' rejected ' + e.name + ': ' + e.message));
}
function bytesOf(r) { return JSON.parse(r).response.map(b => (b < 16 ? '0' : '') + b.toString(16)).join(''); }
"""


def failure(text):
    return json.dumps({"success": False, "response": [], "error_message": text},
                      separators=(",", ":"), ensure_ascii=False)


@unittest.skipUnless(DRIVER and pathlib.Path(DRIVER).exists(), "script_run is not built")
class ScriptPalTest(unittest.TestCase):
    def setUp(self):
        self.peer = Peer()

    def tearDown(self):
        self.peer.close()

    def test_wrong_arguments_throw_at_once_and_call_nothing(self):
        script = REPORT + """
        const calls = ["_tarnwickCallPal('Curl')", "_tarnwickCallPal(5, [])",
                       "_tarnwickCallPal('Curl', new Uint8Array([1]))", "_tarnwickCallPal('Curl', 'ab')",
                       "_tarnwickCallPal('Curl', [256])", "_tarnwickCallPal('Curl', [-1])",
                       "_tarnwickCallPal('Curl', ['1'])"];
        for (const c of calls) {
          try { eval(c); _tarnwickLog('R no throw'); } catch (e) { _tarnwickLog('R ' + e.name + ': ' + e.message); }
        }
        _tarnwickSetExecutionResult({success: true});
        """
        self.assertEqual(reports(run(self.peer, script)), [
            "TypeError: Error calling function with 1 argument(s) while 2 where expected",
            "TypeError: Error converting from js 'int' into type 'string'",
            "TypeError: Error converting from js 'object' into type 'array'",
            "TypeError: Error converting from js 'string' into type 'array'",
            "TypeError: Error converting from js 'i32' into type 'u8': Overflow",
            "TypeError: Error converting from js 'i32' into type 'u8': Underflow",
            "TypeError: Error converting from js 'string' into type 'i32'",
        ])
        self.assertEqual(self.peer.requests(), [])

    def test_unknown_names_reject_after_returning_a_promise(self):
        script = REPORT + """
        const p = _tarnwickCallPal('getPcapBetween', []);
        _tarnwickLog('R pending ' + (p instanceof Promise));
        report('a', p);
        report('b', _tarnwickCallPal('curl', [1, 2]));
        """
        prefix = ("rejected TypeError: Error converting from 'TarnwickError' into js 'Error': Could not "
                  "effectively interpret the script: PAL command called that isn't handled by runtime: ")
        self.assertEqual(reports(run(self.peer, script)),
                         ["pending true", "a " + prefix + "getPcapBetween", "b " + prefix + "curl"])
        self.assertEqual(self.peer.requests(), [])

    def test_outcomes_of_a_call(self):
        cases = [
            ({"messages": ["0a0131"]}, "[]",
             json.dumps({"success": True, "response": [10, 1, 49], "error_message": ""}, separators=(",", ":"))),
            ({}, "[]", failure("code: 'Internal error', message: \"Missing response message.\"")),
            ({"messages": ["0a0132", "0a0133"]}, "[]",
             json.dumps({"success": True, "response": [10, 1, 50], "error_message": ""}, separators=(",", ":"))),
            ({"code": 7, "details": "say \"no\"\\\n"}, "[]",
             failure("code: 'The caller does not have permission to execute the specified operation', "
                     "message: \"say \\\"no\\\"\\\\\\n\"")),
            ({"code": 12}, "[]", failure("code: 'Operation is not implemented or not supported'")),
            ({"messages": ["0a05ab"]}, "[]",
             failure("code: 'Internal error', message: \"failed to decode Protobuf message: "
                     "GetDhcpLeaseInfoResponse.dhcp_lease_info: buffer underflow\"")),
            ({"messages": ["0a0131"]}, "[10, 5, 97]",
             failure("failed to decode Protobuf message: GetDhcpLeaseInfoRequest.interface: buffer underflow")),
        ]
        for action, request, expected in cases:
            with self.subTest(action=action, request=request):
                self.peer.set("GetDHCPLeaseInfo", [action])
                got = reports(run(self.peer, REPORT + f"report('x', _tarnwickCallPal('GetDHCPLeaseInfo', {request}));"))
                self.assertEqual(got, ["x ok " + expected])
        sent = self.peer.requests()
        self.assertEqual(len(sent), len(cases) - 1)  # the undecodable request never left
        self.assertTrue(all(r["authorization"] == "Bearer " + TOKEN for r in sent))

    def test_concurrent_calls_settle_as_they_finish(self):
        # The first call is answered only once the script has seen the second's result and made a
        # third call.
        self.peer.set("Curl", [{"wait": "b-seen", "messages": []}])
        self.peer.set("TcpPing", [{"messages": []}])
        self.peer.set("GetSystemInformation", [{"opens": "b-seen", "code": 2}])
        script = REPORT + """
        report('a', _tarnwickCallPal('Curl', []));
        report('b', _tarnwickCallPal('TcpPing', [])).then(() => report('c', _tarnwickCallPal('GetSystemInformation', [])));
        """
        got = [r.split(" ")[0] for r in reports(run(self.peer, script))]
        self.assertEqual(got[0], "b")  # a is still held when b settles
        self.assertEqual(sorted(got[1:]), ["a", "c"])

    def test_a_stalled_call_resolves_with_the_deadline_status(self):
        # The call gets what remains of the run's budget: the 1 s time-out plus the 10 s outer margin.
        self.peer.set("Iperf3", [{"wait": "never"}])
        got = reports(run(self.peer, REPORT + "report('x', _tarnwickCallPal('Iperf3', []));", timeout_secs=1))
        self.assertEqual(len(got), 1)
        self.assertTrue(got[0].startswith(
            "x ok " + failure("code: 'Deadline expired before operation could complete'")[:-2]), got[0])

    def test_stopped_server(self):
        self.peer.send({"op": "stop"})
        got = reports(run(self.peer, REPORT + "report('x', _tarnwickCallPal('GetWifiContext', []));"))
        self.assertEqual(len(got), 1)
        self.assertTrue(got[0].startswith("x ok " + failure("code: 'The service is currently unavailable'")[:-2]), got[0])

    def test_every_reply_reencoded_without_unknown_fields(self):
        expected = {}
        for name, method, reply in COMMANDS:
            expected[name] = self.peer.set(method, [{"sample": reply}])["expected"]
        script = REPORT + "".join(
            f"_tarnwickCallPal('{name}', []).then(r => _tarnwickLog('R {name} ' + bytesOf(r)));\n"
            for name, _, _ in COMMANDS)
        got = dict(r.split(" ", 1) for r in reports(run(self.peer, script, config=device_config({PATH_SWITCH: True}))))
        self.assertEqual(got, expected)

    def test_path_observation_gate(self):
        refused = failure("PathObservation PAL command called without feature flag enabled on Windows")
        self.peer.set("PathObservation", [{"messages": ["1001"]}])
        ok = json.dumps({"success": True, "response": [16, 1], "error_message": ""}, separators=(",", ":"))
        cases = [
            ("no features", device_config(None), CONTEXT, refused),
            ("switch false", device_config({PATH_SWITCH: False}), CONTEXT, refused),
            ("switch null", device_config({PATH_SWITCH: None}), CONTEXT, refused),
            ("other switch only", device_config({"workstation_zeruz_capture_path_observations": True}),
             CONTEXT, refused),
            ("switch true", device_config({PATH_SWITCH: True}), CONTEXT, ok),
        ]
        for name, config, context, result in cases:
            with self.subTest(name):
                got = reports(run(self.peer, REPORT + "report('x', _tarnwickCallPal('PathObservation', []));",
                                  config=config, context=context))
                self.assertEqual(got, ["x ok " + result])
        self.assertEqual(len(self.peer.requests()), 1)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
