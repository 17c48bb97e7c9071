/*
 * Turns the page model into JSON text in a single pass, appending to one string with no document
 * tree in between. The wire_name overloads give enum values their words, and ObjectWriter places
 * the braces, commas and keys. append_page_state writes the outer object and passes the string
 * down to write_view, which in turn calls write_updates and write_status for update details. Each
 * nested writer must end before its parent adds another key, so the block scopes here decide where
 * objects close.
 */
#include "shell/core/page_view.h"

#include <charconv>

#include "json/escape.h"

namespace tessmerel {

// The switch has no default, so a compiler that checks enum switches can point out an enumerator
// added without a word. The return after it answers for a value outside the enumerators, here with
// the first state's word; the other switch-based overloads are built the same way.
std::string_view wire_name(BootStepState v) {
  switch (v) {
    case BootStepState::Pending: return "pending";
    case BootStepState::Active: return "active";
    case BootStepState::Done: return "done";
    case BootStepState::Failed: return "failed";
  }
  return "pending";
}
std::string_view wire_name(OpenFolderState v) {
  switch (v) {
    case OpenFolderState::Choose: return "choose";
    case OpenFolderState::Working: return "working";
    case OpenFolderState::Consent: return "consent";
    case OpenFolderState::Error: return "error";
  }
  return "choose";
}
// A two-way choice: whatever is not Cli is written as "app", so a third variant would need its own
// case here. The other conditional overloads share this trait.
std::string_view wire_name(UpdateRequiredVariant v) {
  return v == UpdateRequiredVariant::Cli ? "cli" : "app";
}
std::string_view wire_name(RepairReason v) {
  return v == RepairReason::Missing ? "missing" : "damaged";
}
std::string_view wire_name(AgentsHoldKindView v) {
  return v == AgentsHoldKindView::Restart ? "restart" : "finish";
}
std::string_view wire_name(AgentRowState v) {
  switch (v) {
    case AgentRowState::Running: return "running";
    case AgentRowState::Stopping: return "stopping";
    case AgentRowState::Failed: return "failed";
  }
  return "running";
}
std::string_view wire_name(NoticeStage v) {
  switch (v) {
    case NoticeStage::Available: return "available";
    case NoticeStage::Ready: return "ready";
    case NoticeStage::Failed: return "failed";
    case NoticeStage::AgentsRunning: return "agents-running";
    case NoticeStage::FinishUpdating: return "finish-updating";
  }
  return "available";
}
std::string_view wire_name(NoticeTone v) { return v == NoticeTone::Info ? "info" : "danger"; }
std::string_view wire_name(NoticeKind v) { return v == NoticeKind::Note ? "note" : "update"; }
// The words come from the cli module, so the page and the tool cannot drift apart.
std::string_view wire_name(TelemetrySource v) { return cli::telemetry_source_text(v); }
std::string_view wire_name(Platform v) {
  switch (v) {
    case Platform::Macos: return "macos";
    case Platform::Windows: return "windows";
    case Platform::Linux: return "linux";
  }
  return "linux";
}

std::string_view wire_name(PageLostReason v) { return v == PageLostReason::Ended ? "ended" : "refused"; }

namespace {

// Appends one JSON object to a growing text; keys are written in the order they are added.
class ObjectWriter {
 public:
  // The opening brace is written on construction and the closing one on destruction, so the object
  // lasts exactly as long as the writer. Copying is deleted because a copy would write a second
  // closing brace.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Writes the comma if needed, the key and the colon, then returns the whole text so that the
  // caller can append the value. Exactly one value must follow before the next key: after key("a")
  // += "1" and key("b") += "2" the text is {"a":1,"b":2 until the writer ends.
  std::string& key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    write_string(out_, k);
    out_ += ':';
    return out_;
  }
  void text(std::string_view k, std::string_view v) { write_string(key(k), v); }
  void boolean(std::string_view k, bool v) { key(k) += v ? "true" : "false"; }
  void number(std::string_view k, std::uint64_t v) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so 24 characters always
    // suffice and the conversion result needs no error check.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    key(k).append(digits, end);
  }
  void opt_text(std::string_view k, const std::optional<std::string>& v) {
    // An absent value leaves first_ untouched too, so no stray comma appears before the next key.
    if (v) text(k, *v);
  }

  static void write_string(std::string& out, std::string_view s) { json::append_quoted(out, s); }

 private:
  std::string& out_;
  // Kept per writer, so a nested object starts without a comma whatever its parent has already
  // written.
  bool first_ = true;
};

// Writes the status as an object whose "state" says which further keys to expect. The final else
// stands for Failed; another alternative added to the variant would land there and compile only if
// it had the same members.
void write_status(std::string& out, const UpdateStatusView& s) {
  ObjectWriter w(out);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, UpdateStatusView::NotConfigured>) {
          w.text("state", "not-configured");
        } else if constexpr (std::is_same_v<T, UpdateStatusView::UpToDate>) {
          w.text("state", "up-to-date");
        } else if constexpr (std::is_same_v<T, UpdateStatusView::Available>) {
          w.text("state", "available");
          w.text("version", v.version);
        } else if constexpr (std::is_same_v<T, UpdateStatusView::Downloading>) {
          w.text("state", "downloading");
          w.text("version", v.version);
          // The percentage is a std::uint8_t; number widens it, so 42 is written as digits and not
          // as a character.
          w.number("percent", v.percent);
        } else if constexpr (std::is_same_v<T, UpdateStatusView::Ready>) {
          w.text("state", "ready");
          w.text("version", v.version);
        } else {
          w.text("state", "failed");
          w.text("message", v.message);
          if (v.install_version) w.text("installVersion", *v.install_version);
        }
      },
      s.value);
}

void write_updates(std::string& out, const UpdatesView& u) {
  ObjectWriter w(out);
  w.text("appVersion", u.app_version);
  w.opt_text("cliVersion", u.cli_version);
  w.boolean("autoDownload", u.auto_download);
  // The status object opens and closes inside this call, so "working" is added to the outer object
  // again.
  write_status(w.key("status"), u.status);
  w.boolean("working", u.working);
}

// The kind and the view's own fields share one flat object, with "page" first. BlankView matches
// no branch and gives {"page":"blank"}; a new kind without a branch would likewise compile and
// write its kind alone.
void write_view(std::string& out, const PageView& view) {
  ObjectWriter w(out);
  w.text("page", page_kind_name(view));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, WelcomeView>) {
          if (v.existing_cli) {
            // The enclosing if block ends this writer, closing "existingCli" before w closes its
            // own object.
            ObjectWriter e(w.key("existingCli"));
            e.text("version", v.existing_cli->version);
            e.text("method", v.existing_cli->method);
          }
        } else if constexpr (std::is_same_v<T, StartingView>) {
          // This is the same string w writes to, so the brackets and separators of the array are
          // added by hand. Each step's writer ends with its loop pass, before the next comma or
          // the closing bracket: two steps give
          // [{"label":"A","state":"done"},{"label":"B","state":"active"}].
          std::string& o = w.key("steps");
          o += '[';
          for (std::size_t i = 0; i < v.steps.size(); ++i) {
            if (i) o += ',';
            ObjectWriter s(o);
            s.text("label", v.steps[i].label);
            s.text("state", wire_name(v.steps[i].state));
          }
          o += ']';
          w.opt_text("error", v.error);
          w.opt_text("errorDetail", v.error_detail);
          if (v.update) write_updates(w.key("update"), *v.update);
        } else if constexpr (std::is_same_v<T, OpenFolderView>) {
          w.text("state", wire_name(v.state));
          w.opt_text("folderName", v.folder_name);
          w.opt_text("message", v.message);
        } else if constexpr (std::is_same_v<T, SigningInView>) {
          w.opt_text("authorizeUrl", v.authorize_url);
          w.opt_text("error", v.error);
        } else if constexpr (std::is_same_v<T, ServiceStoppedView>) {
          w.boolean("working", v.working);
          w.opt_text("error", v.error);
          w.opt_text("errorDetail", v.error_detail);
        } else if constexpr (std::is_same_v<T, UpdateRequiredView>) {
          w.text("variant", wire_name(v.variant));
          w.boolean("working", v.working);
          w.opt_text("progress", v.progress);
          w.opt_text("error", v.error);
        } else if constexpr (std::is_same_v<T, RepairView>) {
          w.text("reason", wire_name(v.reason));
          w.boolean("canReinstall", v.can_reinstall);
          w.boolean("working", v.working);
          w.opt_text("error", v.error);
          if (v.update) write_updates(w.key("update"), *v.update);
        } else if constexpr (std::is_same_v<T, SettingsView>) {
          ObjectWriter s(w.key("settings"));
          s.boolean("stopServiceOnQuit", v.settings.stop_service_on_quit);
          s.text("uiOpen", v.settings.ui_open);
          s.boolean("osNotifications", v.settings.os_notifications);
          if (v.settings.telemetry) {
            // Must end before "updates" is added below, or that key would fall inside the
            // telemetry object.
            ObjectWriter t(s.key("telemetry"));
            t.boolean("enabled", v.settings.telemetry->enabled);
            t.text("source", wire_name(v.settings.telemetry->source));
          }
          write_updates(s.key("updates"), v.settings.updates);
        } else if constexpr (std::is_same_v<T, ConnectionLostView>) {
          w.text("label", v.label);
          w.boolean("working", v.working);
          w.opt_text("error", v.error);
        } else if constexpr (std::is_same_v<T, AgentsView>) {
          w.text("hold", wire_name(v.hold));
          w.text("version", v.version);
          w.opt_text("runningVersion", v.running_version);
          std::string& o = w.key("spaces");
          o += '[';
          for (std::size_t i = 0; i < v.spaces.size(); ++i) {
            if (i) o += ',';
            ObjectWriter sp(o);
            sp.text("name", v.spaces[i].name);
            // Both o and a refer to the one output string. The agents' bracket is closed before sp
            // ends, and sp's brace comes before the next space's comma, which keeps the two arrays
            // properly nested. A space without agents gives "agents":[].
            std::string& a = sp.key("agents");
            a += '[';
            for (std::size_t j = 0; j < v.spaces[i].agents.size(); ++j) {
              if (j) a += ',';
              const AgentRow& r = v.spaces[i].agents[j];
              ObjectWriter row(a);
              row.text("id", r.id);
              row.text("label", r.label);
              row.opt_text("about", r.about);
              row.text("startedAt", r.started_at);
              row.text("state", wire_name(r.state));
            }
            a += ']';
          }
          o += ']';
          w.number("terminals", v.terminals);
          w.boolean("working", v.working);
          w.boolean("confirmingAll", v.confirming_all);
          w.opt_text("error", v.error);
        } else if constexpr (std::is_same_v<T, NoticeView>) {
          w.text("title", v.title);
          w.opt_text("body", v.body);
          w.opt_text("linkLabel", v.link_label);
          // A notice without a stage leaves the key out, while tone and kind are always written.
          if (v.stage) w.text("stage", wire_name(*v.stage));
          w.text("tone", wire_name(v.tone));
          w.text("kind", wire_name(v.kind));
          if (v.progress) w.number("progress", *v.progress);
        } else if constexpr (std::is_same_v<T, PageLostView>) {
          w.text("reason", wire_name(v.reason));
          w.opt_text("lastPlace", v.last_place);
          w.text("workbenchPath", v.workbench_path);
        }
      },
      view);
}

}  // namespace

std::string_view page_kind_name(const PageView& view) {
  // Indexed by the variant's position, so the order must match PageView: an OpenFolderView has
  // index 3 and gives "open-folder". The assertion below catches a missing or extra name, but not
  // two names swapped.
  static constexpr std::string_view names[] = {
      "blank",    "welcome",         "starting", "open-folder",     "signing-in", "service-stopped",
      "update-required", "repair",   "settings", "connection-lost", "agents",     "notice", "page-lost"};
  static_assert(std::size(names) == std::variant_size_v<PageView>);
  return names[view.index()];
}

std::string serialize_page_state(const PageState& state) {
  std::string out;
  // Spares small pages repeated growth; longer text still grows as needed.
  out.reserve(128);
  append_page_state(out, state);
  return out;
}

void append_page_state(std::string& out, const PageState& state) {
  append_page_state(out, state.theme, state.platform, state.app_version, state.view);
}

// Appends without clearing, so a caller reusing a buffer must empty it first. The other page state
// functions end here, which keeps their text identical.
void append_page_state(std::string& out, const std::optional<std::string>& theme, Platform platform,
                       std::string_view app_version, const PageView& view) {
  ObjectWriter w(out);
  if (theme) {
    w.text("theme", *theme);
  } else {
    // Added raw, since text would quote it and the page would receive the word "null" as a theme
    // name.
    w.key("theme") += "null";
  }
  w.text("platform", wire_name(platform));
  w.text("appVersion", app_version);
  write_view(w.key("view"), view);
}

// Gives the same object that a page state holds under "view", without the theme, platform and
// version around it.
std::string serialize_page_view(const PageView& view) {
  std::string out;
  write_view(out, view);
  return out;
}

std::string serialize_updates_view(const UpdatesView& view) {
  std::string out;
  write_updates(out, view);
  return out;
}

// The vector is copied with its labels, so changing a step in the result leaves the source as it
// was.
std::vector<BootStep> clone_boot_steps(const std::vector<BootStep>& steps) { return steps; }

}  // namespace tessmerel
