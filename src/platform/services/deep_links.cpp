#include "platform/services/deep_links.h"

#include <algorithm>
#include <map>
#include <utility>

#include "runtime/boost_url.h"

namespace tessmerel::platform {
namespace {

bool same_text_any_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

class DeepLinkService final : public DeepLinks {
 public:
  DeepLinkService(std::vector<std::string> schemes, const std::vector<std::string>& start_args)
      : schemes_(std::move(schemes)), launch_(extract_links(start_args, schemes_)) {}

  std::vector<std::string> launch_links() const override { return launch_; }

  ListenerId listen(Listener listener) override {
    const ListenerId id = ++next_id_;
    listeners_.emplace(id, std::move(listener));
    if (!unheard_.empty()) {
      // Links of launches that came before anyone listened: the first listener hears them, in
      // the order they came, as one event.
      const nlohmann::json payload = std::exchange(unheard_, {});
      auto fn = listeners_.at(id);
      fn(payload);
    }
    return id;
  }

  void unlisten(ListenerId id) override { listeners_.erase(id); }

  std::vector<std::string> handle_arguments(const std::vector<std::string>& args) override {
    auto links = extract_links(args, schemes_);
    if (links.empty()) return links;
    if (listeners_.empty()) {
      for (const auto& l : links) unheard_.push_back(l);
      return links;
    }
    const nlohmann::json payload = links;
    // A listener may unlisten (itself or another) while the event is delivered.
    std::vector<ListenerId> ids;
    for (const auto& [id, fn] : listeners_) ids.push_back(id);
    for (ListenerId id : ids) {
      auto it = listeners_.find(id);
      if (it == listeners_.end()) continue;
      auto fn = it->second;
      fn(payload);
    }
    return links;
  }

 private:
  std::vector<std::string> schemes_;
  std::vector<std::string> launch_;
  std::map<ListenerId, Listener> listeners_;
  ListenerId next_id_ = 0;
  std::vector<std::string> unheard_;  // handed over while nobody listened
};

}  // namespace

std::vector<std::string> extract_links(const std::vector<std::string>& args,
                                       const std::vector<std::string>& schemes) {
  auto wanted = [&](std::string_view scheme) {
    return std::any_of(schemes.begin(), schemes.end(), [&](const std::string& s) { return same_text_any_case(s, scheme); });
  };
  std::vector<std::string> links;
  for (const auto& arg : args) {
    // Only an argument that begins with one of the schemes and ":" is parsed.
    const auto colon = arg.find(':');
    if (colon == std::string::npos || !wanted(std::string_view(arg).substr(0, colon))) continue;
    // Read as a browser reads an address; the link grammar judges the rest.
    if (!runtime::parse_web_address(arg)) continue;
    // The scheme in lower case, the rest exactly as given.
    std::string link = arg;
    std::transform(link.begin(), link.begin() + colon, link.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    links.push_back(std::move(link));
  }
  return links;
}

std::vector<std::string> schemes_from_settings(const nlohmann::json& block) {
  std::vector<std::string> out;
  if (block.is_object()) {
    auto d = block.find("desktop");
    if (d != block.end() && d->is_object()) {
      auto s = d->find("schemes");
      if (s != d->end() && s->is_array()) {
        for (const auto& v : *s)
          if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
      }
    }
  }
  if (out.empty()) out.push_back("tessmerel");
  return out;
}

std::unique_ptr<DeepLinks> make_deep_links(std::vector<std::string> schemes,
                                           const std::vector<std::string>& start_args) {
  return std::make_unique<DeepLinkService>(std::move(schemes), start_args);
}

}  // namespace tessmerel::platform
