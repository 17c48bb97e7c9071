// Event streams against real child processes: records are handed on line by line, and the
// exit, cancel and deadline branches end the stream as they should.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "cli/error.h"
#include "cli/records/events.h"
#include "cli/runner_support.h"
#include "cli/stream.h"
#include "runtime/cancel.h"

namespace tessmerel::cli {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// A line {"type":"authorize-url","url":"u<N>"} for record N.
std::string record(int n) {
  return "echo '{\"type\":\"authorize-url\",\"url\":\"u" + std::to_string(n) + "\"}'";
}

class StreamTest : public ::testing::Test {
 protected:
  // Runs `script` as a "login" stream; every url seen is kept in `seen_`; `on_record` may stop.
  CliResult stream(const std::string& script, std::optional<std::chrono::nanoseconds> limit = 20s,
                   runtime::CancelReceiver cancel = {},
                   std::function<StreamStep(const std::string&)> on_record = nullptr) {
    auto task = stream_cli_events<LoginEvent>(
        sh_handle(script), {"login", "--json"}, limit, std::move(cancel),
        [](std::string_view line) { return read_login_event(line); },
        [this, on_record](LoginEvent ev) {
          std::string url;
          if (auto* a = std::get_if<LoginEvent::AuthorizeUrl>(&ev.event)) url = a->url;
          {
            std::lock_guard lock(mutex_);
            seen_.push_back(url);
          }
          return on_record ? on_record(url) : StreamStep::Continue;
        });
    return run_task(rt_, std::move(task));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  runtime::Runtime rt_{2};
  TempDir tmp_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST_F(StreamTest, HandsOnEveryRecordInOrderAndEndsWithTheExit) {
  auto out = stream(record(1) + "; " + record(2) + "; echo 'progress' >&2; " + record(3) + "; exit 0");
  ASSERT_TRUE(out) << format_cli_error(out.error());
  EXPECT_EQ(seen(), (std::vector<std::string>{"u1", "u2", "u3"}));
  EXPECT_EQ(*out, (CliOutput{"", "progress\n", 0}));
}

TEST_F(StreamTest, HandsOnEachRecordBeforeTheNextLineIsWritten) {
  // The tool writes its second line only after the handler has seen the first one: a stream
  // that waited for more output (or for the exit) before handing on would never finish.
  const auto flag = tmp_ / "seen-first";
  const std::string script = record(1) + "; while [ ! -e '" + flag.string() + "' ]; do sleep 0.01; done; " +
                             record(2) + "; while [ ! -e '" + flag.string() + "2' ]; do sleep 0.01; done";
  auto out = stream(script, 20s, {}, [&](const std::string& url) {
    write_file(url == "u1" ? flag : fs::path(flag.string() + "2"), "x");
    return StreamStep::Continue;
  });
  ASSERT_TRUE(out) << format_cli_error(out.error());
  EXPECT_EQ(seen(), (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(out->code, 0);
}

TEST_F(StreamTest, SkipsBlankLinesSilentlyAndLogsLinesThatAreNotEvents) {
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  sink->set_pattern("%l %v");
  runner_logger()->sinks().push_back(sink);
  auto out = stream(record(1) + "; echo; echo '   '; echo 'Opening your browser…'; echo '{\"url\":\"x\"}'; " + record(2));
  runner_logger()->sinks().pop_back();
  ASSERT_TRUE(out);
  EXPECT_EQ(seen(), (std::vector<std::string>{"u1", "u2"}));
  const std::string text = log.str();
  EXPECT_NE(text.find("warning `tessmerel login`: skipped a line that is not an event ("), std::string::npos) << text;
  // Two skipped lines (the plain text and the record without "type"), the blank ones silent.
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find("skipped a line", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 2u) << text;
}

TEST_F(StreamTest, AcceptsCrLfAndALastLineWithoutLineFeed) {
  auto out = stream("printf '{\"type\":\"authorize-url\",\"url\":\"u1\"}\\r\\n{\"type\":\"authorize-url\",\"url\":\"u2\"}'");
  ASSERT_TRUE(out);
  EXPECT_EQ(seen(), (std::vector<std::string>{"u1", "u2"}));
}

TEST_F(StreamTest, ALineThatIsNotUtf8EndsTheStreamWithIo) {
  auto out = stream(record(1) + "; printf 'bad \\377 line\\n'; " + record(2) + "; sleep 60");
  ASSERT_FALSE(out);
  EXPECT_NE(std::get_if<CliError::Io>(&out.error().kind), nullptr);
  EXPECT_EQ(seen(), (std::vector<std::string>{"u1"}));
  EXPECT_TRUE(own_children().empty());
}

// The peak resident size of this process so far, in bytes.
std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

TEST_F(StreamTest, OverLongLinesAreSkippedAndLoggedWithinAFixedMemoryBound) {
  // Two 64 MiB lines, the second one ending the output without a line feed: each is read to
  // its end, dropped and logged with its length; the records around them still arrive.
  constexpr std::size_t kLong = 64u << 20;
  const std::string long_line = "head -c " + std::to_string(kLong) + " /dev/zero | tr '\\0' x";
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  sink->set_pattern("%l %v");
  runner_logger()->sinks().push_back(sink);
  [[maybe_unused]] const std::size_t before = peak_resident_bytes();
  auto out = stream(record(1) + "; " + long_line + "; echo; " + record(2) + "; " + long_line);
  [[maybe_unused]] const std::size_t after = peak_resident_bytes();
  runner_logger()->sinks().pop_back();
  ASSERT_TRUE(out) << format_cli_error(out.error());
  EXPECT_EQ(out->code, 0);
  EXPECT_EQ(seen(), (std::vector<std::string>{"u1", "u2"}));
  const std::string warning = "warning `tessmerel login`: skipped a line of " + std::to_string(kLong) +
                              " bytes, longer than the 16777216 bytes a line may hold\n";
  EXPECT_EQ(log.str(), warning + warning);
#ifndef __SANITIZE_ADDRESS__  // its quarantine keeps freed buffers resident
  EXPECT_LT(after - before, kLong * 3 / 4) << "peak resident size grew by " << (after - before);
#endif
}

TEST_F(StreamTest, LinesWrittenJustBeforeTheExitAreAllDelivered) {
  auto out = stream("i=0; while [ $i -lt 300 ]; do echo \"{\\\"type\\\":\\\"authorize-url\\\",\\\"url\\\":\\\"u$i\\\"}\"; i=$((i+1)); done; exit 3");
  ASSERT_TRUE(out);
  ASSERT_EQ(seen().size(), 300u);
  EXPECT_EQ(seen().back(), "u299");
  EXPECT_EQ(out->code, 3);
}

TEST_F(StreamTest, AGrandchildHoldingTheOutputDoesNotHoldTheStream) {
  const auto pid_file = tmp_ / "grandchild";
  auto out = stream("sleep 60 & echo $! > '" + pid_file.string() + "'; " + record(1) + "; exit 0");
  ASSERT_TRUE(out);
  EXPECT_EQ(seen(), (std::vector<std::string>{"u1"}));
  EXPECT_EQ(out->code, 0);
  const pid_t grandchild = read_pid(pid_file);
  EXPECT_TRUE(process_exists(grandchild));
  ::kill(grandchild, SIGKILL);
}

// A process the tool leaves behind writing lines to standard output and standard error for
// ever: the stream returns with the tool's own lines, hands on no more than the tool's pipe
// can have held at its end, and then reads neither pipe any more (so the writers' writes fail
// and they end); memory and descriptors stay bounded. A stream that read on kept handing on
// the writer's lines until its time limit.
TEST_F(StreamTest, AProcessLeftBehindWritingForEverDoesNotHoldTheStream) {
  const auto pid_file = tmp_ / "writers";
  const std::size_t pipes_before = open_pipes();
  const long memory_before = resident_kib();
  // The writers wait until the tool has been reaped (a zombie still answers kill -0).
  const std::string left = R"({"type":"authorize-url","url":"left behind"})";
  const std::string script =
      "tool=$$; (while kill -0 $tool 2>/dev/null; do sleep 0.01; done; exec yes 'noise on standard error' >&2) & "
      "echo $! > '" + pid_file.string() + ".err'; "
      "(while kill -0 $tool 2>/dev/null; do sleep 0.01; done; exec yes '" + left + "') & "
      "echo $! > '" + pid_file.string() + ".out'; " + record(1) + "; exit 0";
  std::size_t lines = 0, tool_lines = 0, bytes = 0;
  LineHandler count = [&](std::string_view line) {
    lines += 1;
    bytes += line.size() + 1;
    if (line.find("\"u1\"") != std::string::npos) tool_lines += 1;
    return StreamStep::Continue;
  };
  const auto before = std::chrono::steady_clock::now();
  auto out = run_task(rt_, stream_cli_lines(sh_handle(script), {"login", "--json"}, 20s, {}, std::move(count)));
  const auto took = std::chrono::steady_clock::now() - before;
  const pid_t out_writer = read_pid(tmp_ / "writers.out");
  const pid_t err_writer = read_pid(tmp_ / "writers.err");
  ASSERT_TRUE(out) << format_cli_error(out.error());
  EXPECT_EQ(out->code, 0);
  EXPECT_LT(took, 15s) << "the stream read on until its time limit";
  EXPECT_EQ(tool_lines, 1u);
  // A fresh pipe holds 64 KiB; one read may be under way as the tool ends.
  EXPECT_LE(bytes, 2u * 65536u + 4096u) << lines << " lines handed on";
  EXPECT_LE(out->stderr.size(), kStderrCap);

  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((open_pipes() != pipes_before || !process_ended(out_writer) || !process_ended(err_writer)) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(open_pipes(), pipes_before) << "the stream's pipes are still open";
  EXPECT_TRUE(process_ended(out_writer)) << "standard output is still read from";
  EXPECT_TRUE(process_ended(err_writer)) << "standard error is still read from";
  EXPECT_LT(resident_kib() - memory_before, 32 * 1024);
  ::kill(out_writer, SIGKILL);
  ::kill(err_writer, SIGKILL);
}

TEST_F(StreamTest, AHandlerThatStopsReturnsAtOnceAndTheToolIsReapedLater) {
  const auto pid_file = tmp_ / "pid";
  // The deadline is the stream's limit: the tool that keeps running is killed there.
  auto out = stream("echo $$ > '" + pid_file.string() + "'; " + record(1) + "; " + record(2) + "; exec sleep 60", 1s, {},
                    [](const std::string&) { return StreamStep::Stop; });
  ASSERT_TRUE(out);
  EXPECT_EQ(out->code, 0);
  EXPECT_EQ(out->stdout, "");
  EXPECT_EQ(seen(), (std::vector<std::string>{"u1"}));
  const pid_t pid = read_pid(pid_file);
  EXPECT_TRUE(wait_gone(pid)) << "the tool was not killed at the deadline";
  EXPECT_TRUE(own_children().empty());
}

TEST_F(StreamTest, CancelKillsTheTool) {
  auto [sender, receiver] = runtime::cancel_once();
  const auto pid_file = tmp_ / "pid";
  auto out = stream("echo $$ > '" + pid_file.string() + "'; " + record(1) + "; exec sleep 60", 60s, receiver,
                    [&sender](const std::string&) {
                      sender.fire();
                      return StreamStep::Continue;
                    });
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is_cancelled());
  EXPECT_EQ(format_cli_error(out.error()), "Cancelled.");
  EXPECT_FALSE(process_exists(read_pid(pid_file)));
  EXPECT_TRUE(own_children().empty());
}

TEST_F(StreamTest, ADroppedCancelSenderNeverCancels) {
  auto pair = runtime::cancel_once();
  runtime::CancelReceiver receiver = pair.second;
  { auto dropped = std::move(pair.first); }
  auto out = stream(record(1) + "; " + record(2), 20s, receiver);
  ASSERT_TRUE(out);
  EXPECT_EQ(seen().size(), 2u);
}

TEST_F(StreamTest, TheDeadlineKillsTheTool) {
  const auto pid_file = tmp_ / "pid";
  auto out = stream("echo $$ > '" + pid_file.string() + "'; " + record(1) + "; exec sleep 60", 300ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), CliError::timeout("login", 300ms));
  EXPECT_FALSE(process_exists(read_pid(pid_file)));
}

TEST_F(StreamTest, AToolThatClosesItsOutputCanStillBeCancelledTimedOutOrEndWithItsCode) {
  const auto pid_file = tmp_ / "pid";
  const std::string script = record(1) + "; exec >&- 2>&-; echo $$ > '" + pid_file.string() + "'; exec sleep 60";

  auto [sender, receiver] = runtime::cancel_once();
  std::thread canceller([&, pid_file] {
    (void)read_pid(pid_file);
    sender.fire();
  });
  auto cancelled = stream(script, std::nullopt, receiver);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
  EXPECT_FALSE(process_exists(read_pid(pid_file)));

  fs::remove(pid_file);
  auto timed_out = stream(script, 500ms);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().is_timeout());
  EXPECT_TRUE(own_children().empty());

  // Or it ends a while later, and its code is the stream's.
  auto ended = stream(record(1) + "; exec >&- 2>&-; sleep 0.3; exit 7", 20s);
  ASSERT_TRUE(ended) << format_cli_error(ended.error());
  EXPECT_EQ(ended->code, 7);
  EXPECT_TRUE(own_children().empty());
}

// The text of the line of record N.
std::string record_text(int n) { return "{\"type\":\"authorize-url\",\"url\":\"u" + std::to_string(n) + "\"}"; }

// One printf writing records first..first+count-1 (100 of them fit in one pipe write).
std::string burst(int first, int count) {
  std::string text;
  for (int n = first; n < first + count; ++n) text += record_text(n) + "\\n";
  return "printf '" + text + "'";
}

std::vector<std::string> urls(int count) {
  std::vector<std::string> out;
  for (int n = 0; n < count; ++n) out.push_back("u" + std::to_string(n));
  return out;
}

// Many lines already read at once, handed on without waiting again in between: none lost or
// reordered, no partial line handed on, and cancel, Stop and the deadline still heard between
// them (a tool that writes without pause never leaves a read pending).
struct BurstCase {
  const char* name;
  std::string script;
  std::optional<std::chrono::nanoseconds> limit = 20s;
  int cancel_at = -1;         // the handler fires the cancel on record N
  int stop_at = -1;           // the handler answers Stop on record N
  bool cancel_later = false;  // another thread fires the cancel once 100 records were seen
  enum End { Done, Cancelled, TimedOut } end = Done;
  std::optional<std::vector<std::string>> seen;  // exactly these; absent: at least one
};

void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

class StreamBurstTest : public StreamTest, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(StreamBurstTest, HandsOnBufferedLinesInOrderAndStillHearsTheStream) {
  const BurstCase& c = GetParam();
  auto cancel = runtime::cancel_once();
  runtime::CancelSender& sender = cancel.first;
  std::thread canceller;
  if (c.cancel_later)
    canceller = std::thread([&] {
      const auto give_up = std::chrono::steady_clock::now() + 20s;
      while (seen().size() < 100 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
      sender.fire();
    });
  auto out = stream(c.script, c.limit, cancel.second, [&](const std::string& url) {
    if (url == "u" + std::to_string(c.cancel_at)) sender.fire();
    return url == "u" + std::to_string(c.stop_at) ? StreamStep::Stop : StreamStep::Continue;
  });
  if (canceller.joinable()) canceller.join();
  switch (c.end) {
    case BurstCase::Done:
      ASSERT_TRUE(out) << format_cli_error(out.error());
      EXPECT_EQ(out->code, 0);
      break;
    case BurstCase::Cancelled:
      ASSERT_FALSE(out);
      EXPECT_TRUE(out.error().is_cancelled()) << format_cli_error(out.error());
      break;
    case BurstCase::TimedOut:
      ASSERT_FALSE(out);
      EXPECT_TRUE(out.error().is_timeout()) << format_cli_error(out.error());
      break;
  }
  if (c.seen)
    EXPECT_EQ(seen(), *c.seen);
  else
    EXPECT_FALSE(seen().empty());
  if (c.stop_at >= 0) {
    // A tool left running by Stop is reaped once it ends, while the runtime still runs.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!own_children().empty() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(own_children().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, StreamBurstTest,
    ::testing::Values(BurstCase{"AllInOrderThenTheExit", burst(0, 100) + "; " + burst(100, 100) + "; exit 0", 20s, -1, -1, false,
                     BurstCase::Done, urls(200)},
           BurstCase{"APartialLineWaitsForItsEnd",
                     burst(0, 2) + "; printf '{\"type\":\"authorize-url\",'; sleep 0.2; printf '\"url\":\"u2\"}\\n'",
                     20s, -1, -1, false, BurstCase::Done, urls(3)},
           // The exit comes while the line is half written: its end, written once the tool was
           // reaped, is still read (within the grace period) and joined to its start.
           BurstCase{"TheExitInTheMiddleOfALine",
                     burst(0, 2) + "; printf '{\"type\":\"authorize-url\",'; "
                                   "(while kill -0 $$ 2>/dev/null; do sleep 0.01; done; printf '\"url\":\"u2\"}\\n') & exit 0",
                     20s, -1, -1, false, BurstCase::Done, urls(3)},
           BurstCase{"StopInTheMiddle", burst(0, 100) + "; exit 0", 20s, -1, 10, false, BurstCase::Done, urls(11)},
           BurstCase{"CancelInTheMiddle", burst(0, 100) + "; exec sleep 60", 60s, 10, -1, false,
                     BurstCase::Cancelled, urls(11)},
           BurstCase{"CancelFromElsewhereWhileLinesPourIn", "exec yes '" + record_text(0) + "'", std::nullopt, -1, -1,
                     true, BurstCase::Cancelled, std::nullopt},
           BurstCase{"TheDeadlineWhileLinesPourIn", "exec yes '" + record_text(0) + "'", 300ms, -1, -1, false,
                     BurstCase::TimedOut, std::nullopt}),
    [](const ::testing::TestParamInfo<BurstCase>& info) { return std::string(info.param.name); });

TEST_F(StreamTest, AToolThatCannotStartIsASpawnError) {
  auto task = stream_cli_lines(CliHandle{tmp_ / "missing", {}, std::nullopt, std::nullopt}, {"update", "--json"},
                               std::nullopt, {}, [](std::string_view) { return StreamStep::Continue; });
  auto out = run_task(rt_, std::move(task));
  ASSERT_FALSE(out);
  EXPECT_NE(std::get_if<CliError::Spawn>(&out.error().kind), nullptr);
}

}  // namespace
}  // namespace tessmerel::cli
