"""A scriptable gRPC server for the runtime's Pal and Head clients, on 127.0.0.1.

Usage: rpc_peer.py PYTHON_DIR [--token TOKEN]

PYTHON_DIR holds the classes protoc generated from rpc/services (build/rpc/python). Every method is
served by one generic handler on raw bytes, so the replies are exactly what a test scripts. With
--token, a call without "authorization: Bearer TOKEN" is answered UNAUTHENTICATED before anything
else (it is still recorded).

The first line on stdout is "PORT <n>". Then one JSON command per line on stdin, one JSON answer
per line on stdout ({"ok": true, ...} or {"error": "..."}):

  {"cmd": "reply", "method": "/tarnwick.Head/GetSecret", "reply": R, "once": false}
      how to answer that method from now on (once: only the next call; one-shot replies are used
      first, in order). R is one of
        {"type": "tarnwick.GetKeyValueResponse", "fields": {...}}  OK, that message (JSON form)
        {"hex": "0a00"}                                             OK, these bytes
        {"code": 14, "message": "Secret is unavailable"}            that status
        {"no_message": true}                                        OK without a reply message
        {"stall": true}                                             no answer until the caller gives up
      A method without a scripted reply answers OK with an empty body.
  {"cmd": "calls"}            the calls so far: [{"method", "metadata": {key: value}, "request_hex"}]
  {"cmd": "wait_calls", "count": N, "timeout": S}   waits until N calls were seen
  {"cmd": "decode", "type": "tarnwick.X", "hex": "..."}  {"fields": {...}} with this side's classes
  {"cmd": "reset"}            forgets calls and replies
  {"cmd": "stop"}             stops serving (the process stays for more commands)
  {"cmd": "start"}            serves again on the same port
"""
import importlib
import json
import pathlib
import sys
import threading
from concurrent import futures

import grpc
from google.protobuf import json_format, symbol_database

ROOT = pathlib.Path(sys.argv[1])
sys.path.insert(0, str(ROOT))
for path in sorted(ROOT.rglob("*_pb2.py")):
    importlib.import_module(".".join(path.relative_to(ROOT).with_suffix("").parts))
from google.protobuf import empty_pb2  # noqa: E402,F401

TOKEN = None
if "--token" in sys.argv:
    TOKEN = sys.argv[sys.argv.index("--token") + 1]

db = symbol_database.Default()
lock = threading.Condition()
calls = []
sticky = {}
once = {}


def encode(reply):
    if "hex" in reply:
        return bytes.fromhex(reply["hex"])
    msg = db.GetSymbol(reply["type"])()
    json_format.ParseDict(reply.get("fields", {}), msg)
    return msg.SerializeToString()


def next_reply(method):
    with lock:
        queue = once.get(method)
        if queue:
            return queue.pop(0)
        return sticky.get(method, {"hex": ""})


class Generic(grpc.GenericRpcHandler):
    def service(self, details):
        method = details.method
        metadata = {k: v for k, v in details.invocation_metadata}
        authorised = TOKEN is None or metadata.get("authorization") == "Bearer " + TOKEN
        reply = next_reply(method) if authorised else None

        def record(request):
            with lock:
                calls.append({"method": method, "metadata": metadata, "request_hex": request.hex()})
                lock.notify_all()

        if reply is not None and reply.get("no_message"):
            def empty_stream(request, context):
                record(request)
                return iter(())
            return grpc.unary_stream_rpc_method_handler(empty_stream)

        def unary(request, context):
            record(request)
            if reply is None:
                context.abort(grpc.StatusCode.UNAUTHENTICATED, "missing or wrong bearer token")
            if reply.get("stall"):
                done = threading.Event()
                context.add_callback(done.set)
                done.wait(60)
                context.abort(grpc.StatusCode.CANCELLED, "stalled")
            if "code" in reply:
                code = next(c for c in grpc.StatusCode if c.value[0] == reply["code"])
                context.abort(code, reply.get("message", ""))
            return encode(reply)

        return grpc.unary_unary_rpc_method_handler(unary)


server = None
port = 0


def start():
    global server, port
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
    server.add_generic_rpc_handlers((Generic(),))
    port = server.add_insecure_port("127.0.0.1:%d" % port)
    server.start()


def handle(cmd):
    global calls
    name = cmd["cmd"]
    if name == "reply":
        with lock:
            if cmd.get("once"):
                once.setdefault(cmd["method"], []).append(cmd["reply"])
            else:
                sticky[cmd["method"]] = cmd["reply"]
        return {}
    if name == "calls":
        with lock:
            return {"calls": list(calls)}
    if name == "wait_calls":
        with lock:
            lock.wait_for(lambda: len(calls) >= cmd["count"], cmd.get("timeout", 10))
            return {"calls": list(calls)}
    if name == "decode":
        msg = db.GetSymbol(cmd["type"])()
        msg.ParseFromString(bytes.fromhex(cmd["hex"]))
        return {"fields": json_format.MessageToDict(msg, preserving_proto_field_name=True)}
    if name == "reset":
        with lock:
            calls = []
            sticky.clear()
            once.clear()
        return {}
    if name == "stop":
        server.stop(0).wait()
        return {}
    if name == "start":
        start()
        return {}
    raise ValueError("unknown command " + name)


def main():
    start()
    print("PORT", port, flush=True)
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            answer = handle(json.loads(line))
            answer["ok"] = True
        except Exception as e:  # the test reads the reason; the peer keeps serving
            answer = {"error": "%s: %s" % (type(e).__name__, e)}
        print(json.dumps(answer), flush=True)
    server.stop(0)


if __name__ == "__main__":
    main()
