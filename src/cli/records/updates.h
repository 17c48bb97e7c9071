#pragma once
// The answer of "update --check --json": the tool's own update state.
#include <optional>
#include <string>
#include <string_view>

#include "cli/records/hello.h"
#include "json/reader.h"
#include "json/result.h"

namespace tessmerel::cli {

struct UpdateCheck {
  std::string current;
  bool available = false;
  std::optional<std::string> latest;
  InstallMethod install_method = InstallMethod::Unknown;
  std::string release_channel;  // "beta" or "canary" select the canary feed of the app
  bool below_min_supported = false;
  std::optional<std::string> notes_url;
  std::optional<std::string> min_supported;
  bool operator==(const UpdateCheck&) const = default;
};
// Also read from the array form: exactly these eight values in this order.
inline void describe(json::Record& r, UpdateCheck& v) {
  r.name("UpdateCheck");
  r.array_form();
  r.required("current", v.current);
  r.required("available", v.available);
  r.optional("latest", v.latest);
  r.required("installMethod", v.install_method);
  r.required("releaseChannel", v.release_channel);
  r.required("belowMinSupported", v.below_min_supported);
  r.optional("notesUrl", v.notes_url);
  r.optional("minSupported", v.min_supported);
}

Result<UpdateCheck, std::string> read_update_check(std::string_view text);

}  // namespace tessmerel::cli
