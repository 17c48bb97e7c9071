#pragma once
// Content security policies of the application's own pages.
#include <map>
#include <span>
#include <string>

#include "config/assets.h"

namespace tessmerel::config {

// Directive name → its sources (one text, sources separated by single spaces). The order
// of directives carries no meaning.
using ContentSecurityPolicy = std::map<std::string, std::string>;

// The policy sent with every HTML page of the embedded assets.
ContentSecurityPolicy production_csp();
// The policy of a development server build. This program always serves its embedded
// pages, so it is kept in the record but never sent.
ContentSecurityPolicy development_csp();

// The header value: the policy with `script_hashes` appended to the sources of
// "script-src", each directive written as "name sources", directives joined by "; ".
std::string csp_header_value(const ContentSecurityPolicy& policy, std::span<const CspHash> script_hashes);

}  // namespace tessmerel::config
