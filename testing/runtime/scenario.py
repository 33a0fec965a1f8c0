"""The runtime's end-to-end scenario on the loopback peers: an ethernet workstation whose device
gateway holds one configuration (a ping test) and answers every procedure with one script that
emits a result. Shared by the end-to-end test and the runtime benchmark."""
import base64
import hashlib
import json
import pathlib
import sys
import uuid

from cryptography.fernet import Fernet

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "peers"))
import peers  # noqa: E402,F401
RPC_TOKEN = "rpc-secret-token-7f3a"
ZERUZ_ID = "E2E-TEST-MACHINE-0001"
DEVICE_UID = str(uuid.UUID(bytes=hashlib.md5(ZERUZ_ID.encode()).digest(), version=3))
CUSTOMER_UID = "6f1d3c1e-2a4b-4c5d-8e9f-0a1b2c3d4e5f"
PROVISION_TOKEN = "registration-credential-91c2"
MANIFEST = ["gateway", "dns_resolve", "connectivity", "ap_scan", "wifi_stats", "device_information",
            "device_gateway_connectivity", "icmp_ping", "tcp_ping"]
SCRIPT = ("_tarnwickEmit('result', JSON.stringify({resolves: [], e2e_measure: 1}));"
          "_tarnwickSetExecutionResult({success: true, message: 'ok'});")


def device_config():
    return {
        "global": {
            "procedures": [{"name": n, "version": "3"} for n in MANIFEST],
            "features": {"workstation_zeruz_periodic_log_upload_interval": None},
            "restrictions": [],
            "config_metadata": "e2e",
            "test_unmanaged_networks": False,
        },
        "ethernet": {
            "office-lan": {
                "alias": "Office LAN",
                "ethernet": {"alias": "Wired", "external_connectivity": True, "security": "open"},
                "tests": [{"service": "svc-ping", "service_category": "internal", "service_test_title": "Ping",
                           "target": "192.0.2.1", "host": "192.0.2.1", "type": "ping"}],
            }
        },
        "wifi": {},
    }


def routes(gateway, start=1):
    """The gateway's routes; `start` names a fresh start of the agent, whose first configuration
    request is answered in full again."""
    dev = "/device/" + DEVICE_UID
    return [
        {"method": "GET", "path": dev + "/connectivity", "signed": False, "replies": [{"status": 200, "body": "Success"}]},
        {"method": "POST", "path": "/sensor/actions/provision", "signed": False, "learn_key": True,
         "replies": [{"status": 200, "body_json": {"uid": DEVICE_UID, "customer_uid": CUSTOMER_UID,
                                                   "customer_name": "Test Company"}}]},
        {"method": "POST", "path": "/configure-device", "replies": [{"status": 201}]},
        {"method": "PUT", "path": dev + "/status", "replies": [{"status": 200}]},
        {"method": "GET", "path": dev + "/config", "counter": "config-%d" % start,
         "replies": [{"status": 200, "headers": {"X-Config-Hash": "h1"}, "body_json": device_config()},
                     {"status": 304}]},
        {"method": "GET", "path": dev + "/procedures/", "replies": [{"status": 200, "body_gzip": SCRIPT}]},
        {"method": "POST", "path": dev + "/diagnostics/actions/generate-direct-upload-url",
         "replies": [{"status": 200, "body_json": {"uid": "6a0e1f7c-1d2b-4e6f-9a8b-7c6d5e4f3a2b",
                                                    "url": gateway + "/store/log.zip?X-Signature=presigned-secret"}}]},
        {"method": "PUT", "path": "/store/log.zip", "signed": False, "replies": [{"status": 200}]},
        {"method": "POST", "path": dev + "/test-result", "replies": [{"status": 200, "body_json": {}}]},
        {"method": "POST", "path": dev + "/event", "replies": [{"status": 200, "body_json": {}}]},
        {"method": "POST", "path": dev + "/issue", "replies": [{"status": 200, "body_json": {}}]},
    ]


def script_pal_and_head(rpc):
    rpc.message("/tarnwick.Pal/GetNetworkInterface", "tarnwick.GetNetworkInterfaceResponse",
                {"network_interface": {"name": "eth0", "mac_address": "00-11-22-aa-bb-cc", "ip_address": "192.0.2.10",
                                       "friendly_name": "Wired", "interface_type": "ethernet"}})
    rpc.message("/tarnwick.Pal/GetWifiContext", "tarnwick.GetWifiContextResponse")
    rpc.message("/tarnwick.Pal/GetEthernetContext", "tarnwick.GetEthernetContextResponse",
                {"ethernet_context": {"carrier_present": True, "duplex_mode": "full", "link_speed_bps": 1000000000}})
    rpc.message("/tarnwick.Pal/GetNetworkContext", "tarnwick.GetNetworkContextResponse",
                {"network_context": {"gateway_address": "192.0.2.1", "dns_servers": ["192.0.2.53"],
                                     "public_ip_address": "198.51.100.7", "isp": "Test ISP"}})
    rpc.message("/tarnwick.Head/GetSystemInformation", "tarnwick.GetSystemInformationResponse",
                {"host_name": "ws-17", "os_name": "Debian", "model_name": "Box 3"})
    empty_zip = base64.b64encode(b"PK\x05\x06" + b"\0" * 18).decode()
    rpc.message("/tarnwick.Head/GetDebugLogs", "tarnwick.Logging.DebugLogsResponse", {"result": empty_zip})




def make_token(gateway, staging_key):
    """A provisioning token for the scenario's customer, made with `staging_key`."""
    payload = {"customer_uid": CUSTOMER_UID, "provision_token": PROVISION_TOKEN, "sensor_gateway_url": gateway,
               "dashgroup_uid": "dash-1", "hierarchy_node_uid": "node-9"}
    return Fernet(staging_key.encode()).encrypt(json.dumps(payload).encode()).decode()


def driver_command(driver, rpc_port, ntp_port, ca_file, run_secs, provisioning):
    return [str(driver), "--rpc-port", str(rpc_port), "--rpc-token", RPC_TOKEN, "--version", "9.8.7",
            "--commit-hash", "c0ffee" * 6 + "c0ff", "--ntp", "127.0.0.1:%d" % ntp_port, "--ca-file", str(ca_file),
            "--run-secs", str(run_secs), "--script-timeout", "20"] + provisioning
