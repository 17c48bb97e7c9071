// Sign-in, sign-out and the menu bar end to end, with the real GTK window: menu items are read
// and activated on the real widgets, dialogs answered by their buttons, shortcuts typed
// through xdotool, and the web data's cookies listed through the control channel. The tool is
// the stand-in; the hosted workspace is hosted.py on localhost (its cookies apart from the
// workbench's on 127.0.0.1).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/workbench_fixture.h"

namespace tessmerel::e2e {
namespace {

namespace fs = std::filesystem;

// The first item of a menu tree (depth first) that `match` accepts, or null.
Json find_item(const Json& items, const std::function<bool(const Json&)>& match) {
  if (!items.is_array()) return nullptr;
  for (const Json& item : items) {
    if (match(item)) return item;
    if (item.contains("items"))
      if (Json inner = find_item(item["items"], match); !inner.is_null()) return inner;
  }
  return nullptr;
}
auto with_id(const std::string& id) {
  return [id](const Json& item) { return item["id"].is_string() && item["id"] == id; };
}
auto with_label(const std::string& label) {
  return [label](const Json& item) { return item["label"] == label; };
}

// The labels of a submenu's items, separators as "-".
std::vector<std::string> labels_of(const Json& submenu) {
  std::vector<std::string> out;
  for (const Json& item : submenu["items"]) out.push_back(item["kind"] == "separator" ? "-" : item["label"].get<std::string>());
  return out;
}

Json sign_in_record(const std::string& org, const std::string& name) {
  return Json{{"account", {{"name", "Ada Lovelace"}, {"email", "ada@example.com"}}},
              {"organization", {{"id", org}, {"name", name}}}};
}

// hosted.py on a free port, for the life of the test.
class HostedStandIn {
 public:
  explicit HostedStandIn(const fs::path& dir) : log_(dir / "hosted-requests.jsonl") {
    const fs::path ready = dir / "hosted-ready.json";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const std::string script = std::string(TESSMEREL_SOURCE_DIR) + "/tests/standin/hosted.py";
      ::execlp("python3", "python3", script.c_str(), "--ready-file", ready.c_str(), "--log", log_.c_str(), nullptr);
      ::_exit(127);
    }
    url_ = ready_url(ready);
  }
  ~HostedStandIn() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& url() const { return url_; }
  bool was_asked_for(const std::string& path) const {
    for (const Json& r : json_lines(log_))
      if (r.value("path", std::string()) == path) return true;
    return false;
  }

 private:
  pid_t pid_ = -1;
  fs::path log_;
  std::string url_;
};

class AccountsE2E : public WorkbenchE2E {
 protected:
  void SetUp() override {
    WorkbenchE2E::SetUp();
    if (IsSkipped()) return;
    hosted = std::make_unique<HostedStandIn>(sandbox->root());
    ASSERT_FALSE(hosted->url().empty()) << "hosted.py did not start";
    sandbox->set_env("TESSMEREL_STANDIN_APP_URL", hosted->url());
    sandbox->set_env("TESSMEREL_STANDIN_LOGIN_DELAY", "0.5");
    fs::create_directories(settings_file().parent_path());
    std::ofstream(settings_file()) << R"({"firstRunDone": true})";
    fs::create_directories(tool_home());
    // Every workbench page sets a cookie of its own, which no sign-out may touch.
    std::ofstream(tool_home() / "service-control.json") << R"({"pageCookie": "workbench=1; Path=/"})";
  }
  void TearDown() override {
    WorkbenchE2E::TearDown();
    hosted.reset();
  }

  void seed_sign_ins(const std::vector<Json>& records) {
    std::ofstream(tool_home() / "auth.json") << Json{{"signIns", records}}.dump();
  }
  void use_scenario(const Json& scenario) {
    const fs::path file = sandbox->root() / "scenario.json";
    std::ofstream(file) << scenario.dump();
    sandbox->set_env("TESSMEREL_STANDIN_SCENARIO", file.string());
  }

  Json menu() {
    Json answer = control(sock(), Json{{"op", "menu"}, {"window", "main"}});
    return answer.value("ok", false) ? answer["value"] : Json::array();
  }
  Json app_submenu() { return find_item(menu(), with_id("#menu-app")); }
  // Waits until the menu has an item that `match` accepts; returns it (null on timeout).
  Json wait_for_item(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit = 60s) {
    Json found;
    poll_until([&] { return !(found = find_item(menu(), match)).is_null(); }, limit);
    return found;
  }
  void activate(const std::string& id) {
    Json answer = control(sock(), Json{{"op", "menu_activate"}, {"window", "main"}, {"id", id}});
    ASSERT_TRUE(answer.value("ok", false)) << id << ": " << answer.dump();
  }

  Json dialogs() { return control(sock(), Json{{"op", "dialogs"}}).value("value", Json::array()); }
  Json wait_for_dialog() {
    Json all;
    poll_until([&] { return !(all = dialogs()).empty(); }, 20s);
    return all.empty() ? Json(nullptr) : all[0];
  }
  void answer_dialog(const std::string& button) {
    Json answer = control(sock(), Json{{"op", "answer_dialog"}, {"button", button}});
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    ASSERT_TRUE(poll_until([&] { return dialogs().empty(); }, 20s)) << dialogs().dump();
  }

  // "name@domain" of every cookie in the web data.
  std::vector<std::string> cookies() {
    std::vector<std::string> out;
    Json answer = control(sock(), Json{{"op", "cookies"}});
    for (const Json& c : answer.value("value", Json::array()))
      out.push_back(c["name"].get<std::string>() + "@" + c["domain"].get<std::string>() + c["path"].get<std::string>());
    return out;
  }
  bool has_cookie(const std::string& name_at_domain_path) {
    const auto all = cookies();
    return std::find(all.begin(), all.end(), name_at_domain_path) != all.end();
  }

  std::string main_url() { return control(sock(), Json{{"op", "url"}, {"window", "main"}}).value("value", std::string()); }
  bool main_is_at(const std::string& url) {
    return poll_until([&] { return main_url() == url; }, 60s);
  }

  // The pids of the tool's login runs so far.
  std::vector<pid_t> login_pids() {
    std::vector<pid_t> out;
    for (const Json& c : calls())
      if (is_call(c, {"login"}) && c["pid"].is_number_integer()) out.push_back(c["pid"].get<pid_t>());
    return out;
  }

  // xdotool against our display, with `main` focused first.
  int xdotool(const std::string& args) {
    const std::string command = "DISPLAY=" + xvfb->display() + " xdotool " + args + " >/dev/null 2>&1";
    return std::system(command.c_str());
  }
  void press_in_main(const std::string& keys) {
    Json xid = control(sock(), Json{{"op", "xid"}, {"window", "main"}});
    ASSERT_TRUE(xid.value("ok", false)) << xid.dump();
    ASSERT_EQ(xdotool("windowfocus " + std::to_string(xid["value"].get<std::uint64_t>())), 0);
    std::this_thread::sleep_for(200ms);  // the focus change reaches GTK before the keys
    ASSERT_EQ(xdotool("key --clearmodifiers " + keys), 0);
  }

  std::unique_ptr<HostedStandIn> hosted;
};

TEST_F(AccountsE2E, SignInLandsAndSignOutOfTheLastOrganisationClearsEveryHostedCookie) {
  start("app.log");
  const std::string origin = wait_for_workbench();
  ASSERT_FALSE(origin.empty()) << read_file(call_log()) << app->log();

  // The bar of nobody signed in, drawn by GTK with its shortcuts.
  const Json bar = menu();
  std::vector<std::string> tops;
  for (const Json& top : bar) tops.push_back(top["label"]);
  EXPECT_EQ(tops, (std::vector<std::string>{"Tessmerel", "File", "Edit", "View", "Help"})) << bar.dump();
  EXPECT_EQ(labels_of(find_item(bar, with_id("#menu-app"))),
            (std::vector<std::string>{"About Tessmerel", "-", "Check for Updates…", "-", "Not signed in", "Sign In…", "-",
                                      "Install ‘tessmerel’ Command…", "Connection", "Settings…", "-",
                                      "Quit Tessmerel"}))
      << bar.dump();
  EXPECT_FALSE(find_item(bar, with_label("Not signed in"))["enabled"].get<bool>());
  EXPECT_EQ(find_item(bar, with_id("settings"))["accel"], "<Primary>comma");
  EXPECT_EQ(find_item(bar, with_label("Quit Tessmerel"))["accel"], "<Primary>q");
  EXPECT_EQ(find_item(bar, with_id("zoom-in"))["accel"], "<Primary>equal");
  EXPECT_EQ(find_item(bar, with_label("Copy"))["accel"], "<Primary>c");

  // Sign In…: the tool reports, and `main` lands on the organisation with its account items.
  activate("auth");
  ASSERT_TRUE(main_is_at(origin + "/o/org_acme")) << main_url() << "\n" << app->log();
  const Json sign_out_item = wait_for_item(with_id("sign-out:org_acme"));
  ASSERT_FALSE(sign_out_item.is_null()) << menu().dump();
  EXPECT_EQ(sign_out_item["label"], "Sign Out of Acme…");
  EXPECT_FALSE(find_item(menu(), with_label("Signed in to Acme as ada@example.com")).is_null()) << menu().dump();
  EXPECT_EQ(find_item(menu(), with_id("auth"))["label"], "Add an Organisation…");

  // The hosted workspace sets its session cookies at / and /workspace (once the organisation's
  // page is on show and its own request answered, which could otherwise overtake this load).
  ASSERT_TRUE(page_is("location.href === " + Json(origin + "/o/org_acme").dump() + " && !!window.standin && " +
                          kStandinAnswered,
                      30s))
      << app->log();
  ASSERT_TRUE(control(sock(), Json{{"op", "navigate"}, {"window", "main"}, {"url", hosted->url() + "/set-cookies"}})
                  .value("ok", false));
  ASSERT_TRUE(poll_until([&] { return has_cookie("hosted_root@localhost/") && has_cookie("hosted_workspace@localhost/workspace"); }, 30s))
      << Json(cookies()).dump() << "\n" << app->log();
  ASSERT_TRUE(has_cookie("workbench@127.0.0.1/")) << Json(cookies()).dump();

  // Sign Out of Acme…: a modal question over `main`; Cancel runs no logout.
  activate("sign-out:org_acme");
  const Json asked = wait_for_dialog();
  ASSERT_FALSE(asked.is_null());
  EXPECT_EQ(asked["text"], "Sign out of Acme") << asked.dump();
  EXPECT_EQ(asked["secondary"],
            "Sign out of Acme on this computer? Acme’s projects stay listed under Acme, signed out. Your local files "
            "are not touched.");
  EXPECT_EQ(asked["buttons"], (Json{"Cancel", "Sign Out"}));
  EXPECT_EQ(asked["modal"], true);
  EXPECT_EQ(asked["parent"], "main");
  answer_dialog("Cancel");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count_calls({"logout"}), 0u) << read_file(call_log());
  EXPECT_TRUE(has_cookie("hosted_root@localhost/"));

  // Confirmed: the tool signs out and every cookie of the hosted host goes, whatever its path;
  // the workbench's stays.
  activate("sign-out:org_acme");
  ASSERT_FALSE(wait_for_dialog().is_null());
  answer_dialog("Sign Out");
  ASSERT_TRUE(poll_until([&] { return count_calls({"logout"}) == 1; }, 20s)) << read_file(call_log());
  ASSERT_TRUE(poll_until(
      [&] {
        for (const auto& c : cookies())
          if (c.find("@localhost") != std::string::npos) return false;
        return true;
      },
      20s))
      << Json(cookies()).dump() << "\n" << app->log();
  EXPECT_TRUE(has_cookie("workbench@127.0.0.1/")) << Json(cookies()).dump();
  ASSERT_EQ(wait_for_item(with_label("Sign In…"))["id"], "auth") << menu().dump();
}

TEST_F(AccountsE2E, CancelAndALandingSeenFirstEndTheLoginAndQuitLeavesNoChild) {
  use_scenario(Json{{"login", {{"lines", {{{"type", "authorize-url"}, {"url", hosted->url() + "/device?code=E2E"}},
                                         {{"type", "waiting"}}}},
                               {"hang", true}}}});
  start("app.log");
  const std::string origin = wait_for_workbench();
  ASSERT_FALSE(origin.empty()) << read_file(call_log()) << app->log();

  // A login that hangs: Cancel on the signing-in page ends the tool's run.
  activate("auth");
  ASSERT_TRUE(poll_until([&] { return login_pids().size() == 1; }, 20s)) << read_file(call_log());
  const pid_t hanging = login_pids().back();
  ASSERT_EQ(eval_until(sock(), kShownPage, "signing-in|Finish signing in in your browser", 20s), "signing-in|Finish signing in in your browser");
  ASSERT_EQ(eval_until(sock(), click_button("Cancel"), true, 20s), true);
  EXPECT_TRUE(poll_until([&] { return !process_alive(hanging); }, 20s)) << command_line(hanging);
  EXPECT_TRUE(poll_until([&] { return !eval(sock(), kShownPage)["value"].get<std::string>().starts_with("signing-in"); }, 20s));

  // Another hanging login; the browser finishes first (the sign-in shows up in the tool's
  // state) and the link of a finished sign-in lands `main` before the tool reports.
  activate("auth");
  ASSERT_TRUE(poll_until([&] { return login_pids().size() == 2; }, 20s)) << read_file(call_log());
  ASSERT_EQ(eval_until(sock(), kShownPage, "signing-in|Finish signing in in your browser", 20s), "signing-in|Finish signing in in your browser");
  seed_sign_ins({sign_in_record("org_acme", "Acme")});
  AppProcess link(*sandbox, xvfb->display(), {"tessmerel://auth/done"}, "link.log");
  EXPECT_EQ(link.wait_exit(30s), 0) << link.log();
  ASSERT_TRUE(main_is_at(origin + "/o/org_acme")) << main_url() << "\n" << app->log();
  EXPECT_NE(app->log().find("signed in (seen before the CLI reported it)"), std::string::npos) << app->log();
  EXPECT_FALSE(wait_for_item(with_id("sign-out:org_acme")).is_null()) << menu().dump();

  // Ctrl+Q quits with 0 and leaves no child, the login that still hangs included.
  end_and_check_nothing_outlives(/*service_may_stay=*/true, service().value("pid", 0), [&] { press_in_main("ctrl+q"); });
}

TEST_F(AccountsE2E, ShortcutsZoomAndSettingsAndAnOpenMenuSurvivesAnAccountRefresh) {
  seed_sign_ins({sign_in_record("org_acme", "Acme")});
  start("app.log");
  const std::string origin = wait_for_workbench();
  ASSERT_FALSE(origin.empty()) << read_file(call_log()) << app->log();
  ASSERT_FALSE(wait_for_item(with_id("sign-out:org_acme")).is_null()) << menu().dump();

  // Ctrl+= twice: 1.2 times the zoom, so the page's width in CSS pixels shrinks by 1.2.
  const double before = eval(sock(), "return window.innerWidth")["value"].get<double>();
  press_in_main("ctrl+equal");
  press_in_main("ctrl+equal");
  double after = before;
  poll_until(
      [&] {
        after = eval(sock(), "return window.innerWidth")["value"].get<double>();
        return std::abs(before / after - 1.2) < 0.01;
      },
      20s);
  EXPECT_NEAR(before / after, 1.2, 0.01) << before << " → " << after;

  // Ctrl+, twice: one Settings window.
  press_in_main("ctrl+comma");
  ASSERT_TRUE(poll_until([&] { return control(sock(), Json{{"op", "url"}, {"window", "settings"}}).value("ok", false); }, 20s));
  press_in_main("ctrl+comma");
  std::this_thread::sleep_for(1s);
  const Json windows = control(sock(), Json{{"op", "windows"}})["value"];
  EXPECT_EQ(std::count(windows.begin(), windows.end(), "settings"), 1) << windows.dump();
  // A new Settings window comes on screen once its page has drawn: wait for it, then count.
  const auto visible_settings_windows = [&] {
    FILE* found = ::popen(("DISPLAY=" + xvfb->display() + " xdotool search --onlyvisible --name '^Settings$'").c_str(), "r");
    int n = 0;
    for (char line[64]; std::fgets(line, sizeof line, found);) ++n;
    ::pclose(found);
    return n;
  };
  poll_until([&] { return visible_settings_windows() > 0; }, 20s);
  EXPECT_EQ(visible_settings_windows(), 1);

  // The first submenu, opened by a click, stays open while an account refresh (a workbench
  // page load with a second sign-in in the tool's state) changes its items.
  ASSERT_TRUE(control(sock(), Json{{"op", "close"}, {"window", "settings"}}).value("ok", false));
  ASSERT_TRUE(poll_until([&] { return !control(sock(), Json{{"op", "url"}, {"window", "settings"}}).value("ok", true); }, 20s));
  const Json top = find_item(menu(), with_id("#menu-app"));
  ASSERT_TRUE(top.contains("x")) << top.dump();
  Json xid = control(sock(), Json{{"op", "xid"}, {"window", "main"}});
  ASSERT_EQ(xdotool("windowfocus " + std::to_string(xid["value"].get<std::uint64_t>())), 0);
  ASSERT_EQ(xdotool("mousemove " + std::to_string(top["x"].get<int>() + top["width"].get<int>() / 2) + " " +
                    std::to_string(top["y"].get<int>() + top["height"].get<int>() / 2) + " click 1"),
            0);
  ASSERT_TRUE(poll_until([&] { return app_submenu().value("open", false); }, 10s)) << app_submenu().dump();
  seed_sign_ins({sign_in_record("org_acme", "Acme"), sign_in_record("team2", "Team 2")});
  std::this_thread::sleep_for(3500ms);  // past the spacing of unforced refreshes
  ASSERT_TRUE(control(sock(), Json{{"op", "navigate"}, {"window", "main"}, {"url", origin + "/o/org_acme"}}).value("ok", false));
  const Json sign_out_submenu = wait_for_item(with_label("Sign Out"));
  ASSERT_FALSE(sign_out_submenu.is_null()) << menu().dump() << app->log();
  EXPECT_EQ(labels_of(sign_out_submenu), (std::vector<std::string>{"Acme…", "Team 2…", "-", "All Organisations…"}));
  EXPECT_TRUE(app_submenu().value("open", false)) << "the refresh closed the open menu";
  ASSERT_EQ(xdotool("key Escape"), 0);
  ASSERT_TRUE(poll_until([&] { return !app_submenu().value("open", true); }, 10s));

  // Ctrl+Q quits with 0 and leaves no child.
  end_and_check_nothing_outlives(/*service_may_stay=*/true, service().value("pid", 0), [&] { press_in_main("ctrl+q"); });
}


TEST_F(AccountsE2E, AConnectionClickBeforeReadyKeepsItsMarkAndASignOutFromTheSubmenuNamesItsOrganisation) {
  seed_sign_ins({sign_in_record("org_acme", "Acme"), sign_in_record("team_2", "<b>Team_2</b>")});
  // The tool's hello answers once the clicks are done: the boot stays short of the ready phase
  // meanwhile.
  const fs::path answer_hello = sandbox->root() / "answer-hello";
  use_scenario(Json{{"desktop hello", {{"waitFile", answer_hello.string()}, {"default", true}}}});
  start("app.log");
  ASSERT_FALSE(wait_for_item(with_id("connect:local"), 30s).is_null()) << app->log();
  ASSERT_TRUE(poll_until([&] { return count_calls({"desktop", "hello"}) == 1; }, 20s)) << read_file(call_log());

  // The click takes the mark off the real widget; the hook, which destroys that widget while
  // it is being activated, puts it back. Twice, as a double click would.
  for (int i = 0; i < 2; ++i) {
    activate("connect:local");
    EXPECT_TRUE(poll_until([&] { return find_item(menu(), with_id("connect:local")).value("checked", false); }, 10s))
        << menu().dump();
  }
  EXPECT_TRUE(service_origin().empty()) << "the boot reached the workbench before the clicks";
  std::ofstream(answer_hello) << "go";

  const std::string origin = wait_for_workbench();
  ASSERT_FALSE(origin.empty()) << read_file(call_log()) << app->log();
  const Json submenu = wait_for_item(with_label("Sign Out"));
  ASSERT_FALSE(submenu.is_null()) << menu().dump();
  EXPECT_EQ(labels_of(submenu), (std::vector<std::string>{"Acme…", "<b>Team_2</b>…", "-", "All Organisations…"}));

  // An item of the nested submenu, its dialog naming the organisation as written.
  activate("sign-out:team_2");
  const Json asked = wait_for_dialog();
  ASSERT_FALSE(asked.is_null());
  EXPECT_EQ(asked.value("title", std::string()), "Sign out of <b>Team_2</b>") << asked.dump();
  answer_dialog("Sign Out");
  ASSERT_TRUE(poll_until([&] { return count_calls({"logout"}) == 1; }, 30s)) << read_file(call_log());
  for (const Json& c : calls())
    if (is_call(c, {"logout"})) { EXPECT_EQ(c["argv"], Json({"logout", "--json", "--organization", "team_2"})); }
  ASSERT_FALSE(wait_for_item(with_label("Sign Out of Acme…")).is_null()) << menu().dump();
  EXPECT_TRUE(find_item(menu(), with_label("Sign Out")).is_null()) << menu().dump();

  end_and_check_nothing_outlives(/*service_may_stay=*/true, service().value("pid", 0), [&] { press_in_main("ctrl+q"); });
}

TEST_F(AccountsE2E, TheCommandItemInstallsThenUninstallsAndTheUninstallQuitsWithZero) {
  // A folder of the PATH where the tool links itself, so its status sees a managed entry.
  const fs::path bin = sandbox->root() / "bin";
  fs::create_directories(bin);
  sandbox->set_env("TESSMEREL_STANDIN_BIN_DIR", bin.string());
  sandbox->set_env("PATH", bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  start("app.log");
  ASSERT_FALSE(wait_for_workbench().empty()) << read_file(call_log()) << app->log();
  auto item = [&] { return find_item(menu(), with_id("cli-command")); };
  ASSERT_TRUE(poll_until([&] { return item().value("enabled", false); }, 30s)) << item().dump() << app->log();
  EXPECT_EQ(item().value("label", std::string()), "Install ‘tessmerel’ Command…");

  activate("cli-command");
  const Json told = wait_for_dialog();
  ASSERT_FALSE(told.is_null()) << app->log();
  EXPECT_EQ(told.value("title", std::string()), "The tessmerel command is installed") << told.dump();
  EXPECT_TRUE(fs::is_symlink(bin / "tessmerel"));
  Json buttons = told.value("buttons", Json::array());
  ASSERT_EQ(buttons.size(), 1u) << told.dump();
  answer_dialog(buttons[0].get<std::string>());
  ASSERT_TRUE(poll_until([&] { return item().value("label", std::string()) == "Uninstall ‘tessmerel’ Command…"; }, 30s))
      << item().dump();

  // Closing the confirmation without an answer uninstalls nothing.
  activate("cli-command");
  ASSERT_FALSE(wait_for_dialog().is_null());
  const std::size_t statuses = count_calls({"self", "status"});
  ASSERT_TRUE(control(sock(), Json{{"op", "close_dialog"}}).value("ok", false));
  ASSERT_TRUE(poll_until([&] { return dialogs().empty(); }, 20s)) << dialogs().dump();
  // Declined: the item is asked about again, and nothing was uninstalled.
  ASSERT_TRUE(poll_until([&] { return count_calls({"self", "status"}) > statuses; }, 30s)) << read_file(call_log());
  EXPECT_EQ(count_calls({"self", "uninstall"}), 0u);
  EXPECT_TRUE(fs::is_symlink(bin / "tessmerel"));

  activate("cli-command");
  ASSERT_FALSE(wait_for_dialog().is_null());
  end_and_check_nothing_outlives(/*service_may_stay=*/true, service().value("pid", 0), [&] { answer_dialog("Uninstall"); });
  EXPECT_EQ(count_calls({"self", "uninstall"}), 1u);
  EXPECT_FALSE(fs::exists(bin / "tessmerel"));
}

// The signing-in page as the user meets it: the address arrives and can be copied, a second
// Sign In… starts nothing, the tool's refusal with its reason and then without one, Try again
// and Cancel on the error page, and a sign-in that lands, followed by a sign-out.
TEST_F(AccountsE2E, TheSigningInPageShowsEachStateAndItsButtonsAct) {
  const fs::path refuse = sandbox->root() / "refuse-now";
  const std::string url = hosted->url() + "/device?code=WALK";
  use_scenario(Json{{"login",
                     Json::array({Json{{"lines", {{{"type", "authorize-url"}, {"url", url}},
                                                  {{"type", "waiting"}},
                                                  {{"line", {{"type", "error"}, {"code", "ACCESS_DENIED"},
                                                             {"message", "  The request was turned down.  "}}},
                                                   {"waitFile", refuse.string()}}}},
                                       {"exit", 1}},
                                  Json{{"lines", {{{"type", "error"}, {"code", "ACCESS_DENIED"}, {"message", " "}}}},
                                       {"exit", 1}},
                                  Json{{"default", true}}})}});
  start("app.log");
  const std::string origin = wait_for_workbench();
  ASSERT_FALSE(origin.empty()) << read_file(call_log()) << app->log();
  const std::string text = "return document.body.innerText";
  auto body_has = [&](const std::string& words) {
    return eval_until(sock(), "return document.body.innerText.includes(" + Json(words).dump() + ")", true, 20s) == true;
  };

  activate("auth");
  ASSERT_EQ(eval_until(sock(), kShownPage, "signing-in|Finish signing in in your browser", 20s),
            "signing-in|Finish signing in in your browser");
  EXPECT_TRUE(body_has("Your browser opened Tessmerel’s sign-in page. When you approve, Tessmerel opens your "
                       "organisation here."))
      << eval(sock(), text).dump();
  // The address comes while the page still loads over the workbench it replaced.
  ASSERT_TRUE(body_has("Waiting for your browser…")) << eval(sock(), text).dump() << app->log();
  EXPECT_EQ(eval(sock(), "return document.getElementById('sign-in-link').value").value("value", Json()), url);
  ASSERT_EQ(eval_until(sock(), click_button("Copy link"), true, 20s), true);
  const Json note = eval_until(sock(), "return document.getElementById('sign-in-copied').textContent || null",
                               Json("Link copied. Paste it into your browser."), 10s);
  EXPECT_TRUE(note == "Link copied. Paste it into your browser." || note == "Copy the link below.") << note.dump();

  // Sign In… again while it waits: the same page, no second run.
  activate("auth");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count_calls({"login"}), 1u) << read_file(call_log());
  EXPECT_EQ(eval(sock(), kShownPage).value("value", Json()), "signing-in|Finish signing in in your browser");
  ASSERT_TRUE(body_has("Waiting for your browser…")) << eval(sock(), text).dump();

  // The tool refuses: its reason, trimmed, on the error page.
  std::ofstream(refuse).flush();
  ASSERT_EQ(eval_until(sock(), kShownPage, "signing-in|Sign-in didn’t finish", 20s), "signing-in|Sign-in didn’t finish")
      << app->log();
  EXPECT_TRUE(body_has("The request was turned down.")) << eval(sock(), text).dump();

  // Try again: a second run, refused without a reason.
  ASSERT_EQ(eval_until(sock(), click_button("Try again"), true, 20s), true);
  ASSERT_TRUE(poll_until([&] { return count_calls({"login"}) == 2; }, 20s)) << read_file(call_log());
  ASSERT_TRUE(body_has("The sign-in did not finish. Try again. If it keeps failing, check your connection."))
      << eval(sock(), text).dump() << app->log();
  EXPECT_EQ(eval(sock(), kShownPage).value("value", Json()), "signing-in|Sign-in didn’t finish");

  // Cancel on the error page: back to the workbench.
  ASSERT_EQ(eval_until(sock(), click_button("Cancel"), true, 20s), true);
  ASSERT_TRUE(poll_until([&] { return main_url().starts_with(origin + "/"); }, 60s)) << main_url() << "\n" << app->log();
  EXPECT_FALSE(find_item(menu(), with_label("Not signed in")).is_null()) << menu().dump();

  // The third run lands.
  activate("auth");
  ASSERT_TRUE(main_is_at(origin + "/o/org_acme")) << main_url() << "\n" << app->log();
  EXPECT_FALSE(wait_for_item(with_label("Signed in to Acme as ada@example.com")).is_null()) << menu().dump();
  EXPECT_EQ(count_calls({"login"}), 3u) << read_file(call_log());

  activate("sign-out:org_acme");
  ASSERT_FALSE(wait_for_dialog().is_null());
  answer_dialog("Sign Out");
  EXPECT_FALSE(wait_for_item(with_label("Not signed in")).is_null()) << menu().dump();
  EXPECT_EQ(find_item(menu(), with_id("auth")).value("label", std::string()), "Sign In…");
  end_and_check_nothing_outlives(/*service_may_stay=*/true, service().value("pid", 0), [&] { press_in_main("ctrl+q"); });
}

}  // namespace
}  // namespace tessmerel::e2e
