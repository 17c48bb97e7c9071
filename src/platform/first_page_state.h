#pragma once
// The page state sent with our document: the window's current state goes into the served
// "index.html" as the text of a JSON script element (which never runs), so that the page draws
// its first screen without a round trip over the bridge. The state's texts come from outside
// (folder names, error texts, agent names): every '<', '>' and '&' of the JSON text is written
// as its \u escape, which JSON reads back as the same character and which no HTML text can
// close the element with.
#include <optional>
#include <string>
#include <string_view>

namespace tessmerel::platform {

// The id of the element; the page script reads it and takes it out of the document.
inline constexpr std::string_view kFirstPageStateId = "tessmerel-page-state";

// `html` with the element holding `state_json` (a JSON text) inserted before its "</head>";
// nothing when the document has no "</head>".
std::optional<std::string> embed_first_page_state(std::string_view html, std::string_view state_json);

}  // namespace tessmerel::platform
