#pragma once
// Opening addresses and folders with the system's default handler (GIO, never a shell).
// Only http, https and mailto addresses and existing local folders are opened; anything
// else is refused with an error and nothing is started.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace tessmerel::platform {

// The address to hand to the system, or why it is refused. Accepts absolute http/https
// URLs with a host, and mailto URLs; the scheme is compared case-insensitively. Control
// characters and white space anywhere refuse the address. It is read as a browser reads it and
// handed over escaped (runtime::read_web_address): "https://host/a|b" opens as
// "https://host/a%7Cb". A mail link keeps only its to, cc,
// bcc, subject, body and in-reply-to fields (never "attach" and the like).
Result<std::string> check_openable_url(std::string_view url);
// The file:// URI of an existing local folder given by an absolute path, or why not.
Result<std::string> folder_uri(const std::filesystem::path& folder);

class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status open_url(std::string_view url) = 0;
  virtual Status open_folder(const std::filesystem::path& folder) = 0;
};

// Through g_app_info_launch_default_for_uri. Call on the main thread.
std::unique_ptr<Opener> make_system_opener();

// Checks like the system opener and records what it would have opened (tests).
class RecordingOpener : public Opener {
 public:
  Status open_url(std::string_view url) override;
  Status open_folder(const std::filesystem::path& folder) override;
  const std::vector<std::string>& opened() const { return opened_; }

 private:
  std::vector<std::string> opened_;
};

}  // namespace tessmerel::platform
