"""What one `_tarnwickEmit` call may cost the program, end to end through the script_run driver:
data past the read bound is refused with an error naming it, whatever its size and under a tight
address space; data within it is sent as it always was; echoes of the type word and the data are
cut.

Memory is judged against a baseline run of the same script whose type word names no entity, so
that the script's own strings and the driver's start-up cancel out.

usage: emit_bounds_test.py <script_run>
"""
import json
import os
import resource
import subprocess
import sys
import unittest

DRIVER = sys.argv[1] if len(sys.argv) > 1 else ""
del sys.argv[1:2]

MIB = 1024 * 1024
BOUND_TEXT = "the data would cost more than 67108864 bytes to read"
EMIT_TARGET = "tarnwick::procedure::javascript::qev::functions::emit"
CONTEXT = {
    "network_key": "net-1",
    "interface_context": {"interface_name": "Wi-Fi", "interface_type": "wifi", "operator": "Wi-Fi"},
    "dhcp_context": {"primary_dns": "192.0.2.53"},
}


def run(script, address_space=None):
    """(lines, exit status, peak resident bytes) of one run of `script`."""
    def limit():
        if address_space:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    proc = subprocess.Popen([DRIVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, preexec_fn=limit)
    proc.stdin.write(json.dumps({"script": script, "context": CONTEXT, "timeout_secs": 120}).encode())
    proc.stdin.close()
    out = proc.stdout.read()
    proc.stdout.close()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    lines = []
    for raw in out.decode(errors="replace").splitlines():
        try:
            lines.append(json.loads(raw))
        except ValueError:
            pass
    return lines, proc.returncode, usage.ru_maxrss * 1024


def emit_script(build, type_word):
    """A script that builds its data with the expression `build` (a text) and emits it."""
    return ("const data = %s; _tarnwickSetExecutionResult({message: String(_tarnwickEmit(%s, data))})"
            % (build, json.dumps(type_word)))


def answer(lines):
    return lines[-1].get("result", {}).get("message", lines[-1])


def errors(lines):
    return [l["log"]["message"] for l in lines if "log" in l and l["log"]["level"] == "ERROR"
            and l["log"]["target"] == EMIT_TARGET]


def entities(lines):
    return [l["entity"] for l in lines if "entity" in l]


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


@unittest.skipUnless(DRIVER and os.path.exists(DRIVER), "script_run is not built")
class BeyondTheBound(unittest.TestCase):
    def test_data_past_the_bound_is_refused_at_a_bounded_cost(self):
        # 16 MiB of numbers once cost 1.9 GB and were sent; 32 MiB under 3 GiB of address space
        # ended the process.
        for mib, address_space in [(16, None), (32, 3 * 1024 * MIB)]:
            build = "'{\"a\":[' + '0,'.repeat(%d) + '0]}'" % (mib * MIB // 2)
            with self.subTest(mib=mib):
                lines, status, peak = run(emit_script(build, "event"), address_space)
                self.assertEqual(status, 0)
                self.assertEqual(answer(lines), "false")
                self.assertEqual(len(errors(lines)), 1, errors(lines))
                self.assertTrue(errors(lines)[0].startswith("Error with tarnwick runtime: InvalidJsonDataEmitted("))
                self.assertIn(BOUND_TEXT, errors(lines)[0])
                self.assertEqual(entities(lines), [])
                _, _, baseline = run(emit_script(build, "none"), address_space)
                print(f"{mib} MiB of numbers: {(peak - baseline) / MIB:.1f} MiB over the baseline", file=sys.stderr)
                self.assertLessEqual(peak - baseline, 64 * MIB)


@unittest.skipUnless(DRIVER and os.path.exists(DRIVER), "script_run is not built")
class WithinTheBound(unittest.TestCase):
    def test_ordinary_and_large_entities_are_sent_as_before(self):
        # An access point as the procedures decode a scan: its information elements an array of
        # byte values.
        ap = ("{bssid: 'aa:bb:cc:dd:ee:' + (i % 100), ssid: 'net' + i, rssi: -40 - (i % 50), channel: 36, "
              "ies: Array.from({length: 450}, (_, k) => (i * 7 + k) % 256)}")
        events = [
            ("4 MiB string", "JSON.stringify({text: 'x'.repeat(4 * 1048576), n: 1})"),
            ("100,000 numbers", "JSON.stringify({values: Array.from({length: 100000}, "
                                "(_, i) => i % 3 === 0 ? i : i % 3 === 1 ? -i : i + 0.5)})"),
            ("1,000 access points", "JSON.stringify({scan: Array.from({length: 1000}, (_, i) => (%s))})" % ap),
        ]
        for name, build in events:
            with self.subTest(name):
                script = ("const data = %s; _tarnwickSetExecutionResult({message: String(_tarnwickEmit('event', data))"
                          " + ' ' + data.length})" % build)
                lines, status, _ = run(script)
                self.assertEqual(status, 0)
                self.assertEqual(answer(lines).split(" ")[0], "true", errors(lines))
                sent = entities(lines)
                self.assertEqual([e["endpoint"] for e in sent], ["event"])
                self.assertEqual(sent[0]["body"], compact(json.loads(sent[0]["body"])))
                self.assertEqual(len(sent[0]["body"]), int(answer(lines).split(" ")[1]))

        lines, _, _ = run(emit_script("JSON.stringify({resolves: [], z: 1, a: {y: [1, -2, 0.25], x: null}})",
                                      "result"))
        self.assertEqual(answer(lines), "true")
        body = json.loads(entities(lines)[0]["body"])
        self.assertEqual((body["z"], body["a"], body["ssid_key"], "resolves" in body),
                         (1, {"x": None, "y": [1, -2, 0.25]}, "net-1", False))


@unittest.skipUnless(DRIVER and os.path.exists(DRIVER), "script_run is not built")
class Echoes(unittest.TestCase):
    def test_a_huge_type_word_is_neither_copied_nor_repeated(self):
        word = "const w = 'x'.repeat(64 * 1048576); "
        lines, status, peak = run(word + "_tarnwickSetExecutionResult({message: String(_tarnwickEmit(w, '{}'))})")
        _, _, baseline = run(word + "_tarnwickSetExecutionResult({message: String(w.length)})")
        self.assertEqual(status, 0)
        self.assertEqual(answer(lines), "true")
        self.assertEqual(errors(lines), ["Failed to interpret entity type: " + "x" * 256 + " [cut]"])
        traces = [l["log"]["message"] for l in lines if "log" in l and l["log"]["message"].startswith("Uploading ")]
        self.assertEqual(traces, ["Uploading " + "x" * 256 + " [cut]"])
        print(f"64 MiB type word: {(peak - baseline) / MIB:.1f} MiB over the baseline", file=sys.stderr)
        self.assertLess(peak - baseline, 32 * MIB)

    def test_echoes_of_the_data_keep_16_kib(self):
        cases = [
            # The issue tracker's refusal repeats the result.
            ("result", "JSON.stringify({big: 'y'.repeat(4 * 1048576)})",
             "Error with tarnwick runtime: InvalidDataEmitted(\"Test result missing 'resolves' array: "
             "{\\\"big\\\":\\\"yyy"),
            # The reader's refusal of a value that is no object repeats the value.
            ("event", "JSON.stringify('z'.repeat(4 * 1048576))",
             "Error with tarnwick runtime: InvalidJsonDataEmitted(Error(\"invalid type: string \\\"zzz"),
        ]
        for type_word, build, start in cases:
            with self.subTest(type_word):
                lines, _, _ = run(emit_script(build, type_word))
                self.assertEqual(answer(lines), "false")
                [line] = errors(lines)
                self.assertTrue(line.startswith(start), line[:200])
                self.assertIn(" [cut]", line)
                self.assertLess(len(line.encode()), 16 * 1024 + 200)


if __name__ == "__main__":
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    from memory_figures import without_huge_pages
    without_huge_pages()
    unittest.main()
