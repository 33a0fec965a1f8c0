"""A local stand-in for the error-report ingest: accepts envelope POSTs on 127.0.0.1 and appends each
as one JSON line {"path", "auth", "content_type", "body"} to the file named by argv[1]. Answers 500 to
the first argv[2] requests (default 0), 200 after. Prints "<port> <pid>" once listening."""
import http.server
import json
import os
import sys

out_path = sys.argv[1]
failures = [int(sys.argv[2]) if len(sys.argv) > 2 else 0]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        with open(out_path, "a") as f:
            f.write(json.dumps({"path": self.path, "auth": self.headers.get("X-Sentry-Auth"),
                                "content_type": self.headers.get("Content-Type"), "body": body}) + "\n")
        status = 500 if failures[0] > 0 else 200
        failures[0] -= 1
        self.send_response(status)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], os.getpid(), flush=True)
server.serve_forever()
