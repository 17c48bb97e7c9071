#include "shell/core/page_view.h"

#include <gtest/gtest.h>

namespace tessmerel {
namespace {

UpdatesView sample_updates() {
  UpdatesView u;
  u.app_version = "1.2.4";
  u.auto_download = true;
  u.status.value = UpdateStatusView::Downloading{"1.3.0", 42};
  return u;
}

struct Golden {
  const char* name;
  PageView view;
  const char* json;
};

TEST(PageViewJson, EveryKindIsWrittenWithItsKeysInOrderAndAbsentKeysOmitted) {
  AgentsView agents;
  agents.hold = AgentsHoldKindView::Finish;
  agents.version = "1.2.4";
  agents.running_version = "1.2.3";
  agents.spaces = {{"This machine", {{"a1", "Fix \"bug\"", std::nullopt, "2026-12-13T07:54:13Z",
                                      AgentRowState::Failed}}}};
  agents.terminals = 2;
  agents.confirming_all = true;

  NoticeView notice;
  notice.title = "Update ready";
  notice.stage = NoticeStage::AgentsRunning;
  notice.kind = NoticeKind::Update;
  notice.tone = NoticeTone::Danger;
  notice.progress = 100;

  SettingsView settings;
  settings.settings.ui_open = "browser";
  settings.settings.telemetry = TelemetryView{true, TelemetrySource::Env};
  settings.settings.updates = sample_updates();

  const Golden cases[] = {
      {"blank", BlankView{}, R"({"page":"blank"})"},
      {"welcome", WelcomeView{ExistingCli{"0.9.1", "npm"}},
       R"({"page":"welcome","existingCli":{"version":"0.9.1","method":"npm"}})"},
      {"welcome without tool", WelcomeView{}, R"({"page":"welcome"})"},
      {"starting", StartingView{{{"Checking", BootStepState::Done}, {"Starting", BootStepState::Failed}},
                                "Boom", std::nullopt, sample_updates()},
       R"({"page":"starting","steps":[{"label":"Checking","state":"done"},{"label":"Starting","state":"failed"}],"error":"Boom","update":{"appVersion":"1.2.4","autoDownload":true,"status":{"state":"downloading","version":"1.3.0","percent":42},"working":false}})"},
      {"open-folder", OpenFolderView{}, R"({"page":"open-folder","state":"choose"})"},
      {"signing-in", SigningInView{"https://example.test/a?b=1", std::nullopt},
       R"({"page":"signing-in","authorizeUrl":"https://example.test/a?b=1"})"},
      {"service-stopped", ServiceStoppedView{true, std::nullopt, "detail"},
       R"({"page":"service-stopped","working":true,"errorDetail":"detail"})"},
      {"update-required", UpdateRequiredView{UpdateRequiredVariant::App, false, "Downloading…", std::nullopt},
       R"({"page":"update-required","variant":"app","working":false,"progress":"Downloading…"})"},
      {"repair", RepairView{RepairReason::Damaged, true, false, std::nullopt, std::nullopt},
       R"({"page":"repair","reason":"damaged","canReinstall":true,"working":false})"},
      {"settings", settings,
       R"({"page":"settings","settings":{"stopServiceOnQuit":false,"uiOpen":"browser","osNotifications":true,"telemetry":{"enabled":true,"source":"env"},"updates":{"appVersion":"1.2.4","autoDownload":true,"status":{"state":"downloading","version":"1.3.0","percent":42},"working":false}}})"},
      {"connection-lost", ConnectionLostView{"Build box", false, "SSH can’t reach it"},
       R"({"page":"connection-lost","label":"Build box","working":false,"error":"SSH can’t reach it"})"},
      {"agents", agents,
       R"({"page":"agents","hold":"finish","version":"1.2.4","runningVersion":"1.2.3","spaces":[{"name":"This machine","agents":[{"id":"a1","label":"Fix \"bug\"","startedAt":"2026-12-13T07:54:13Z","state":"failed"}]}],"terminals":2,"working":false,"confirmingAll":true})"},
      {"notice", notice,
       R"({"page":"notice","title":"Update ready","stage":"agents-running","tone":"danger","kind":"update","progress":100})"},
      {"page-lost", PageLostView{PageLostReason::Ended, "http://127.0.0.1:4100/o/acme?q=\"x\"", "/o/acme"},
       R"({"page":"page-lost","reason":"ended","lastPlace":"http://127.0.0.1:4100/o/acme?q=\"x\"","workbenchPath":"/o/acme"})"},
      {"page-lost without a place", PageLostView{PageLostReason::Refused, std::nullopt, "/"},
       R"({"page":"page-lost","reason":"refused","workbenchPath":"/"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_page_view(c.view), c.json) << c.name;
  }
}

TEST(PageViewJson, StateWritesThemeAsNullAndNeverOtherNulls) {
  PageState s;
  s.app_version = "1.2.4";
  EXPECT_EQ(serialize_page_state(s),
            R"({"theme":null,"platform":"linux","appVersion":"1.2.4","view":{"page":"blank"}})");
  s.theme = "dark";
  s.view = OpenFolderView{OpenFolderState::Error, std::nullopt, "No access"};
  EXPECT_EQ(serialize_page_state(s),
            R"({"theme":"dark","platform":"linux","appVersion":"1.2.4","view":{"page":"open-folder","state":"error","message":"No access"}})");
}

TEST(PageViewJson, StatusVariantsAndEscaping) {
  UpdatesView u;
  u.app_version = "1.2.4";
  u.cli_version = "2.0.0";
  u.status.value = UpdateStatusView::Failed{"line\nbreak\u0001", std::nullopt};
  EXPECT_EQ(serialize_updates_view(u),
            R"({"appVersion":"1.2.4","cliVersion":"2.0.0","autoDownload":true,"status":{"state":"failed","message":"line\nbreak\u0001"},"working":false})");
  u.status.value = UpdateStatusView::NotConfigured{};
  EXPECT_NE(serialize_updates_view(u).find(R"("status":{"state":"not-configured"})"), std::string::npos);
}

TEST(PageViewJson, KindNamesFollowTheFixedOrder) {
  EXPECT_EQ(page_kind_name(PageView{BlankView{}}), "blank");
  EXPECT_EQ(page_kind_name(PageView{UpdateRequiredView{}}), "update-required");
  EXPECT_EQ(page_kind_name(PageView{NoticeView{}}), "notice");
}

}  // namespace
}  // namespace tessmerel
