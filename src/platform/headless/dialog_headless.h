#pragma once
// In-memory dialogs for tests: every request waits in a queue until the test answers it
// (or a scripted answer is set), and callbacks run inside answer_*() like the main
// thread's loop would run them.
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "platform/services/dialogs.h"
#include "platform/result.h"

namespace tessmerel::platform {

class HeadlessDialogs : public Dialogs {
 public:
  enum class Kind { Message, Confirm, FolderPicker };
  struct Request {
    Kind kind = Kind::Message;
    std::string title;
    std::string text;
    std::optional<std::string> parent = std::nullopt;
    std::string confirm_label = {};                                    // Confirm only
    std::optional<std::filesystem::path> start_folder = std::nullopt;  // FolderPicker only
    std::optional<std::filesystem::path> selected = std::nullopt;      // FolderPicker only
    std::optional<std::string> detail = std::nullopt;                  // Message only
  };

  void message(MessageDialog dialog, std::function<void()> done) override;
  void confirm(ConfirmDialog dialog, std::function<void(bool)> done) override;
  void pick_folder(FolderPicker picker,
                   std::function<void(std::optional<std::filesystem::path>)> done) override;

  // Open dialogs, oldest first.
  std::vector<Request> pending() const;
  // Every dialog ever shown (answered or not), oldest first.
  const std::vector<Request>& shown() const { return shown_; }

  // Answer the oldest open dialog; errors when none is open or its kind differs.
  Status close_message();
  Status answer_confirm(bool confirmed);
  Status answer_folder(std::optional<std::filesystem::path> folder);

  // Scripted answers applied at once to dialogs opened from now on (none = wait).
  void auto_confirm(std::optional<bool> answer) { auto_confirm_ = answer; }
  void auto_folder(std::optional<std::optional<std::filesystem::path>> answer) { auto_folder_ = std::move(answer); }
  void auto_close_messages(bool on) { auto_close_ = on; }

 private:
  struct Open {
    Request request;
    std::variant<std::function<void()>, std::function<void(bool)>,
                 std::function<void(std::optional<std::filesystem::path>)>> done;
  };
  std::optional<Open> take(Kind kind, std::string& why);
  std::deque<Open> open_;
  std::vector<Request> shown_;
  std::optional<bool> auto_confirm_;
  std::optional<std::optional<std::filesystem::path>> auto_folder_;
  bool auto_close_ = false;
};

}  // namespace tessmerel::platform
