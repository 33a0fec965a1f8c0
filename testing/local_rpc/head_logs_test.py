"""The Head device facts, debug logs and log level through local_rpc_serve with the program's
logging started on a temporary log folder; archives are read back with Python's zipfile.

Usage: head_logs_test.py --driver PATH --python-dir DIR
"""
import argparse
import io
import os
import re
import sys
import time
import zipfile

import grpc

import local_rpc_serve_test as base
from local_rpc_serve_test import check, expect

OK = grpc.StatusCode.OK


def entries(reply_bytes, models):
    archive = models.Logging.DebugLogsResponse.FromString(reply_bytes).result
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        return [(i.filename, z.read(i).decode("utf-8", "replace")) for i in z.infolist()], len(archive)


def debug_logs(s, models, log_type=None):
    req = models.Logging.DebugLogsRequest()
    if log_type is not None:
        req.options.log_type = log_type
    return s.call("/tarnwick.Head/GetDebugLogs", req.SerializeToString())


def log_level(s, models, level=None):
    req = models.UpdateLogLevelRequest()
    if level is not None:
        req.log_level = level
    return s.call("/tarnwick.Head/UpdateLogLevel", req.SerializeToString())


def test_device_and_logs(root):
    import services.head.models_pb2 as models
    log_dir = os.path.join(root, "logs")
    os.makedirs(log_dir)
    s = base.Server(env={"QEV_ZERUZ_ID": "head-logs-agent"}, test_methods=False, args=["--log-dir", log_dir])
    try:
        code, text, reply = s.call("/tarnwick.Head/GetDeviceContext")
        if code == OK:
            mac = models.GetDeviceContextResponse.FromString(reply).mac_address
            check("MAC address text", re.fullmatch(r"([0-9A-F]{2}:){5}[0-9A-F]{2}", mac) is not None, mac)
        else:
            check("device context failure is UNKNOWN and logged", code == grpc.StatusCode.UNKNOWN and
                  s.wait_log(lambda e: e["message"] == "Error getting DeviceContext") is not None, f"{code} {text}")
        code, text, reply = s.call("/tarnwick.Head/GetSystemInformation")
        check("system information", code == OK or code == grpc.StatusCode.UNKNOWN, f"{code} {text}")
        expect("app activity", s.call("/tarnwick.Head/GetAppActivity"), OK)
        for path in ("/tarnwick.Head/Shutdown", "/tarnwick.Head/CheckShutdown"):
            expect(path, s.call(path, b"\x08\x05" if path.endswith("/Shutdown") else b""),
                   grpc.StatusCode.UNIMPLEMENTED, "not implemented")

        bad = log_level(s, models, "tarnwick=loud")
        check("bad filter refused", bad[0] == grpc.StatusCode.INTERNAL and
              bad[1].startswith("Failed to update file log level: Invalid log filter 'tarnwick=loud': "), str(bad[:2]))
        err = s.wait_log(lambda e: e["message"] == "Failed to update file log level")
        check("bad filter logged with err", err is not None and err["level"] == "ERROR" and "err" in err["fields"], str(err))
        check("request logged, present",
              s.wait_log(lambda e: e["message"] == 'Received log level update: Some("tarnwick=loud")') is not None)
        expect("trace level", log_level(s, models, "trace"), OK)
        expect("an error notice", s.call("/tarnwick.Head/CreateError", b"\x08\x0d"), OK)

        expect("refused log type with a separator", debug_logs(s, models, "../x"), grpc.StatusCode.INTERNAL)
        expect("refused empty log type", debug_logs(s, models, ""), grpc.StatusCode.INTERNAL)
        expect("refused log type named like a log file", debug_logs(s, models, "logs.merged"), grpc.StatusCode.INTERNAL)
        check("nothing written by refusals", not os.path.exists(os.path.join(root, "x")) and
              all(n.startswith("logs") for n in os.listdir(log_dir)), str(os.listdir(log_dir)))

        # The log files are written by a thread of their own: wait until the trace line is there.
        found = None
        end = time.monotonic() + 30
        while time.monotonic() < end and found is None:
            code, text, reply = debug_logs(s, models)
            if code == OK:
                names, size = entries(reply, models)
                if any("Received Create Error request" in t for n, t in names if n.startswith("logs")):
                    found = (names, size)
            time.sleep(0.2)
        check("trace lines reach the log files after the level change", found is not None)
        if found:
            names, size = found
            check("context entry last", names[-1][0] == "context" and names[-1][1].startswith("{"), names[-1][0])
            check("archive size traced", s.wait_log(lambda e: e["message"] == f"Returning compressed logs with size {size}b")
                  is not None)
        expect("default level restored", log_level(s, models), OK)
        check("request logged, absent", s.wait_log(lambda e: e["message"] == "Received log level update: None") is not None)

        code, text, reply = debug_logs(s, models, "merged.log")
        check("merged archive", code == OK, f"{code} {text}")
        if code == OK:
            names, _ = entries(reply, models)
            check("merged entries", [n for n, _ in names] == ["merged.log", "context"], str([n for n, _ in names]))
            check("merged holds the log text", "Received Create Error request" in names[0][1])
        code, text, reply = debug_logs(s, models)
        check("the merged file stays behind and is archived too",
              code == OK and "merged.log" in [n for n, _ in entries(reply, models)[0]], f"{code} {text}")
    finally:
        s.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--python-dir", required=True)
    return base.run_in_temp(parser.parse_args(), test_device_and_logs)


if __name__ == "__main__":
    sys.exit(main())
