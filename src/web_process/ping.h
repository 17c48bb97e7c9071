#pragma once
// Whether a request of a web process is a link's ping (<a ping="…">): a POST the engine sends
// beside a link's navigation, telling the address it names which link was followed and, unless
// the referrer is hidden, from which page. The engine marks each one: the type text/ping and
// the Ping-To header (the link's address), and Ping-From (the page's) when the page is shown.
// A request of a page's own that claims one of these marks is taken for a ping as well.

#include <optional>
#include <string_view>

namespace tessmerel::web_process {

struct RequestMarks {
  std::optional<std::string_view> content_type;  // the Content-Type header, when present
  bool ping_to = false;                          // whether Ping-To is present
  bool ping_from = false;                        // whether Ping-From is present
};

bool is_link_ping(const RequestMarks& request);

}  // namespace tessmerel::web_process
