// The first form of the application's setup: the `main` window on our own page, and the
// one command that page needs to draw (page_state, answering the blank page). The full
// setup replaces this file.
#include <atomic>

#include <fmt/format.h>

#include "app/entry.h"
#include "app/hooks.h"
#include "cli/protocol.h"
#include "config/context.h"
#include "platform/services/deep_links.h"
#include "platform/services/log.h"
#include "shell/page_view.h"

namespace tessmerel::app {

namespace {

std::atomic<bool> g_setup_done{false};

platform::Status setup_app(platform::App& app) {
  platform::WindowOptions main;
  main.label = "main";
  main.url = std::string(platform::kShellIndexUrl);
  main.title = "Tessmerel";
  main.inner_size = {1280, 800};
  main.min_inner_size = platform::LogicalSize{960, 640};
  main.user_agent = desktop_user_agent(app.context().version_text(), cli::load_release_manifest().protocol.max);
  if (auto st = app.create_window(std::move(main)); !st) return st;
  // Links are followed by the link dispatcher of the full setup; here they are only noted.
  if (app.services().deep_links) {
    app.deep_links().listen([](const nlohmann::json& links) {
      tessmerel::log::target("tessmerel_desktop_lib::shell").info("links received: {}", links.dump());
    });
  }
  g_setup_done = true;
  return platform::ok();
}

void invoke_handler(platform::App& app, platform::InvokeContext ctx, platform::Responder responder) {
  if (ctx.command == "page_state") {
    PageState state;
    state.platform = Platform::Linux;
    state.app_version = app.context().version_text();
    state.view = BlankView{};
    responder.resolve_text(serialize_page_state(state));
    return;
  }
  responder.reject(fmt::format("Command {} not found", ctx.command));
}

void on_window_event(platform::App& app, std::string_view label, const platform::WindowEvent& ev) {
  if (label == "main" && ev.kind == platform::WindowEventKind::CloseRequested) app.exit(0);
}

}  // namespace

std::string desktop_user_agent(std::string_view version, unsigned protocol) {
  return fmt::format(
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0.0.0 "
      "Safari/537.36 Edg/140.0.0.0 TessmerelUpdates/1 TessmerelConnections/1 TessmerelDesktop/{} (protocol {})",
      version, protocol);
}

AppWiring make_app_wiring() {
  AppWiring w;
  w.hooks.setup = setup_app;
  w.hooks.invoke_handler = invoke_handler;
  w.hooks.on_window_event = on_window_event;
  w.state_exists = [] { return g_setup_done.load(); };
  return w;
}

}  // namespace tessmerel::app
