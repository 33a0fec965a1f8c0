"""A Pal server on 127.0.0.1 that accepts every call and never answers: each call is held until
its caller cancels it or its deadline passes, and the server notes when that happened.

Usage: silent_pal_peer.py. Prints {"port": N}, then answers one JSON object per line on standard
input:
  {"op": "stats"}  {"arrived": calls seen, "ended": calls ended by their caller, "ended_at":
      [time.monotonic() of each end, in order]}.
  {"op": "stop"}   stops the server.
"""
import asyncio
import json
import sys
import time

import grpc

arrived = 0
ended_at = []


async def hold(request, context):
    global arrived
    arrived += 1
    try:
        await asyncio.Event().wait()  # nothing ever sets it
    except asyncio.CancelledError:
        ended_at.append(time.monotonic())
        raise
    yield b""  # never reached; makes this a generator, as a server-streaming handler is


class Generic(grpc.GenericRpcHandler):
    def service(self, details):
        return grpc.unary_stream_rpc_method_handler(hold)


async def main():
    server = grpc.aio.server()
    server.add_generic_rpc_handlers((Generic(),))
    port = server.add_insecure_port("127.0.0.1:0")
    await server.start()
    print(json.dumps({"port": port}), flush=True)
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        if not line.strip():
            continue
        cmd = json.loads(line)
        if cmd["op"] == "stats":
            print(json.dumps({"arrived": arrived, "ended": len(ended_at), "ended_at": ended_at}), flush=True)
        elif cmd["op"] == "stop":
            break
    await server.stop(None)


if __name__ == "__main__":
    asyncio.run(main())
