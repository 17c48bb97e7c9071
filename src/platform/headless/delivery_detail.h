// Reads back what a delivery script hands to the page: the text of its single-quoted detail
// literal (the JSON text {"event":…,"ids":…,"payload":…}). For tests over the headless
// backend, which keeps the scripts it was given.
#pragma once

#include <string>
#include <string_view>

#include "json/generic.h"

namespace tessmerel::platform {

// Empty when the script has no such literal.
inline std::string delivery_detail_text(std::string_view script) {
  constexpr std::string_view kOpen = "detail:'", kClose = "'}));return true;";
  const auto start = script.find(kOpen);
  const auto end = script.rfind(kClose);
  if (start == std::string_view::npos || end == std::string_view::npos || end < start) return {};
  // The literal's escapes are JSON's, but for \' and a bare ": rewrite those two and let the
  // JSON reader decode the rest.
  std::string as_json = "\"";
  for (std::size_t i = start + kOpen.size(); i < end; ++i) {
    const char c = script[i];
    if (c == '\\' && i + 1 < end) {
      if (script[i + 1] == '\'') {
        as_json += '\'';
      } else {
        as_json += c;
        as_json += script[i + 1];
      }
      ++i;
    } else if (c == '"') {
      as_json += "\\\"";
    } else {
      as_json += c;
    }
  }
  as_json += '"';
  auto text = json::parse_generic(as_json);
  return text && text->is_string() ? text->get<std::string>() : std::string();
}

}  // namespace tessmerel::platform
