/*
 * Records every dialog request and either answers it at once from a scripted answer or parks it
 * with its callback. The three openers add a copy to shown_ first, so the history also covers
 * requests that never wait. The answer methods all go through take(), which gives up only the
 * oldest open dialog and only to the matching kind, so a test has to answer in opening order.
 */
#include "platform/headless/dialog_headless.h"

namespace tessmerel::platform {

void HeadlessDialogs::message(MessageDialog dialog, std::function<void()> done) {
  Request r;
  r.kind = Kind::Message;
  r.title = std::move(dialog.title);
  r.text = std::move(dialog.text);
  r.parent = std::move(dialog.parent);
  r.detail = std::move(dialog.detail);
  // Copied rather than moved, because r itself moves into open_ below when the dialog has to wait.
  shown_.push_back(r);
  if (auto_close_) {
    if (done) done();
    return;
  }
  open_.push_back({std::move(r), std::move(done)});
}

void HeadlessDialogs::confirm(ConfirmDialog dialog, std::function<void(bool)> done) {
  Request r{Kind::Confirm, std::move(dialog.title), std::move(dialog.text), std::move(dialog.parent),
            std::move(dialog.confirm_label), {}};
  shown_.push_back(r);
  // Tests for presence, not for the value: a scripted false still answers at once with
  // done(false).
  if (auto_confirm_) {
    if (done) done(*auto_confirm_);
    return;
  }
  open_.push_back({std::move(r), std::move(done)});
}

void HeadlessDialogs::pick_folder(FolderPicker picker, std::function<void(std::optional<std::filesystem::path>)> done) {
  Request r{Kind::FolderPicker, std::move(picker.title), {},
            std::move(picker.parent), {}, std::move(picker.start_folder), std::move(picker.selected)};
  shown_.push_back(r);
  // The outer optional says whether an answer is scripted, the inner one is the answer: an outer
  // value holding nullopt reports no folder at once.
  if (auto_folder_) {
    if (done) done(*auto_folder_);
    return;
  }
  open_.push_back({std::move(r), std::move(done)});
}

std::vector<HeadlessDialogs::Request> HeadlessDialogs::pending() const {
  std::vector<Request> out;
  for (const auto& o : open_) out.push_back(o.request);
  return out;
}

namespace {
const char* kind_name(HeadlessDialogs::Kind k) {
  switch (k) {
    case HeadlessDialogs::Kind::Message: return "message";
    case HeadlessDialogs::Kind::Confirm: return "confirmation";
    case HeadlessDialogs::Kind::FolderPicker: return "folder picker";
  }
  return "";
}
}  // namespace

std::optional<HeadlessDialogs::Open> HeadlessDialogs::take(Kind kind, std::string& why) {
  if (open_.empty()) {
    why = "No dialog is open.";
    return std::nullopt;
  }
  if (open_.front().request.kind != kind) {
    why = std::string("The oldest open dialog is a ") + kind_name(open_.front().request.kind) + ", not a " +
          kind_name(kind) + ".";
    return std::nullopt;
  }
  // Leaves the queue before the caller runs its callback, so a callback that opens or answers
  // another dialog no longer finds this one at the front.
  Open o = std::move(open_.front());
  open_.pop_front();
  return o;
}

Status HeadlessDialogs::close_message() {
  std::string why;
  auto o = take(Kind::Message, why);
  if (!o) return fail(why);
  // The kind check in take() makes index 0 the stored alternative; std::get would throw on
  // another. An empty callback is skipped and the close still succeeds.
  if (auto& fn = std::get<0>(o->done)) fn();
  return ok();
}

Status HeadlessDialogs::answer_confirm(bool confirmed) {
  std::string why;
  auto o = take(Kind::Confirm, why);
  if (!o) return fail(why);
  if (auto& fn = std::get<1>(o->done)) fn(confirmed);
  return ok();
}

Status HeadlessDialogs::answer_folder(std::optional<std::filesystem::path> folder) {
  std::string why;
  auto o = take(Kind::FolderPicker, why);
  if (!o) return fail(why);
  // Like the real picker: only an absolute local path counts as a choice.
  if (folder && !folder->is_absolute()) folder.reset();
  if (auto& fn = std::get<2>(o->done)) fn(std::move(folder));
  return ok();
}


}  // namespace tessmerel::platform
