"""Independent reference for the codec: the Python classes generated from the same schema.

  reencode  reads "<full message name> <hex>" lines, parses each with the Python class and prints
            the hex of its serialisation (or "ERR <text>").
  samples   prints "<full message name> <hex>" for messages built here with the Python API.
"""
import importlib
import pathlib
import sys

from google.protobuf import symbol_database

ROOT = pathlib.Path(sys.argv[2])
sys.path.insert(0, str(ROOT))
for path in sorted(ROOT.rglob("*_pb2.py")):
    importlib.import_module(".".join(path.relative_to(ROOT).with_suffix("").parts))

from google.protobuf import empty_pb2  # noqa: E402,F401
from services.head import models_pb2 as head  # noqa: E402
from services.pal import curl_pb2, http_pb2, network_context_pb2, ping_pb2, scan_pb2  # noqa: E402

db = symbol_database.Default()


def reencode():
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        name, data = parts[0], bytes.fromhex(parts[1] if len(parts) > 1 else "")
        try:
            msg = db.GetSymbol(name)()
            msg.ParseFromString(data)
            print(msg.SerializeToString(deterministic=True).hex().upper())
        except Exception as e:  # report, never stop: the C++ side compares line by line
            print("ERR", type(e).__name__, str(e).replace("\n", " "))


def samples():
    out = [
        http_pb2.HttpResponse(failure=0),
        head.GetKeyValueResponse(value=""),
        head.ErrorMessage.CreateMessageRequest(message=6),
        head.AppActivity(system_memory_bytes=0, system_cpu_cores=0),
        head.Logging.DebugLogsRequest(options=head.Logging.PersistLogsOptions()),
        ping_pb2.TcpPing.Request(target_ip="10.0.0.1", target_port=443, num_packets=3, tos=0),
        ping_pb2.IcmpPing.Response(
            target="8.8.8.8",
            success=ping_pb2.IcmpPing.SuccessResponse(
                items=[ping_pb2.IcmpPing.Item(ttl=57, rtt_ms=0), ping_pb2.IcmpPing.Item(error=-3)],
                mtr_sent_packets=2)),
        network_context_pb2.GetWifiContextResponse(
            wifi_context=network_context_pb2.WifiContext(ssid="café", signal_noise=-90, band="5")),
        scan_pb2.RoamEvents.Response(events=[
            scan_pb2.RoamEvent(reason=5),
            scan_pb2.RoamEvent(reason=scan_pb2.ROAM_REASON_DISCONNECTED, message="")]),
        scan_pb2.Network(ssid="n", rssi=-70, channel=165, information_elements=b"\x00\x03abc",
                         frequency=0),
        scan_pb2.GetPcapLogsRequest(start=scan_pb2.SystemTime(), end=scan_pb2.SystemTime(tv_sec=-1)),
        curl_pb2.CurlRequest(url="https://x", max_time=4294967295, capture_output=True,
                             headers=[http_pb2.Header(value="v")]),
        curl_pb2.CurlResponse(dns_time=0.25, bytes=-5),
    ]
    for m in out:
        print(m.DESCRIPTOR.full_name, m.SerializeToString().hex().upper())


{"reencode": reencode, "samples": samples}[sys.argv[1]]()
