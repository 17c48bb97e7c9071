#!/usr/bin/python3
"""Stand-in for the hosted workspace, for tests that need its cookies.

Listens on localhost (cookies ignore ports, so a host name other than the workbench's
127.0.0.1 keeps the two apart) and answers:
  GET /cli/handoff?token=T&next=P  starts a session, sets the session cookies and sends the
                                    browser to P (to /login, with no cookies, while hand-offs
                                    are refused)
  GET /set-cookies                  starts a session, sets the session cookies, shows a page
  GET /workspace, /workspace/...    the workspace page while a session runs and the request
                                    carries its cookie; else a redirect to /login
  anything else                     a small hosted page (HTML); /login is the sign-in page
The session cookies are "hosted_root" at Path=/ and "hosted_workspace" at Path=/workspace.
With --control F, the JSON object in F is read (and F removed) before each request is
answered: {"endSession": true} ends the running session (as a server-side expiry does),
{"refuseHandoffs": true|false} makes hand-offs fail from then on (signed out elsewhere).
Every request is logged as one JSON line (time, method, path, Cookie header) to --log.
It writes {"pid", "port", "url"} to --ready-file once it listens; SIGTERM stops it.
Run the stand-in tool with TESSMEREL_STANDIN_APP_URL set to the url so that hello's appUrl and
web-link point here.
"""

import argparse
import html
import json
import os
import threading
import urllib.parse

from recording import RecordingHandler, add_server_arguments, serve

COOKIES = ["hosted_root=1; Path=/", "hosted_workspace=1; Path=/workspace"]

PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Tessmerel Hosted</title></head>
<body><h1 id="title">Hosted workspace</h1><p>Path: <code id="path">{path}</code></p></body></html>
"""


class Session:
    """The one hosted session, and whether hand-offs are refused; changed by the control file."""

    def __init__(self, control_path):
        self.control_path = control_path
        self.active = False
        self.refuse_handoffs = False

    def read_control(self):
        if not self.control_path:
            return
        try:
            with open(self.control_path, encoding="utf-8") as f:
                control = json.load(f)
            os.remove(self.control_path)
        except (OSError, ValueError):
            return
        if control.get("endSession"):
            self.active = False
        if "refuseHandoffs" in control:
            self.refuse_handoffs = bool(control["refuseHandoffs"])


def make_handler(log_path, lock, session):
    class Handler(RecordingHandler):
        def logged_fields(self):
            return {"cookie": self.headers.get("Cookie")}

        def has_session(self):
            cookie = self.headers.get("Cookie") or ""
            names = [c.strip().split("=", 1)[0] for c in cookie.split(";")]
            return session.active and "hosted_workspace" in names

        def do_GET(self):
            self.record()
            url = urllib.parse.urlsplit(self.path)
            cookies = [("Set-Cookie", c) for c in COOKIES]
            with lock:
                session.read_control()
                if url.path == "/cli/handoff" and not session.refuse_handoffs:
                    session.active = True
                elif url.path == "/set-cookies":
                    session.active = True
                refused = session.refuse_handoffs
            if url.path == "/cli/handoff":
                if refused:
                    self.answer(302, "", [("Location", "/login")])
                    return
                nxt = urllib.parse.parse_qs(url.query).get("next", ["/workspace"])[0]
                if not nxt.startswith("/") or nxt.startswith("//"):
                    nxt = "/workspace"
                self.answer(302, "", cookies + [("Location", nxt)])
            elif url.path == "/set-cookies":
                self.answer(200, PAGE.format(path=html.escape(self.path)), cookies)
            elif (url.path == "/workspace" or url.path.startswith("/workspace/")) and not self.has_session():
                self.answer(302, "", [("Location", "/login")])
            elif url.path == "/favicon.ico":
                self.answer(404, "not found")
            else:
                self.answer(200, PAGE.format(path=html.escape(self.path)))

    Handler.log_path = log_path
    Handler.log_lock = lock
    return Handler


def main():
    p = argparse.ArgumentParser()
    add_server_arguments(p)
    p.add_argument("--control")
    opts = p.parse_args()
    serve(make_handler(opts.log, threading.Lock(), Session(opts.control)), opts, "localhost")


if __name__ == "__main__":
    main()
