/*
 * Builds a new document text with the state element in front of the first "</head>", escaping the
 * state byte by byte as it is copied.
 */
#include "platform/first_page_state.h"

namespace tessmerel::platform {

std::optional<std::string> embed_first_page_state(std::string_view html, std::string_view state_json) {
  const auto head_end = html.find("</head>");
  if (head_end == std::string_view::npos) return std::nullopt;
  std::string out;
  // The tags and the id take 67 of the 96 bytes. An escape turns one byte into six, so the
  // remaining 29 cover five escapes before the string may have to grow.
  out.reserve(html.size() + state_json.size() + 96);
  out.append(html.substr(0, head_end));
  out.append(R"(<script type="application/json" id=")").append(kFirstPageStateId).append(R"(">)");
  // These three only ever stand inside JSON strings, where the escape means the same.
  for (char c : state_json) {
    switch (c) {
      case '<': out.append("\\u003c"); break;
      case '>': out.append("\\u003e"); break;
      case '&': out.append("\\u0026"); break;
      default: out.push_back(c);
    }
  }
  out.append("</script>");
  out.append(html.substr(head_end));
  return out;
}

}  // namespace tessmerel::platform
