// Boost.URL 1.81 fails an internal assertion (detail/path.hpp) on an address made of a scheme,
// ":" and one more character that a path cannot hold raw ("about:#", "tessmerel:?", a control
// character, a space, any byte from 0x80) when assertions are on; release builds answer right. Every parse of outside text checks this first and refuses
// such text, so no page or argument can stop a build with assertions on.
//
// Addresses from outside are read as browsers read them. The web engine hands over characters
// that RFC 3986 does not allow raw but every browser follows ("|", "[", "]", "^" and "\" in a
// path, query or fragment, "{", "}" and "`" in a query or fragment, a second "#" in a fragment,
// a "%" not followed by two hexadecimal digits); read_web_address percent-encodes them, and the
// bytes from 0x80, after the authority, before anything judges the address. The scheme and the
// authority are taken as written: a host, user name or port that RFC 3986 refuses stays refused,
// and so does any space or control character anywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace tessmerel::runtime {

bool trips_boost_url(std::string_view text);

// The text with what a browser would follow after its authority percent-encoded, so that the
// result holds nothing RFC 3986 refuses there ("https://host/a|b?q=[1]#{x}" gives
// "https://host/a%7Cb?q=%5B1%5D#%7Bx%7D"); the scheme's case and everything already escaped are
// kept. Nothing when the text holds a space, a control character or DEL, is not UTF-8, or
// begins with no scheme and ":".
std::optional<std::string> read_web_address(std::string_view text);

// The address of read_web_address's text, parsed; nothing when that text is none or is no
// absolute address (a bad host, user info or port, a relative reference). The authority is all
// that stands between "//" and the first "/", "?" or "#", as a browser reads it: text the
// parser would stop short of and read as a path ("http://10.1.2.3.evil.example/",
// "https://a@b@c", "http://h:1x") is refused, and so is a port past 65535. Every origin the
// application judges is read here.
std::optional<boost::urls::url> parse_web_address(std::string_view text);

}  // namespace tessmerel::runtime
