#!/usr/bin/python3
"""Release-feed stand-in for the updater tests: serves files over HTTPS (or plain HTTP) on
127.0.0.1 as a scenario file says, re-read at every request.

scenario.json: {"routes": {"/path": {"status": 200, "file": "name", "length": true,
  "claim": 123, "pause_after": 10, "pause": 3.0, "resume_when": "/path/of/a/file",
  "close_after": 10, "redirect": "url", "reason": "text"}}}
  length: false sends no Content-Length; claim: a Content-Length that lies;
  pause_after/pause: stop sending for `pause` seconds after that many bytes;
  resume_when: with pause_after, go on as soon as this file exists (`pause` seconds at most);
  close_after: close the connection after that many bytes;
  reason: the status line's reason phrase (written as Latin-1, so any byte can be sent).
Every request path is appended to requests.log.
"""
import argparse
import json
import os
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    root = args.dir

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            with open(os.path.join(root, "requests.log"), "a") as log:
                log.write(self.path + "\n")
            try:
                with open(os.path.join(root, "scenario.json")) as f:
                    routes = json.load(f).get("routes", {})
            except (OSError, ValueError):
                routes = {}
            route = routes.get(self.path)
            if route is None:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if "redirect" in route:
                self.send_response(route.get("status", 302))
                self.send_header("Location", route["redirect"])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            body = b""
            if "file" in route:
                with open(os.path.join(root, route["file"]), "rb") as f:
                    body = f.read()
            self.send_response(route.get("status", 200), route.get("reason"))
            if "claim" in route:
                self.send_header("Content-Length", str(route["claim"]))
            elif route.get("length", True):
                self.send_header("Content-Length", str(len(body)))
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            close_after = route.get("close_after")
            if close_after is not None:
                body = body[:close_after]
            pause_after = route.get("pause_after")
            try:
                if pause_after is not None:
                    self.wfile.write(body[:pause_after])
                    self.wfile.flush()
                    pause = route.get("pause", 0)
                    gate = route.get("resume_when")
                    if gate is None:
                        time.sleep(pause)
                    else:
                        deadline = time.monotonic() + pause
                        while not os.path.exists(gate) and time.monotonic() < deadline:
                            time.sleep(0.05)
                    body = body[pause_after:]
                step = 1 << 16
                for i in range(0, len(body), step):
                    self.wfile.write(body[i:i + step])
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
            self.close_connection = True

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    port_file = os.path.join(root, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
