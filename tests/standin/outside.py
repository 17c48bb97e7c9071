#!/usr/bin/python3
"""A site outside the application, for tests that must see whether a request reached it.

Listens on 127.0.0.1 (a free port unless --port) and answers any method:
  /302?to=URL   302 with Location: URL (the query value decoded)
  /401...       401 with WWW-Authenticate: Basic realm="Outside sign-in"
  anything else a small page naming its path
Every request is logged as one JSON line {"at", "method", "path", "body"} to --log before it is
answered. It writes {"pid", "port", "url"} to --ready-file once it listens; SIGTERM stops it.
"""

import argparse
import datetime
import html
import json
import os
import signal
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def now_iso():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def make_handler(log_path, lock):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def answer(self, status, body, headers=()):
            data = body.encode("utf-8")
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(data)

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
            if log_path:
                entry = {"at": now_iso(), "method": self.command, "path": self.path, "body": body}
                with lock, open(log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")
            url = urllib.parse.urlsplit(self.path)
            if url.path == "/302":
                to = urllib.parse.parse_qs(url.query).get("to", ["/"])[0]
                self.answer(302, "", [("Location", to)])
            elif url.path.startswith("/401"):
                self.answer(401, "<!doctype html><title>no</title>",
                            [("WWW-Authenticate", 'Basic realm="Outside sign-in"')])
            else:
                self.answer(200, "<!doctype html><title>outside</title><p>%s" % html.escape(self.path))

        do_GET = handle_any
        do_POST = handle_any
        do_HEAD = handle_any

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--ready-file")
    p.add_argument("--log")
    opts = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", opts.port), make_handler(opts.log, threading.Lock()))
    server.daemon_threads = True
    port = server.server_address[1]
    if opts.ready_file:
        tmp = opts.ready_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump({"pid": os.getpid(), "port": port, "url": "http://127.0.0.1:%d" % port}, f)
        os.replace(tmp, opts.ready_file)
    signal.signal(signal.SIGTERM, lambda *a: threading.Thread(target=server.shutdown, daemon=True).start())
    server.serve_forever()
    server.server_close()


if __name__ == "__main__":
    main()
