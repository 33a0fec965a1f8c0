"""A Pal server on 127.0.0.1 for the script bridge's tests: generic handlers on raw bytes, so a test
decides byte for byte what each method answers, including answers a real server never gives (two
messages, no message, undecodable bytes, a stall).

Usage: pal_peer.py <python classes folder>. Prints {"port": N}, then answers one JSON object per
line on standard input:
  {"op": "set", "method": M, "actions": [A, ...]}  what the next calls of method M do, in turn (the
      last action repeats). An action: "messages" (hex of each reply message), "code" and "details"
      (the status; default OK), "wait" (block on the named latch first, at most 30 s), "signal"
      (open the named latch after answering), "sample" (the full name of a reply message: it is
      filled with every field and sent with an unknown field appended; the answer holds its
      expected re-encoding as "expected"), "opens" (open the named latch as the call arrives),
      "size" (one message of field 1 holding that many zero bytes).
  {"op": "requests"}  the calls seen so far: path, authorization metadata, body hex.
  {"op": "open", "latch": L}  opens the named latch.
  {"op": "stop"}      stops the server at once.
"""
import importlib
import json
import pathlib
import sys
import threading
from concurrent import futures

import grpc
from google.protobuf import descriptor as D
from google.protobuf import symbol_database

ROOT = pathlib.Path(sys.argv[1])
sys.path.insert(0, str(ROOT))
for path in sorted(ROOT.rglob("*_pb2.py")):
    importlib.import_module(".".join(path.relative_to(ROOT).with_suffix("").parts))
from google.protobuf import empty_pb2  # noqa: E402,F401

db = symbol_database.Default()
lock = threading.Lock()
actions = {}
requests = []
latches = {}

# An unknown field (tag 999, varint 7) that the bridge must not pass on.
UNKNOWN = bytes.fromhex("B83E07")


def latch(name):
    with lock:
        return latches.setdefault(name, threading.Event())


def fill(msg, depth=0):
    """Sets every field of msg to a value that is not its default; one member per oneof."""
    seen_oneofs = set()
    for f in msg.DESCRIPTOR.fields:
        if f.containing_oneof is not None and not f.containing_oneof.name.startswith("_"):
            if f.containing_oneof.name in seen_oneofs:
                continue
            seen_oneofs.add(f.containing_oneof.name)
        repeated = f.label == D.FieldDescriptor.LABEL_REPEATED
        if f.type == D.FieldDescriptor.TYPE_MESSAGE:
            if depth > 3:
                continue
            if repeated:
                for _ in range(2):
                    fill(getattr(msg, f.name).add(), depth + 1)
            else:
                fill(getattr(msg, f.name), depth + 1)
                getattr(msg, f.name).SetInParent()
            continue
        if f.type == D.FieldDescriptor.TYPE_ENUM:
            values = [v.number for v in f.enum_type.values if v.number != 0] or [1]
            value = values[0]
        elif f.type == D.FieldDescriptor.TYPE_BOOL:
            value = True
        elif f.type == D.FieldDescriptor.TYPE_STRING:
            value = "é " + f.name
        elif f.type == D.FieldDescriptor.TYPE_BYTES:
            value = b"\x00\xff" + f.name.encode()
        elif f.type in (D.FieldDescriptor.TYPE_FLOAT, D.FieldDescriptor.TYPE_DOUBLE):
            value = 1.5
        elif f.type in (D.FieldDescriptor.TYPE_INT32, D.FieldDescriptor.TYPE_INT64,
                        D.FieldDescriptor.TYPE_SINT32, D.FieldDescriptor.TYPE_SINT64,
                        D.FieldDescriptor.TYPE_SFIXED32, D.FieldDescriptor.TYPE_SFIXED64):
            value = -5
        else:
            value = 300
        if repeated:
            getattr(msg, f.name).extend([value, value])
        else:
            setattr(msg, f.name, value)


def handle(method):
    def answer(request, context):
        with lock:
            auth = [v for k, v in context.invocation_metadata() if k == "authorization"]
            requests.append({"path": method, "authorization": auth[0] if auth else None,
                             "body": request.hex()})
            queue = actions.get(method.rsplit("/", 1)[-1], [{}])
            action = queue.pop(0) if len(queue) > 1 else queue[0]
        if "opens" in action:
            latch(action["opens"]).set()
        if "wait" in action:
            latch(action["wait"]).wait(30)
        for m in action.get("messages", []):
            yield bytes.fromhex(m)
        if "signal" in action:
            latch(action["signal"]).set()
        if action.get("code"):
            context.set_code(grpc.StatusCode(next(c for c in grpc.StatusCode
                                                  if c.value[0] == action["code"]).value))
            context.set_details(action.get("details", ""))
    return answer


class Generic(grpc.GenericRpcHandler):
    def service(self, details):
        return grpc.unary_stream_rpc_method_handler(handle(details.method))


def main():
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8),
                         options=[("grpc.max_send_message_length", 200 * 1024 * 1024),
                                  ("grpc.max_receive_message_length", 200 * 1024 * 1024)])
    server.add_generic_rpc_handlers((Generic(),))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print(json.dumps({"port": port}), flush=True)
    for line in sys.stdin:
        if not line.strip():
            continue
        cmd = json.loads(line)
        out = {"ok": True}
        if cmd["op"] == "set":
            acts = []
            for a in cmd["actions"]:
                a = dict(a)
                if "sample" in a:
                    msg = db.GetSymbol(a.pop("sample"))()
                    fill(msg)
                    expected = msg.SerializeToString()
                    out["expected"] = expected.hex()
                    a["messages"] = [(expected + UNKNOWN).hex()]
                if "size" in a:
                    a["messages"] = [("0a" + varint(a["size"]) + "00" * a.pop("size"))]
                acts.append(a)
            with lock:
                actions[cmd["method"]] = acts
        elif cmd["op"] == "requests":
            with lock:
                out["requests"] = list(requests)
        elif cmd["op"] == "open":
            latch(cmd["latch"]).set()
        elif cmd["op"] == "stop":
            server.stop(None).wait()
        print(json.dumps(out), flush=True)
    # Release every held call so that the server's threads end with it.
    with lock:
        for event in latches.values():
            event.set()
    server.stop(None)


def varint(n):
    out = b""
    while n >= 0x80:
        out += bytes([(n & 0x7F) | 0x80])
        n >>= 7
    return (out + bytes([n])).hex()


if __name__ == "__main__":
    main()
