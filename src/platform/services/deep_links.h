#pragma once
// Links given to the application: every argument that is a URL of one of the application's
// schemes ("tessmerel", compared case-insensitively) is an incoming link. The links the
// process was started with are kept (launch_links()); links handed over by a second launch
// are announced to the listeners of the application event "deep-link://new-url" with a JSON
// array of the URL texts. Other schemes and arguments that are not URLs are ignored. The
// application never registers its scheme with the system.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessmerel::platform {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// The URL texts among `args`, in order, with the scheme written in lower case. An argument
// counts when it parses as an absolute URI, read as a browser reads one
// (runtime::read_web_address), whose scheme is one of `schemes` (case-insensitive) and holds
// nothing but the URI (no surrounding white space); the rest of it is kept as given.
std::vector<std::string> extract_links(const std::vector<std::string>& args,
                                       const std::vector<std::string>& schemes);

// Reads the schemes of the link service's settings block {"desktop": {"schemes": [..]}};
// a missing or malformed block gives {"tessmerel"}.
std::vector<std::string> schemes_from_settings(const nlohmann::json& block);

class DeepLinks {
 public:
  using ListenerId = std::uint64_t;
  // Receives the event payload: a JSON array of URL texts.
  using Listener = std::function<void(const nlohmann::json& payload)>;

  virtual ~DeepLinks() = default;
  // The links the process was started with (from its own argument list).
  virtual std::vector<std::string> launch_links() const = 0;
  // Registers a listener of "deep-link://new-url". Main thread. Links handed over while nobody
  // listened are kept and given to the first listener, in order, as one event, before listen()
  // returns.
  virtual ListenerId listen(Listener listener) = 0;
  virtual void unlisten(ListenerId id) = 0;
  // A second launch's argument list: when it holds links, every listener gets one event
  // with all of them, in order, synchronously (with no listener yet they wait for the first).
  // Returns the links found. Main thread.
  virtual std::vector<std::string> handle_arguments(const std::vector<std::string>& args) = 0;
};

// `start_args` is the process's argument list without argv[0].
std::unique_ptr<DeepLinks> make_deep_links(std::vector<std::string> schemes,
                                           const std::vector<std::string>& start_args);

}  // namespace tessmerel::platform
