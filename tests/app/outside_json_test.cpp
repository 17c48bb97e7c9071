// Every reader of JSON from outside (files, the tool, a page, a peer, the feed, a distant
// service) takes a number no double holds, and a NUL with more text after it, as it takes a
// text that is not JSON at all: a clear refusal, the file's defaults or the answer ignored,
// never an exception out of the parser. A number too small for a double reads as 0.0.
// (The single-instance hand-over and its answer, which need a socket, are tried in
// services_single_instance_test.cpp.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cli/error.h"
#include "cli/locate.h"
#include "cli/records/answer.h"
#include "cli/records/usage.h"
#include "cli/runner_support.h"
#include "json/text.h"
#include "platform/bridge.h"
#include "platform/control_request.h"
#include "platform/link_guard.h"
#include "platform/platform.h"
#include "platform/services/window_state.h"
#include "platform/updater/updater.h"
#include "settings/settings.h"
#include "shell/boot/boot.h"
#include "shell/connections/ready.h"
#include "shell/pages/commands.h"

namespace tessmerel {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// One reader: its text with a number in one place (when it has a place for a number), and what
// it made of a text, said in a few words ("refused" or what it read).
struct Reader {
  const char* name;
  std::function<std::string(const std::string& number)> text;
  std::function<std::string(const std::string& text)> outcome;
  bool takes_a_number = true;
};

template <class R>
std::string refused_or(const R& r, const std::function<std::string()>& read) {
  return r ? read() : std::string("refused");
}

std::vector<Reader> readers(const fs::path& scratch) {
  return {
      {"window-state file",
       [](const std::string& n) {
         return R"({"main":{"x":)" + n +
                R"(,"y":10,"width":800,"height":600,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})";
       },
       [](const std::string& t) {
         auto r = platform::parse_window_states(t);
         return refused_or(r, [&] {
           return "windows " + std::to_string(r->windows.size()) + ", skipped " + std::to_string(r->skipped.size());
         });
       }},
      {"test control request", [](const std::string& n) { return R"({"op":"eval","n":)" + n + "}"; },
       [](const std::string& t) {
         auto r = platform::read_control_request(t);
         return refused_or(r, [&] { return "op " + r->op; });
       }},
      {"update manifest",
       [](const std::string& n) {
         return R"({"version":"9.0.0","n":)" + n +
                R"(,"platforms":{"linux-x86_64":{"url":"https://x.test/a","signature":"s"}}})";
       },
       [](const std::string& t) {
         auto r = platform::updater::read_manifest(t, "1.0.0", {"linux-x86_64"});
         if (!r) return "error: " + r.error().message;
         return *r ? "release " + (*r)->version : std::string("none");
       }},
      {"the tool's seed file", [](const std::string& n) { return R"({"version":"1.2.3","n":)" + n + "}"; },
       [scratch](const std::string& t) {
         write(scratch / "resources" / "cli" / "seed.json", t);
         write(scratch / "resources" / "cli" / "tessmerel", "#!/bin/sh\n");
         auto found = find_shipped_cli(scratch / "resources");
         return found ? "shipped " + found->version.to_string() : std::string("none");
       }},
      {"an npm package's version",
       [](const std::string& n) { return R"({"name":"@tessmerel/cli","version":"1.2.3","n":)" + n + "}"; },
       [scratch](const std::string& t) {
         const fs::path package = scratch / "node_modules" / "@tessmerel" / "cli";
         write(package / "package.json", t);
         write(package / "bin" / "tessmerel", "#!/bin/sh\n");
         auto found = cli::detect_cli_install(package / "bin" / "tessmerel");
         return found ? "installed " + found->version : std::string("none");
       }},
      {"a distant service's identity", [](const std::string& n) { return R"({"pid":7,"port":9,"n":)" + n + "}"; },
       [](const std::string& t) {
         auto id = connections::read_health_identity(t);
         return id.pid ? "pid " + std::to_string(*id.pid) : std::string("none");
       }},
      {"settings file", [](const std::string& n) { return R"({"firstRunDone":true,"n":)" + n + "}"; },
       [](const std::string& t) {
         auto r = read_settings_text(t);
         return refused_or(r, [&] { return std::string(r->first_run_done ? "first run done" : "first run"); });
       }},
      {"a tool answer", [](const std::string& n) { return R"({"accepted":1,"rejected":0,"n":)" + n + "}"; },
       [](const std::string& t) {
         auto r = cli::parse_cli_answer<cli::TrackResult>(t);
         return refused_or(r, [&] { return "accepted " + std::to_string(r->accepted); });
       }},
      {"the tool's error envelope",
       [](const std::string& n) { return R"({"error":{"code":"E_X","message":"m"},"n":)" + n + "}"; },
       [](const std::string& t) {
         auto e = cli::parse_error_envelope(t);
         return e ? "envelope " + e->code : std::string("none");
       }},
      {"a page's message", [](const std::string& n) { return R"({"cmd":"x","args":{"n":)" + n + R"(},"token":"t"})"; },
       [](const std::string& t) {
         auto r = platform::parse_bridge_message(t);
         return refused_or(r, [&] { return "command " + r->command; });
       }},
      {"a page's settings change", [](const std::string& n) { return R"({"osNotifications":true,"n":)" + n + "}"; },
       [](const std::string& t) {
         auto r = read_settings_patch(t);
         return refused_or(r, [&] { return std::string("patch"); });
       }},
      {"an answer given as text", [](const std::string& n) { return R"({"n":)" + n + "}"; },
       [](const std::string& t) {
         std::string got = "unanswered";
         platform::Responder r("page_state", [&](bool ok, platform::Json) { got = ok ? "resolved" : "refused"; },
                               nullptr);
         r.resolve_text(t);
         return got;
       }},
      // Three texts and no other field: every number is refused already; a NUL is not.
      {"the link guard's message", [](const std::string&) { return R"({"to":"https://x.test/","page":"https://y.test/","kind":"link"})"; },
       [](const std::string& t) {
         auto r = platform::read_guarded_click(t);
         return refused_or(r, [&] { return "to " + r->to; });
       }, false},
  };
}

TEST(OutsideJson, NumbersBeyondADoubleAndNulsAreTakenAsTextThatIsNotJson) {
  cli::testing::TempDir scratch;
  const std::string nul_tail = std::string(1, '\0') + " trailing [[[ }";
  for (const Reader& reader : readers(scratch.path())) {
    SCOPED_TRACE(reader.name);
    const std::string read = reader.outcome(reader.text("1"));
    // What the reader does with a text that is not JSON: the same document, cut short.
    const std::string valid = reader.text("1");
    const std::string not_json = reader.outcome(valid.substr(0, valid.size() - 1));
    ASSERT_NE(read, not_json) << "the reader does not tell JSON from other text";
    if (reader.takes_a_number) {
      EXPECT_EQ(reader.outcome(reader.text("1e")), not_json);
      for (const char* beyond : {"1e400", "-1e400", "-1e999999"}) {
        SCOPED_TRACE(beyond);
        EXPECT_EQ(reader.outcome(reader.text(beyond)), not_json);
      }
      // Too small for a double: the nearest one, 0.0, as JSON.parse reads it.
      EXPECT_EQ(reader.outcome(reader.text("1e-400")), reader.outcome(reader.text("0.0")));
    }
    EXPECT_EQ(reader.outcome(valid + nul_tail), not_json) << json::excerpt(valid + nul_tail);
  }
}

}  // namespace
}  // namespace tessmerel
