"""script_run against a real Pal server on loopback: the driver's output contract, the AS look-up's
DnsTxtLookup call with its bearer token, and calls that fail as a closed port would.

usage: script_run_test.py <script_run> <generated python dir>
"""
import importlib
import json
import pathlib
import subprocess
import sys
import threading
import unittest
from concurrent import futures

import grpc

DRIVER = sys.argv[1]
ROOT = pathlib.Path(sys.argv[2])
sys.path.insert(0, str(ROOT))
dns_pb2 = importlib.import_module("services.pal.dns_pb2")

TOKEN = "0123456789abcdef"
CONTEXT = {
    "network_key": "net-1",
    "interface_context": {"interface_name": "Wi-Fi", "interface_type": "wifi", "operator": "Wi-Fi"},
    "dhcp_context": {"primary_dns": "192.0.2.53"},
    "wifi_context": {"ssid": "office", "signal_level": 61, "band": "5"},
}


class PalServer:
    def __init__(self):
        self.seen = []
        self.lock = threading.Lock()
        handler = grpc.method_handlers_generic_handler("tarnwick.Pal", {
            "DnsTxtLookup": grpc.unary_unary_rpc_method_handler(
                self.dns_txt_lookup,
                request_deserializer=dns_pb2.DnsTxtLookupRequest.FromString,
                response_serializer=dns_pb2.DnsTxtLookupResponse.SerializeToString),
        })
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        self.server.add_generic_rpc_handlers((handler,))
        self.port = self.server.add_insecure_port("127.0.0.1:0")
        self.server.start()

    def dns_txt_lookup(self, request, context):
        metadata = dict(context.invocation_metadata())
        with self.lock:
            self.seen.append(request.hostname)
        if metadata.get("authorization") != "Bearer " + TOKEN:
            context.abort(grpc.StatusCode.UNAUTHENTICATED, "bad token")
        reply = dns_pb2.DnsTxtLookupResponse()
        reply.success.records.extend(["64500 | 192.0.2.0/24 | ZZ", "64501"])
        return reply


def run(inp, *args):
    out = subprocess.run([DRIVER, *args], input=json.dumps(inp).encode(), stdout=subprocess.PIPE, timeout=60)
    assert out.returncode == 0
    lines = []
    for raw in out.stdout.decode().splitlines():
        try:
            lines.append(json.loads(raw))
        except ValueError:
            pass  # the engine's own reports
    return lines


def last(lines):
    return lines[-1]


class ScriptRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pal = PalServer()

    @classmethod
    def tearDownClass(cls):
        cls.pal.server.stop(None)

    def as_lookup(self, *args):
        lines = run({"script": "_tarnwickAsLookup('192.0.2.1').then(a => _tarnwickSetExecutionResult({message: a}))",
                     "context": CONTEXT}, *args)
        return json.loads(last(lines)["result"]["message"])

    def test_as_lookup_carries_the_token(self):
        self.assertEqual(self.as_lookup("--pal", "127.0.0.1:%d" % self.pal.port, "--rpc-token", TOKEN),
                         {"success": True, "asn": "AS64500"})
        self.assertIn("1.2.0.192.origin.asn.cymru.com", self.pal.seen)
        refused = self.as_lookup("--pal", "127.0.0.1:%d" % self.pal.port, "--rpc-token", "wrong")
        self.assertEqual(refused["error"], "AS lookup failed for 192.0.2.1: code: 'The request does not have valid "
                                           "authentication credentials', message: bad token")

    def test_without_pal_calls_fail_as_a_closed_port(self):
        answer = self.as_lookup()
        self.assertTrue(answer["error"].startswith(
            "AS lookup failed for 192.0.2.1: code: 'The service is currently unavailable'"), answer)

    def test_output_contract(self):
        script = """
          _tarnwickLog('started', 'debug');
          _tarnwickEmit('result', JSON.stringify({resolves: ['OLD'], x: 1}));
          _tarnwickEmit('issue', JSON.stringify({code: 'NEW'}));
          _tarnwickEmit('pathobservation', '{}');
          _tarnwickSetExecutionResult({message: [_tarnwickGetExistingIssueUid('OLD'),
              _tarnwickGetExistingIssueUid('NEW') !== undefined, _tarnwickGetExistingIssueUid('other')].join('|')});
        """
        uid = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"
        lines = run({"script": script, "context": CONTEXT, "procedure": None,
                     "global_state": {"version": "1.2.3"},
                     "known_issues": [{"code": "OLD", "network_key": "net-1", "uid": uid},
                                      {"code": "other", "network_key": "net-2", "uid": uid}]})
        kinds = [next(iter(line)) for line in lines]
        self.assertEqual(kinds[-1], "result")
        self.assertEqual(last(lines)["result"], {"success": False, "message": uid + "|true|"})
        logs = [line["log"] for line in lines if "log" in line]
        self.assertIn({"level": "DEBUG", "target": "tarnwick::procedure::javascript::qev::functions::log",
                       "message": "started", "fields": {}}, logs)
        entities = [line["entity"] for line in lines if "entity" in line]
        self.assertEqual([e["endpoint"] for e in entities], ["test-result", "issue", "path-observation-result"])
        result = json.loads(entities[0]["body"])
        self.assertEqual((result["x"], result["code_revision"], result["ssid_key"], result["wifi_signal_level"],
                          result["wifi_band"], "resolves" in result), (1, "1.2.3", "net-1", -61, "5", False))
        self.assertEqual(entities[0]["body"], json.dumps(result, separators=(",", ":"), sort_keys=True))

    def test_failures(self):
        cases = [
            ({"script": "for (;;) {}", "timeout_secs": 1, "context": CONTEXT},
             "Could not effectively interpret the script: Script execution timed out after 1"),
            ({"script": "1\u0000", "context": CONTEXT}, "Could not effectively interpret the script: "),
            ({"script": "_tarnwickLog()", "context": CONTEXT},
             "Could not effectively interpret the script: Error calling function with 0 argument(s) while 1 where "
             "expected"),
            ({"script": "1", "context": None},
             "Could not effectively interpret the script: No Context set when procedure was run"),
        ]
        for inp, prefix in cases:
            got = last(run(inp))
            self.assertTrue(got.get("error", "").startswith(prefix), (inp, got))
        got = last(run({"script": "_tarnwickSetExecutionResult({message: String(_tarnwickEmit('result', "
                                  "'{\"resolves\":[]}'))})", "context": CONTEXT, "global_state": None}))
        self.assertEqual(got, {"result": {"success": False, "message": "false"}})
        self.assertIn("error", last(run({"arguments": None})))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
