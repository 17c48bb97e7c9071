"""Tests of the stand-in tool itself: scenario matching and steps, the call log, and the
local service it starts (detached, answering /health, /api/instance and the workbench page)."""

import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "tessmerel")


class StandinTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="standin-test-")
        self.home = os.path.join(self.dir, "home")
        self.log = os.path.join(self.dir, "calls.jsonl")
        self.env = dict(os.environ, TESSMEREL_HOME=self.home, TESSMEREL_STANDIN_LOG=self.log,
                        TESSMEREL_STANDIN_LOGIN_DELAY="0")
        self.env.pop("TESSMEREL_STANDIN_SCENARIO", None)

    def tearDown(self):
        state = os.path.join(self.home, "daemon.json")
        if os.path.exists(state):
            with open(state) as f:
                try:
                    os.kill(json.load(f)["pid"], 9)
                except (OSError, ValueError, KeyError):
                    pass
        shutil.rmtree(self.dir, ignore_errors=True)

    def scenario(self, verbs):
        path = os.path.join(self.dir, "scenario.json")
        with open(path, "w") as f:
            json.dump(verbs, f)
        self.env["TESSMEREL_STANDIN_SCENARIO"] = path

    def run_tool(self, *words, stdin=subprocess.DEVNULL, timeout=30):
        # capture_output waits for the end of both pipes: a process left holding them would
        # make this time out.
        return subprocess.run([TOOL, *words], env=self.env, stdin=stdin, capture_output=True,
                              timeout=timeout)

    def calls(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def test_scenario_keys_match_exactly_then_by_longest_prefix(self):
        self.scenario({"desktop agents stop": {"answer": {"k": "stop"}},
                       "desktop agents": {"answer": {"k": "agents"}},
                       "desktop agents stop --json --all": {"answer": {"k": "exact"}},
                       "*": {"answer": {"k": "any"}}})
        cases = [(["desktop", "agents", "stop", "--json", "--all"], "exact"),
                 (["desktop", "agents", "stop", "--json", "--", "a"], "stop"),
                 (["desktop", "agents", "--json"], "agents"),
                 (["whoami", "--json"], "any")]
        for words, expected in cases:
            out = self.run_tool(*words)
            self.assertEqual(json.loads(out.stdout)["k"], expected, words)
        self.assertEqual([c["scenario"] for c in self.calls()],
                         ["desktop agents stop --json --all", "desktop agents stop",
                          "desktop agents", "*"])

    def test_step_lists_advance_per_call_and_repeat_the_last(self):
        self.scenario({"whoami": [{"answer": {"n": 1}}, {"exit": 5, "stderr": "boom\n"}]})
        first, second, third = (self.run_tool("whoami", "--json") for _ in range(3))
        self.assertEqual(json.loads(first.stdout), {"n": 1})
        self.assertEqual((second.returncode, second.stderr), (5, b"boom\n"))
        self.assertEqual(third.returncode, 5)

    def test_step_output_order_errors_and_raw_bytes(self):
        self.scenario({"projects add": {"lines": ["working…", {"line": {"p": 1}, "pause": 0}],
                                        "rawB64": "/w==", "error": {"code": "X", "message": "M"}},
                       "self status": {"answer": {"a": [1, 2]}, "pretty": True, "exit": 0}})
        out = self.run_tool("projects", "add", "/tmp", "--json")
        self.assertEqual(out.returncode, 1)
        lines = out.stdout.split(b"\n")
        self.assertEqual(lines[0], "working…".encode())
        self.assertEqual(json.loads(lines[1]), {"p": 1})
        self.assertTrue(lines[2].startswith(b"\xff{"))
        env = json.loads(lines[2][1:])
        self.assertEqual(env["error"], {"code": "X", "message": "M"})
        self.assertTrue(env["id"])
        pretty = self.run_tool("self", "status", "--json")
        self.assertGreater(pretty.stdout.count(b"\n"), 2)
        self.assertEqual(json.loads(pretty.stdout), {"a": [1, 2]})

    def test_a_line_can_wait_for_a_file_the_test_writes(self):
        flag = os.path.join(self.dir, "go")
        self.scenario({"login": {"lines": [{"type": "waiting"},
                                           {"line": {"type": "done"}, "waitFile": flag}]}})
        proc = subprocess.Popen([TOOL, "login", "--json"], env=self.env, stdout=subprocess.PIPE)
        self.assertEqual(json.loads(proc.stdout.readline()), {"type": "waiting"})
        time.sleep(0.3)
        self.assertIsNone(proc.poll(), "still waiting for the file")
        open(flag, "w").close()
        self.assertEqual(json.loads(proc.stdout.readline()), {"type": "done"})
        self.assertEqual(proc.wait(timeout=30), 0)
        proc.stdout.close()

    def test_a_step_can_wait_for_a_file_the_test_writes(self):
        # The call is logged at once; the built-in answer comes only once the file exists.
        flag = os.path.join(self.dir, "answer")
        self.scenario({"desktop hello": {"waitFile": flag, "default": True}})
        proc = subprocess.Popen([TOOL, "desktop", "hello", "--json"], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while not (os.path.exists(self.log) and self.calls()) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.calls()[0]["argv"], ["desktop", "hello", "--json"])
        time.sleep(0.3)
        self.assertIsNone(proc.poll(), "answered before the file was there")
        open(flag, "w").close()
        answer = json.loads(proc.stdout.readline())
        self.assertEqual(proc.wait(timeout=30), 0)
        proc.stdout.close()
        self.assertEqual(answer["cli"]["version"], "1.4.0")

    def test_call_log_records_words_folder_environment_and_input(self):
        self.env["NO_COLOR"] = "1"
        self.env["TESSMEREL_CALLER"] = "desktop"
        self.env["UNRELATED"] = "x"
        subprocess.run([TOOL, "desktop", "track", "--json"], env=self.env, cwd=self.dir,
                       input=b'{"id":"1","name":"a"}\n', capture_output=True, timeout=30)
        self.run_tool("whoami", "--json", os.fsdecode(b"caf\xe9"))
        track, who = self.calls()
        self.assertEqual(track["argv"], ["desktop", "track", "--json"])
        self.assertEqual(track["cwd"], os.path.realpath(self.dir))
        self.assertEqual(track["stdin"], '{"id":"1","name":"a"}\n')
        self.assertEqual(track["env"]["NO_COLOR"], "1")
        self.assertEqual(track["env"]["TESSMEREL_CALLER"], "desktop")
        self.assertNotIn("UNRELATED", track["env"])
        self.assertIsNone(who["stdin"])
        self.assertEqual(who["argv"][2], "caf\ufffd")
        self.assertEqual(who["argvBytesB64"][2], "Y2Fm6Q==")

    def test_unknown_verbs_and_bad_flags_answer_with_the_error_envelope(self):
        for words, code in ((["frobnicate"], "UNKNOWN_COMMAND"),
                            (["desktop", "hello", "--jsn"], "INVALID_ARGUMENTS"),
                            (["self", "install", "--json"], "INVALID_ARGUMENTS")):
            out = self.run_tool(*words)
            self.assertEqual(out.returncode, 2, words)
            self.assertEqual(json.loads(out.stdout)["error"]["code"], code)
            self.assertTrue(out.stderr)

    def test_daemon_start_detaches_the_service_which_answers_and_logs(self):
        self.env["TESSMEREL_STANDIN_SERVICE_LOG"] = os.path.join(self.dir, "requests.jsonl")
        out = self.run_tool("daemon", "start", "--json", "--prefer-newest")
        self.assertEqual(out.returncode, 0, out.stderr)
        started = json.loads(out.stdout)
        self.assertEqual(started["outcome"], "started")
        base = "http://127.0.0.1:%d" % started["port"]

        req = urllib.request.Request(base + "/health", headers={"User-Agent": "TessmerelDesktop"})
        with urllib.request.urlopen(req, timeout=10) as r:
            self.assertEqual(json.loads(r.read()), {"ok": True, "pid": started["pid"],
                                                    "port": started["port"], "version": "1.4.0"})
        with urllib.request.urlopen(base + "/api/instance", timeout=10) as r:
            self.assertEqual(r.status, 200)
        with urllib.request.urlopen(base + "/?workbench=local", timeout=10) as r:
            self.assertIn(b"<title>Tessmerel Workbench</title>", r.read())
        with open(self.env["TESSMEREL_STANDIN_SERVICE_LOG"]) as f:
            seen = [json.loads(line) for line in f]
        self.assertIn({"path": "/health", "userAgent": "TessmerelDesktop"},
                      [{"path": s["path"], "userAgent": s["userAgent"]} for s in seen])
        self.assertIn("/?workbench=local", [s["path"] for s in seen])

        # A test can turn the running service unhealthy or make it look like another one.
        with open(os.path.join(self.home, "service-control.json"), "w") as f:
            json.dump({"health": 503, "healthPid": 1, "instance": 403}, f)
        with self.assertRaises(urllib.error.HTTPError) as health:
            urllib.request.urlopen(base + "/health", timeout=10)
        self.assertEqual(health.exception.code, 503)
        self.assertEqual(json.loads(health.exception.read())["pid"], 1)
        with self.assertRaises(urllib.error.HTTPError) as instance:
            urllib.request.urlopen(base + "/api/instance", timeout=10)
        self.assertEqual(instance.exception.code, 403)
        # A test's own redirect: a 302 to any address, which urllib does not follow for file:.
        with open(os.path.join(self.home, "service-control.json"), "w") as f:
            json.dump({"redirects": {"/away": "file:///etc/passwd"}}, f)
        conn = http.client.HTTPConnection("127.0.0.1", started["port"], timeout=10)
        conn.request("GET", "/away?x=1")
        away = conn.getresponse()
        self.assertEqual((away.status, away.getheader("Location")), (302, "file:///etc/passwd"))
        conn.close()
        # A path of its own origin can send the browser elsewhere, a tessmerel:// link too.
        with open(os.path.join(self.home, "service-control.json"), "w") as f:
            json.dump({"redirects": {"/go": "tessmerel://connect?to=box"}}, f)

        class NoRedirect(urllib.request.HTTPRedirectHandler):
            def redirect_request(self, *args):
                return None

        with self.assertRaises(urllib.error.HTTPError) as moved:
            urllib.request.build_opener(NoRedirect).open(base + "/go?x=1", timeout=10)
        self.assertEqual((moved.exception.code, moved.exception.headers["Location"]),
                         (302, "tessmerel://connect?to=box"))
        os.unlink(os.path.join(self.home, "service-control.json"))

        again = json.loads(self.run_tool("daemon", "start", "--json").stdout)
        self.assertEqual((again["outcome"], again["pid"]), ("attached", started["pid"]))

        # An unhealthy service is replaced by a new one; the old one is stopped.
        with open(os.path.join(self.home, "service-control.json"), "w") as f:
            json.dump({"health": 503}, f)
        replaced = json.loads(self.run_tool("daemon", "start", "--json").stdout)
        os.unlink(os.path.join(self.home, "service-control.json"))
        self.assertEqual(replaced["outcome"], "restarted")
        self.assertNotEqual(replaced["pid"], started["pid"])
        with self.assertRaises(OSError):
            urllib.request.urlopen(base + "/health", timeout=5)
        started, base = replaced, "http://127.0.0.1:%d" % replaced["port"]
        hello = json.loads(self.run_tool("desktop", "hello", "--json").stdout)
        self.assertEqual(hello["daemon"]["pid"], started["pid"])

        stop = self.run_tool("daemon", "stop")
        self.assertEqual(stop.returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(self.home, "daemon.json")))
        with self.assertRaises(OSError):
            urllib.request.urlopen(base + "/health", timeout=5)

    def test_prefer_newest_keeps_an_older_service_while_agents_run(self):
        old = dict(self.env, TESSMEREL_STANDIN_VERSION="1.3.0")
        subprocess.run([TOOL, "daemon", "start", "--json"], env=old, check=True, capture_output=True, timeout=60)
        agents = [{"id": "a1", "label": "Planner", "startedAt": "2026-12-14T05:00:00Z"}]
        with open(os.path.join(self.home, "agents.json"), "w") as f:
            json.dump(agents, f)
        kept = json.loads(self.run_tool("daemon", "start", "--json", "--prefer-newest", timeout=60).stdout)
        self.assertEqual((kept["version"], kept["outcome"]), ("1.3.0", "attached"))
        self.assertEqual(self.run_tool("desktop", "agents", "stop", "--json", "--all").returncode, 0)
        newer = json.loads(self.run_tool("daemon", "start", "--json", "--prefer-newest", timeout=60).stdout)
        self.assertEqual((newer["version"], newer["outcome"]), ("1.4.0", "restarted"))
        self.run_tool("daemon", "stop")

    def test_agents_refuse_stay_listed_and_report_terminals(self):
        self.assertEqual(self.run_tool("daemon", "start", "--json", timeout=60).returncode, 0)
        agents = [{"id": "a1", "label": "Planner", "startedAt": "t"},
                  {"id": "a2", "label": "Builder", "startedAt": "t", "refuseStop": True},
                  {"id": "a3", "label": "Fixer", "startedAt": "t", "stayListed": True}]
        with open(os.path.join(self.home, "agents.json"), "w") as f:
            json.dump(agents, f)
        with open(os.path.join(self.home, "terminals.json"), "w") as f:
            json.dump(2, f)
        stop = json.loads(self.run_tool("desktop", "agents", "stop", "--json", "--all").stdout)
        self.assertEqual(stop, {"stopped": ["a1", "a3"], "failed": ["a2"]})
        listed = json.loads(self.run_tool("desktop", "agents", "--json").stdout)
        self.assertEqual([a["id"] for a in listed["running"]], ["a2", "a3"])
        self.assertNotIn("refuseStop", listed["running"][0])
        self.assertEqual(listed["terminals"], 2)
        self.run_tool("daemon", "stop")

    def test_notifications_prints_each_appended_line_once(self):
        source = os.path.join(self.home, "notifications.jsonl")
        os.makedirs(self.home, exist_ok=True)
        with open(source, "w") as f:
            f.write('{"type":"one"}\n{"type":"two"}\n{"type":"part')

        def listener():
            return subprocess.Popen([TOOL, "desktop", "notifications", "--json"], env=self.env,
                                    stdout=subprocess.PIPE)

        proc = listener()
        try:
            self.assertEqual(proc.stdout.readline(), b'{"type":"one"}\n')
            self.assertEqual(proc.stdout.readline(), b'{"type":"two"}\n')
            with open(source, "a") as f:
                f.write('ial"}\n')
            self.assertEqual(proc.stdout.readline(), b'{"type":"partial"}\n')
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
        # A new listener goes on where the last one stopped.
        proc = listener()
        try:
            with open(source, "a") as f:
                f.write('{"type":"three"}\n')
            self.assertEqual(proc.stdout.readline(), b'{"type":"three"}\n')
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()

    def test_grandchild_keeps_the_output_open_after_the_exit(self):
        self.scenario({"daemon stop": {"grandchild": 10, "answer": "bye"}})
        proc = subprocess.Popen([TOOL, "daemon", "stop"], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.assertEqual(proc.wait(timeout=30), 0)
        self.assertEqual(proc.stdout.readline(), b"bye\n")
        # The tool has exited, yet its output stays open: nothing more and no end of file.
        os.set_blocking(proc.stdout.fileno(), False)
        self.assertIsNone(proc.stdout.read())
        proc.stdout.close()

    def test_projects_add_registers_once_and_names_the_project_in_its_errors(self):
        folder = os.path.join(self.dir, "proj")
        os.makedirs(folder)
        first = self.run_tool("projects", "add", folder, "--json")
        self.assertEqual(first.returncode, 0, first.stderr)
        project = json.loads(first.stdout)["id"]
        cases = ((folder, "PROJECT_ALREADY_REGISTERED", project),
                 (os.path.join(self.dir, "gone"), "PROJECT_PATH_MISSING", None))
        for path, code, envelope_id in cases:
            out = self.run_tool("projects", "add", path, "--json")
            self.assertEqual(out.returncode, 1, path)
            answer = json.loads(out.stdout)
            self.assertEqual(answer["error"]["code"], code)
            if envelope_id:
                # The envelope's id is the project the folder already is.
                self.assertEqual(answer["id"], envelope_id)
            else:
                self.assertTrue(answer["id"].startswith("err_"), answer)

    def test_self_install_makes_a_native_layout(self):
        out = self.run_tool("self", "install", "--path-setup", "skip", "--installed-by", "desktop",
                            "--json")
        self.assertEqual(out.returncode, 0, out.stderr)
        answer = json.loads(out.stdout)
        exe = os.path.join(self.home, "current", "tessmerel")
        self.assertEqual(os.path.realpath(exe),
                         os.path.join(os.path.realpath(self.home), "versions", answer["version"],
                                      "tessmerel"))
        installed = subprocess.run([exe, "--version"], env=self.env, capture_output=True,
                                   timeout=30)
        self.assertEqual(installed.stdout.strip(), ("tessmerel " + answer["version"]).encode())

    def test_self_install_takes_a_release_folder_as_its_source(self):
        release = os.path.join(self.dir, "resources", "cli")
        os.makedirs(release)
        with open(os.path.join(release, "seed.json"), "w") as f:
            f.write('{"version": "1.4.0"}')
        shutil.copy(TOOL, os.path.join(release, "tessmerel"))
        words = ["--path-setup", "skip", "--installed-by", "desktop", "--json"]
        cases = [(release, 0), (os.path.join(release, "tessmerel"), 1),
                 (os.path.join(self.dir, "missing"), 1)]
        for source, code in cases:
            with self.subTest(source=source):
                out = self.run_tool("self", "install", "--from", source, *words)
                self.assertEqual(out.returncode, code, out.stderr)
                if code:
                    self.assertEqual(json.loads(out.stdout)["error"]["code"], "SOURCE_NOT_FOUND")
        with open(os.path.join(self.home, "install.json")) as f:
            self.assertEqual(json.load(f)["from"], release)

    def test_path_setup_auto_links_into_the_bin_folder_and_uninstall_removes_it(self):
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir)
        self.env["TESSMEREL_STANDIN_BIN_DIR"] = bin_dir
        self.env["PATH"] = bin_dir + os.pathsep + self.env.get("PATH", "")

        def managed():
            status = json.loads(self.run_tool("self", "status", "--json").stdout)
            return [e["managed"] for e in status["onPath"] if e["path"].startswith(bin_dir)]

        self.assertEqual(managed(), [])
        out = self.run_tool("self", "install", "--path-setup", "auto", "--installed-by", "desktop", "--json")
        self.assertEqual(json.loads(out.stdout)["pathChanged"], bin_dir)
        self.assertEqual(managed(), [True])
        removed = json.loads(self.run_tool("self", "uninstall", "--json").stdout)["removed"]
        self.assertIn(os.path.join(bin_dir, "tessmerel"), removed)
        self.assertEqual(managed(), [])

    def test_sign_in_state_file_and_a_patched_built_in_answer(self):
        os.makedirs(self.home)
        with open(os.path.join(self.home, "auth.json"), "w") as f:
            json.dump({"signIns": [{"account": {"email": "a@x"}, "organization": {"id": "t1", "name": "T 1"}},
                                   {"account": {"email": "a@x"}, "organization": {"id": "t2", "name": "T 2"}}]}, f)
        who = json.loads(self.run_tool("whoami", "--json").stdout)
        self.assertEqual([s["organization"]["id"] for s in who["signIns"]], ["t1", "t2"])
        self.scenario({"logout": {"default": True, "patch": {"remoteRevoked": False}}})
        out = json.loads(self.run_tool("logout", "--json", "--organization", "t1").stdout)
        self.assertEqual(out, {"signedOut": True, "remoteRevoked": False})
        who = json.loads(self.run_tool("whoami", "--json").stdout)
        self.assertEqual([s["organization"]["id"] for s in who["signIns"]], ["t2"])

    def test_hosted_stand_in_sets_its_cookies_and_the_tool_points_at_it(self):
        ready = os.path.join(self.dir, "hosted.json")
        control = os.path.join(self.dir, "hosted-control.json")
        proc = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(TOOL), "hosted.py"),
                                 "--ready-file", ready, "--control", control])
        try:
            deadline = time.time() + 20
            while not os.path.exists(ready) and time.time() < deadline:
                time.sleep(0.05)
            with open(ready) as f:
                url = json.load(f)["url"]
            self.env["TESSMEREL_STANDIN_APP_URL"] = url
            os.makedirs(self.home)
            with open(os.path.join(self.home, "auth.json"), "w") as f:
                json.dump({"signIns": [{"account": {"email": "a@x"}, "organization": {"id": "t1", "name": "T"}}]}, f)
            link = json.loads(self.run_tool("desktop", "web-link", "--next", "/workspace", "--json").stdout)["url"]
            self.assertTrue(link.startswith(url + "/cli/handoff?"), link)

            class NoRedirect(urllib.request.HTTPRedirectHandler):
                def redirect_request(self, *args):
                    return None

            opener = urllib.request.build_opener(NoRedirect)
            with self.assertRaises(urllib.error.HTTPError) as caught:
                opener.open(link, timeout=10)
            self.assertEqual(caught.exception.code, 302)
            self.assertEqual(caught.exception.headers["Location"], "/workspace")
            self.assertEqual(sorted(caught.exception.headers.get_all("Set-Cookie")),
                             ["hosted_root=1; Path=/", "hosted_workspace=1; Path=/workspace"])

            # The workspace needs the session's cookie while the session runs; an ended session
            # and a refused hand-off both lead to the sign-in page.
            def workspace_status(cookie):
                request = urllib.request.Request(url + "/workspace/p", headers={"Cookie": cookie} if cookie else {})
                try:
                    with opener.open(request, timeout=10) as answer:
                        return answer.status, None
                except urllib.error.HTTPError as e:
                    return e.code, e.headers["Location"]

            self.assertEqual(workspace_status("hosted_root=1; hosted_workspace=1"), (200, None))
            self.assertEqual(workspace_status("hosted_root=1"), (302, "/login"))
            with open(control, "w") as f:
                json.dump({"endSession": True}, f)
            self.assertEqual(workspace_status("hosted_workspace=1"), (302, "/login"))
            self.assertFalse(os.path.exists(control))
            with self.assertRaises(urllib.error.HTTPError):
                opener.open(link, timeout=10)
            self.assertEqual(workspace_status("hosted_workspace=1"), (200, None))
            with open(control, "w") as f:
                json.dump({"endSession": True, "refuseHandoffs": True}, f)
            with self.assertRaises(urllib.error.HTTPError) as caught:
                opener.open(link, timeout=10)
            self.assertEqual(caught.exception.headers["Location"], "/login")
            self.assertIsNone(caught.exception.headers.get_all("Set-Cookie"))
            self.assertEqual(workspace_status("hosted_workspace=1"), (302, "/login"))
        finally:
            proc.terminate()
            proc.wait(timeout=10)


    def test_outside_site_logs_each_request_before_it_answers(self):
        ready = os.path.join(self.dir, "outside.json")
        log = os.path.join(self.dir, "outside.jsonl")
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "outside.py"), "--ready-file", ready,
                                 "--log", log])
        try:
            deadline = time.time() + 20
            while not os.path.exists(ready) and time.time() < deadline:
                time.sleep(0.05)
            with open(ready) as f:
                started = json.load(f)
            url = started["url"]
            self.assertEqual(started["pid"], proc.pid)
            self.assertEqual(url, "http://127.0.0.1:%d" % started["port"])

            class NoRedirect(urllib.request.HTTPRedirectHandler):
                def redirect_request(self, *args):
                    return None

            opener = urllib.request.build_opener(NoRedirect)
            with opener.open(urllib.request.Request(url + "/form?x=1", data="a=1&b=ü".encode()), timeout=10) as a:
                self.assertEqual((a.status, a.headers["Cache-Control"]), (200, "no-store"))
                self.assertIn("<p>/form?x=1", a.read().decode())
            with self.assertRaises(urllib.error.HTTPError) as caught:
                opener.open(url + "/302?to=%2Fthere%3Fy%3D2", timeout=10)
            self.assertEqual((caught.exception.code, caught.exception.headers["Location"]), (302, "/there?y=2"))
            with self.assertRaises(urllib.error.HTTPError) as caught:
                opener.open(url + "/401/private", timeout=10)
            self.assertEqual((caught.exception.code, caught.exception.headers["WWW-Authenticate"]),
                             (401, 'Basic realm="Outside sign-in"'))
            # A HEAD answer is its head alone: on a kept connection the next answer starts
            # right after it.
            with socket.create_connection(("127.0.0.1", started["port"]), timeout=10) as conn:
                conn.sendall(b"HEAD /first HTTP/1.1\r\nHost: x\r\n\r\nGET /second HTTP/1.1\r\nHost: x\r\n\r\n")
                received = b""
                while received.count(b"\r\n\r\n") < 2 or not received.endswith(b"<p>/second"):
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    received += chunk
            first, second = received.split(b"\r\n\r\n", 1)
            self.assertTrue(first.startswith(b"HTTP/1.1 200"), received)
            self.assertTrue(second.startswith(b"HTTP/1.1 200"), received)

            with open(log) as f:
                lines = [json.loads(line) for line in f]
            self.assertEqual([(l["method"], l["path"], l["body"]) for l in lines],
                             [("POST", "/form?x=1", "a=1&b=ü"), ("GET", "/302?to=%2Fthere%3Fy%3D2", ""),
                              ("GET", "/401/private", ""), ("HEAD", "/first", ""), ("GET", "/second", "")])
            self.assertTrue(all(l["at"].endswith("Z") for l in lines), lines)
        finally:
            proc.terminate()
            self.assertEqual(proc.wait(timeout=10), 0)

if __name__ == "__main__":
    unittest.main(verbosity=2)
