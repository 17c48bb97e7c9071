/*
 * Checks the reader of the desktop hello answer, along with the smaller daemon start and telemetry
 * readers. Most cases take a fresh copy of one valid answer, change a part of it as a JSON value,
 * and pass the text of the result to the reader, so a failure can be laid to that one change.
 * Optional parts may be missing, and texts outside a known set read as Unknown, but a fault in a
 * nested part fails the whole answer.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cli/records/hello.h"
#include "cli/records/service.h"

namespace tessmerel::cli {
namespace {

using nlohmann::ordered_json;

// A complete hello answer without its optional parts.
ordered_json hello_fixture() {
  // Parsed anew on each call, so a test may change its copy without touching another's. The daemon
  // and account objects hold just their one flag, which makes this the base for the checks on
  // absent fields.
  return ordered_json::parse(R"({
    "protocol": {"current": 1, "supports": [1]},
    "cli": {"version": "1.4.0", "installMethod": "native", "releaseChannel": "stable",
            "executable": "/home/u/.tessmerel/current/tessmerel", "node": "22.1.0",
            "platform": "linux-x64"},
    "paths": {"home": "/home/u/.tessmerel", "logs": "/home/u/.tessmerel/logs"},
    "daemon": {"running": false},
    "account": {"signedIn": false},
    "endpoints": {"appUrl": "https://app.example", "apiUrl": "https://api.example",
                  "workspaceUrl": "https://ws.example"},
    "preferences": {}
  })");
}

// Goes through text because the reader takes text. A JSON value holds a key once, so a repeated
// key can't be made this way and needs an edit of the text itself.
Result<DesktopHello, std::string> read(const ordered_json& j) { return read_desktop_hello(j.dump()); }

TEST(DesktopHelloReader, MinimalAnswerIsComplete) {
  auto hello = read(hello_fixture());
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ(hello->protocol.supports, std::vector<std::uint32_t>{1});
  EXPECT_EQ(hello->cli.install_method, InstallMethod::Native);
  EXPECT_EQ(hello->paths.logs, "/home/u/.tessmerel/logs");
  EXPECT_FALSE(hello->daemon.running);
  EXPECT_FALSE(hello->daemon.port);
  EXPECT_FALSE(hello->account.contexts);  // none, not an empty list
  EXPECT_FALSE(hello->preferences.theme);
  EXPECT_FALSE(hello->desktop);
  EXPECT_FALSE(hello->update);
  EXPECT_FALSE(hello->telemetry);
}

TEST(DesktopHelloReader, FullAnswerKeepsEveryPart) {
  ordered_json j = hello_fixture();
  // An empty list of supported versions is readable; whether such a tool is compatible is decided
  // elsewhere.
  j["protocol"]["supports"] = ordered_json::array();
  j["cli"]["extra"] = {{"nested", true}};
  j["daemon"] = {{"running", true}, {"url", "http://127.0.0.1:4100"}, {"port", 4100}, {"pid", 99},
                 {"version", "1.4.0"}};
  // Contexts given as an empty list must stay apart from contexts not given: the field is set and
  // the list in it is empty.
  j["account"] = {{"signedIn", true}, {"contexts", ordered_json::array()}};
  j["preferences"] = {{"theme", "dark"}};
  j["desktop"] = {{"appPath", "/opt/app"}, {"version", "0.9.0"}, {"protocol", 1},
                  {"registeredAt", "2026-01-01T00:00:00Z"}};
  // A null staged version reads as absent, while the update part around it stays present.
  j["update"] = {{"available", true}, {"latest", "1.5.0"}, {"staged", nullptr}};
  j["telemetry"] = {{"enabled", true}, {"source", "env"}};
  auto hello = read(j);
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_TRUE(hello->protocol.supports.empty());
  EXPECT_EQ(hello->daemon.port, 4100);
  EXPECT_EQ(hello->daemon.pid, 99u);
  ASSERT_TRUE(hello->account.contexts);
  EXPECT_TRUE(hello->account.contexts->empty());
  EXPECT_EQ(hello->preferences.theme, "dark");
  ASSERT_TRUE(hello->desktop);
  EXPECT_EQ(hello->desktop->registered_at, "2026-01-01T00:00:00Z");
  ASSERT_TRUE(hello->update);
  EXPECT_EQ(hello->update->latest, "1.5.0");
  EXPECT_FALSE(hello->update->staged);
  // An absent part would compare unequal to a value, so this checks presence and content at once.
  EXPECT_EQ(hello->telemetry, (TelemetrySummary{true, TelemetrySource::Env}));
}

TEST(DesktopHelloReader, FaultsAnywhereFailTheWholeAnswer) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*change)(ordered_json&);
    const char* reason;  // prefix of the error
  };
  // Being optional spares a part from being absent, not from being wrong: desktop and telemetry
  // may be left out, but once given they need their required keys. The port is a u16, so 70000 is
  // past its top of 65535; the error names the value and the type.
  const Case cases[] = {
      {"no preferences", [](ordered_json& j) { j.erase("preferences"); },
       "missing field `preferences`"},
      {"install method null", [](ordered_json& j) { j["cli"]["installMethod"] = nullptr; },
       "invalid type: null, expected a string"},
      {"install method number", [](ordered_json& j) { j["cli"]["installMethod"] = 1; },
       "invalid type: integer `1`"},
      {"port 70000", [](ordered_json& j) { j["daemon"]["port"] = 70000; },
       "invalid value: integer `70000`, expected u16"},
      {"pid negative", [](ordered_json& j) { j["daemon"]["pid"] = -4; }, "invalid value"},
      {"supports with a fraction", [](ordered_json& j) { j["protocol"]["supports"] = {1.5}; },
       "invalid type: floating point"},
      {"context without email",
       [](ordered_json& j) {
         // The outermost braces make a list, the next ones its single object. With one level less
         // this would be an object, and the read would fail on its type before it looked for
         // email.
         j["account"]["contexts"] = {{{"organizationId", "o"}, {"name", "n"}}};
       },
       "missing field `email`"},
      {"desktop without protocol",
       [](ordered_json& j) {
         j["desktop"] = {{"appPath", "a"}, {"version", "v"}, {"registeredAt", "t"}};
       },
       "missing field `protocol`"},
      {"telemetry without source", [](ordered_json& j) { j["telemetry"] = {{"enabled", false}}; },
       "missing field `source`"},
      {"cli is a list", [](ordered_json& j) { j["cli"] = ordered_json::array(); },
       "invalid type: sequence, expected struct CliInfo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json j = hello_fixture();
    // The change must come before the copy is turned into text, and it works on a fixture made for
    // this case alone.
    c.change(j);
    auto r = read(j);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.reason, 0), 0u) << r.error();
  }
}

TEST(DesktopHelloReader, RepeatedKeyFailsEvenWithTheSameValue) {
  std::string text = hello_fixture().dump();
  // Position 1 is just behind the opening brace, so the added key comes first and the fixture's
  // own protocol is the repeat. Both have the same value, so the repeat itself must be the fault.
  text.insert(1, R"("protocol": {"current": 1, "supports": [1]}, )");
  auto r = read_desktop_hello(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("duplicate field `protocol`", 0), 0u) << r.error();
}

TEST(ValueSets, TextsMatchExactlyAndOtherTextsAreUnknown) {
  struct Case {
    const char* text;
    InstallMethod method;
  };
  // "bun" is no member of the set and "Native" differs by case; both give Unknown and leave the
  // rest of the answer readable.
  for (const Case& c : {Case{"native", InstallMethod::Native}, Case{"npm", InstallMethod::Npm},
                        Case{"yarn", InstallMethod::Yarn}, Case{"pnpm", InstallMethod::Pnpm},
                        Case{"volta", InstallMethod::Volta}, Case{"bun", InstallMethod::Unknown},
                        Case{"Native", InstallMethod::Unknown}}) {
    ordered_json j = hello_fixture();
    j["cli"]["installMethod"] = c.text;
    auto r = read(j);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->cli.install_method, c.method) << c.text;
  }
  // Formatting gives the enumerator's name, "Volta", not the JSON text "volta".
  EXPECT_EQ(fmt::format("{}", InstallMethod::Volta), "Volta");
  EXPECT_EQ(fmt::format("{}", InstallMethod::Unknown), "Unknown");
}

TEST(DaemonStartReader, FieldsRangesAndOutcome) {
  // Both numbers sit at an edge: port 0 is the lowest u16, and pid 4294967295 is 2^32 - 1, the
  // highest unsigned 32-bit value.
  auto base = ordered_json::parse(
      R"({"url":"http://127.0.0.1:4000","port":0,"pid":4294967295,"version":"1.0.0","outcome":"restarted"})");
  auto r = read_daemon_start_result(base.dump());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->port, 0);
  EXPECT_EQ(r->pid, 4294967295u);
  EXPECT_EQ(r->outcome, StartOutcome::Restarted);
  EXPECT_FALSE(r->project);

  base["project"] = {{"id", "p1"}, {"name", "Demo"}};
  // The known text is "started"; the capital makes it Unknown without failing the read.
  base["outcome"] = "Started";
  r = read_daemon_start_result(base.dump());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->project, (ProjectRef{"p1", "Demo"}));
  EXPECT_EQ(r->outcome, StartOutcome::Unknown);
  EXPECT_EQ(fmt::format("{}", r->outcome), "Unknown");

  base["project"] = nullptr;
  // One past the u16 maximum of 65535, which must be refused and not wrap round to 0.
  base["port"] = 65536;
  r = read_daemon_start_result(base.dump());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("invalid value: integer `65536`, expected u16", 0), 0u) << r.error();
}

TEST(TelemetryReader, SourceSetAndPageText) {
  // The keys come in the other order than in the hello answer, and "corporate" is outside the
  // known sources, so it reads as Unknown and is shown as "unknown".
  auto r = read_telemetry_summary(R"({"source":"corporate","enabled":false})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->source, TelemetrySource::Unknown);
  EXPECT_EQ(telemetry_source_text(r->source), "unknown");
  EXPECT_EQ(telemetry_source_text(TelemetrySource::Ci), "ci");
  EXPECT_FALSE(read_telemetry_summary(R"({"enabled":true})"));
  // A complete object followed by more text is refused, so the reader must check that the input
  // ends there.
  EXPECT_FALSE(read_telemetry_summary(R"({"enabled":true,"source":"user"} trailing)"));
}

}  // namespace
}  // namespace tessmerel::cli
