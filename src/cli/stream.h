#pragma once
// Event streams: verbs of the tool that report progress as one JSON record per line of
// standard output ("login", "update", "desktop notifications"). Each record is handed to the
// caller as soon as its line is complete, while the stream also watches the process exit, an
// optional cancel signal and an optional overall deadline.
//
//   auto out = co_await stream_cli_events<LoginEvent>(
//       handle, {"login", "--json"}, std::chrono::seconds(900), cancel_receiver,
//       [](std::string_view line) { return read_login_event(line); },
//       [&](LoginEvent ev) { ...; return StreamStep::Continue; });
//
// The result is CliOutput with an empty stdout (it was consumed as records), the standard-error
// tail and the exit code; or Spawn, Io, Timeout or Cancelled.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "cli/runner.h"
#include "runtime/cancel.h"

namespace tessmerel::cli {

enum class StreamStep { Continue, Stop };

// Called with every non-empty line, trimmed.
using LineHandler = std::function<StreamStep(std::string_view line)>;
// The same for a handler that waits (for the main thread, a notification service…): the next
// line is read only once it has answered.
using AsyncLineHandler = std::function<boost::asio::awaitable<StreamStep>(std::string line)>;

// The line-level stream: the waits for the exit, the cancel and the deadline are armed once for
// the whole stream, beside the reading of the lines; complete lines already read are handed on
// without waiting again. Cancel and the deadline are looked at before every line and win over
// lines not yet handed on; a handler that is running is not interrupted. Lines that are not
// valid UTF-8 end the stream with Io.
// `cancel` fires when the caller wants the stream to stop; a default-built receiver, or one
// whose sender is dropped without firing, never does. `limit` absent: no deadline. The
// handler runs on the runtime's threads, one call at a time.
boost::asio::awaitable<CliResult> stream_cli_lines(CliHandle handle, std::vector<std::string> words,
                                                   std::optional<std::chrono::nanoseconds> limit,
                                                   runtime::CancelReceiver cancel, LineHandler on_line);

boost::asio::awaitable<CliResult> stream_cli_lines(CliHandle handle, std::vector<std::string> words,
                                                   std::optional<std::chrono::nanoseconds> limit,
                                                   runtime::CancelReceiver cancel, AsyncLineHandler on_line);

// Logs the warning for a line that is not an event of the stream's record type.
void log_skipped_line(std::string_view label, std::string_view error);

// One stream of records of type T. `read` turns one line into a result with operator bool,
// operator* giving a T and error() that fmt can format; a line it rejects is logged and
// skipped. `handler` takes a T and answers StreamStep.
template <class T, class Reader, class Handler>
boost::asio::awaitable<CliResult> stream_cli_events(CliHandle handle, std::vector<std::string> words,
                                                    std::optional<std::chrono::nanoseconds> limit,
                                                    runtime::CancelReceiver cancel, Reader read, Handler handler) {
  std::string label = cli_verb_label(words);
  LineHandler on_line = [&label, &read, &handler](std::string_view line) -> StreamStep {
    auto record = read(line);
    if (!record) {
      log_skipped_line(label, fmt::format("{}", record.error()));
      return StreamStep::Continue;
    }
    return handler(T(std::move(*record)));
  };
  co_return co_await stream_cli_lines(std::move(handle), std::move(words), limit, std::move(cancel),
                                      std::move(on_line));
}

// The same with a handler that takes a T and answers awaitable<StreamStep>; each record is
// handled to its end before the next line is read.
template <class T, class Reader, class Handler>
boost::asio::awaitable<CliResult> stream_cli_events_async(CliHandle handle, std::vector<std::string> words,
                                                          std::optional<std::chrono::nanoseconds> limit,
                                                          runtime::CancelReceiver cancel, Reader read,
                                                          Handler handler) {
  std::string label = cli_verb_label(words);
  AsyncLineHandler on_line = [&label, &read, &handler](std::string line) -> boost::asio::awaitable<StreamStep> {
    auto record = read(line);
    if (!record) {
      log_skipped_line(label, fmt::format("{}", record.error()));
      co_return StreamStep::Continue;
    }
    co_return co_await handler(T(std::move(*record)));
  };
  co_return co_await stream_cli_lines(std::move(handle), std::move(words), limit, std::move(cancel),
                                      std::move(on_line));
}

}  // namespace tessmerel::cli
