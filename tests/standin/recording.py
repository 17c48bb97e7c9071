"""What the stand-in's web servers share (the local service, the hosted workspace, the outside
site): a request handler that writes every request to a log as one JSON line before it answers,
its answers, and the start of a server on 127.0.0.1 that says where it listens.
"""

import datetime
import json
import os
import signal
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def now_iso():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


class RecordingHandler(BaseHTTPRequestHandler):
    """A server's handler sets `log_path` (no log when empty) and `log_lock`, and may add fields
    to each line with `logged_fields`."""

    protocol_version = "HTTP/1.1"
    log_path = None
    log_lock = None

    def log_message(self, fmt, *args):
        pass  # the request log replaces the standard error lines

    def logged_fields(self):
        return {}

    def record(self):
        if not self.log_path:
            return
        entry = {"at": now_iso(), "method": self.command, "path": self.path}
        entry.update(self.logged_fields())
        with self.log_lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def answer(self, status, body, headers=(), content_type="text/html; charset=utf-8"):
        data = body.encode("utf-8")
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)


def write_ready_file(path, state):
    """Writes the JSON `state` to `path` whole (a reader never sees half of it)."""
    if not path:
        return
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(state, f)
    os.replace(tmp, path)


def listen(handler, port):
    """A threading server for `handler` on 127.0.0.1 (a free port when `port` is 0) that SIGTERM
    and SIGINT stop."""
    server = ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    return server


def serve(handler, opts, url_host):
    """Listens on --port, writes {"pid", "port", "url"} (the url naming `url_host`) to
    --ready-file, and answers until stopped."""
    server = listen(handler, opts.port)
    port = server.server_address[1]
    write_ready_file(opts.ready_file, {"pid": os.getpid(), "port": port, "url": "http://%s:%d" % (url_host, port)})
    server.serve_forever()
    server.server_close()


def add_server_arguments(parser):
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--ready-file")
    parser.add_argument("--log")
