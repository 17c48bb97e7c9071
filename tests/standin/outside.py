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
import html
import threading
import urllib.parse

from recording import RecordingHandler, add_server_arguments, serve


def make_handler(log_path, lock):
    class Handler(RecordingHandler):
        def logged_fields(self):
            return {"body": self.request_body}

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            self.request_body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
            self.record()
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

    Handler.log_path = log_path
    Handler.log_lock = lock
    return Handler


def main():
    p = argparse.ArgumentParser()
    add_server_arguments(p)
    opts = p.parse_args()
    serve(make_handler(opts.log, threading.Lock()), opts, "127.0.0.1")


if __name__ == "__main__":
    main()
