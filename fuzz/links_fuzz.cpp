// libFuzzer target for the links of a launch: the input is an argument list (arguments
// separated by NUL bytes). Whatever the input:
// - the links found are arguments of our scheme, in their order, with only the scheme
//   lower-cased, and the link service keeps exactly those as its launch links;
// - handed over before anyone listens, they reach the first listener as one event, in order;
//   handed over while someone listens, as one event at once; an argument list without links
//   makes no event;
// - the event's payload survives JSON text, and every element passes the first check the
//   dispatcher makes (it reads as a URL), so no link is lost with a payload dropped whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assertions_on.h"
#include "platform/services/deep_links.h"
#include "shell/links/grammar.h"

namespace {

using namespace tessmerel;

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> split_args(std::string_view input) {
  std::vector<std::string> args;
  while (true) {
    const auto nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  return args;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Each link is a later argument than the one before, of our scheme, with only the scheme
// lower-cased.
void check_found(const std::vector<std::string>& links, const std::vector<std::string>& args) {
  std::size_t next = 0;
  for (const auto& link : links) {
    check(link.starts_with("tessmerel:"));
    while (next < args.size() && !(lower(std::string_view(args[next]).substr(0, 10)) == "tessmerel:" &&
                                   "tessmerel" + args[next].substr(9) == link))
      ++next;
    check(next < args.size());
    ++next;
  }
}

void check_payload(const nlohmann::json& payload, const std::vector<std::string>& links) {
  check(payload.is_array() && payload == nlohmann::json(links));
  check(nlohmann::json::parse(payload.dump()) == payload);
  for (const auto& element : payload) {
    check(element.is_string());
    const auto url = read_link_url(element.get_ref<const std::string&>());
    check(url && url->scheme == "tessmerel");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto args = split_args(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::vector<std::string> schemes = {"tessmerel"};
  const auto links = platform::extract_links(args, schemes);
  check_found(links, args);

  auto service = platform::make_deep_links(schemes, args);
  check(service->launch_links() == links);

  std::vector<nlohmann::json> events;
  check(service->handle_arguments(args) == links);
  service->listen([&](const nlohmann::json& payload) { events.push_back(payload); });
  check(events.size() == (links.empty() ? 0u : 1u));
  check(service->handle_arguments(args) == links);
  check(events.size() == (links.empty() ? 0u : 2u));
  if (!events.empty()) {
    check(events.front() == events.back());
    check_payload(events.front(), links);
  }
  return 0;
}
