/*
 * Holds the content security policies as directive maps and turns one into header text.
 * csp_header_value adds the script hashes to a private copy, then joins the directives in the
 * map's key order, so equal inputs give equal text.
 */
#include "config/csp.h"

namespace tessmerel::config {

ContentSecurityPolicy production_csp() {
  return {
      {"base-uri", "'none'"},
      {"connect-src", "ipc: http://ipc.localhost"},
      {"default-src", "'self'"},
      {"font-src", "'self'"},
      {"form-action", "'none'"},
      {"frame-ancestors", "'none'"},
      {"img-src", "'self' data:"},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
}

ContentSecurityPolicy development_csp() {
  return {
      {"base-uri", "'none'"},
      {"connect-src", "ipc: http://ipc.localhost ws://localhost:1420"},
      {"default-src", "'self'"},
      {"img-src", "'self' data:"},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
}

std::string csp_header_value(const ContentSecurityPolicy& policy, std::span<const CspHash> script_hashes) {
  ContentSecurityPolicy p = policy;
  if (!script_hashes.empty()) {
    // The subscript creates an empty entry when the policy lacks this directive; the check in the
    // loop then keeps the first hash from following a stray space.
    std::string& sources = p["script-src"];
    for (const CspHash& h : script_hashes) {
      if (!sources.empty()) sources += ' ';
      sources += h.source;
    }
  }
  std::string out;
  for (const auto& [directive, sources] : p) {
    // Separates directives without a trailing "; ": {a: x, b: y} becomes "a x; b y".
    if (!out.empty()) out += "; ";
    out += directive;
    out += ' ';
    out += sources;
  }
  return out;
}

}  // namespace tessmerel::config
