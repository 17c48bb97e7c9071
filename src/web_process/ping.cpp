/*
 * Either ping header settles the answer at once; otherwise the Content-Type is cut down to its
 * bare media type and compared with text/ping, ASCII letters in either case. A request with none
 * of the three marks is no ping.
 */
#include "web_process/ping.h"

namespace tessmerel::web_process {
namespace {

constexpr std::string_view kPingType = "text/ping";

bool is_space(char c) { return c == ' ' || c == '\t'; }

// The media type of a Content-Type value, without parameters or surrounding blanks.
std::string_view media_type(std::string_view value) {
  // Without a semicolon find gives npos and the whole value stays; " Text/Ping; x=1" ends as
  // "Text/Ping".
  value = value.substr(0, value.find(';'));
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  return value;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool is_link_ping(const RequestMarks& request) {
  if (request.ping_to || request.ping_from) return true;
  return request.content_type && equal_ignoring_case(media_type(*request.content_type), kPingType);
}

}  // namespace tessmerel::web_process
