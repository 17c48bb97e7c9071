#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/spdlog.h>

#include "cli/freezing_mount.h"
#include "platform/log_test_files.h"
#include "platform/platform.h"
#include "platform/services/log.h"
#include "runtime/clock.h"

namespace fs = std::filesystem;
using namespace tessmerel;
using namespace std::chrono_literals;
using cli::testing::FreezingMount;
using log::testing::lines_in;
using log::testing::read_file;
using log::testing::TempDir;

namespace {

std::string format_at(std::time_t when, std::string_view target, spdlog::level::level_enum level,
                      std::string_view text) {
  spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), level,
                               spdlog::string_view_t(text.data(), text.size()));
  msg.time = std::chrono::system_clock::from_time_t(when);
  spdlog::memory_buf_t buf;
  log::make_formatter()->format(msg, buf);
  return std::string(buf.data(), buf.size());
}

// Neither file nor standard output.
log::LogConfig quiet() {
  log::LogConfig c;
  c.to_stdout = false;
  return c;
}

template <class Pred>
bool poll_until(Pred done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The log of a test, written as `config` says until the test ends (then neither file nor
// standard output).
class TestLog {
 public:
  explicit TestLog(const log::LogConfig& config) { log::init(config); }
  ~TestLog() { log::init(quiet()); }
  TestLog(const TestLog&) = delete;
  TestLog& operator=(const TestLog&) = delete;
};

log::LogConfig file_only(const fs::path& dir, std::size_t max = 40000) {
  auto c = log::default_config(dir);
  c.to_stdout = false;
  c.file.max_bytes = max;
  c.file.writer = TESSMEREL_LOG_WRITER;
  return c;
}

}  // namespace

TEST(ServicesLog, LineFormatNamesTargetAndUpperCaseLevelInUtc) {
  // 2026-12-13 07:54:13 UTC, formatted while the local zone is far from UTC.
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "Asia/Kathmandu", 1);
  tzset();
  const std::time_t when = 1797148453;
  struct Case {
    spdlog::level::level_enum level;
    const char* name;
  } cases[] = {{spdlog::level::err, "ERROR"},     {spdlog::level::critical, "ERROR"},
               {spdlog::level::warn, "WARN"},     {spdlog::level::info, "INFO"},
               {spdlog::level::debug, "DEBUG"},   {spdlog::level::trace, "TRACE"}};
  for (const auto& c : cases) {
    EXPECT_EQ(format_at(when, "tessmerel_desktop_lib::settings", c.level, "could not read settings.json"),
              std::string("[2026-12-13][07:54:13][tessmerel_desktop_lib::settings][") + c.name +
                  "] could not read settings.json\n");
  }
  if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(ServicesLog, EveryMessageStaysOneLineWhateverItCarries) {
  // A text from outside that holds a line break and a made-up record, terminal escapes, the
  // controls of bidirectional text or bytes that are not UTF-8 cannot begin a line of its own
  // nor reach the file raw, whichever log call passed it on; printable text, typographic quotes
  // included, is kept as written.
  const std::time_t when = 1797148453;
  const std::string prefix = "[2026-12-13][07:54:13][tessmerel_desktop_lib::shell::updates][INFO] ";
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {"notes at https://x.test/a\n[2026-12-13][07:54:13][tessmerel_desktop_lib::shell][INFO] forged",
       "notes at https://x.test/a\\n[2026-12-13][07:54:13][tessmerel_desktop_lib::shell][INFO] forged"},
      {"notes at https://x.test/a\n[2026-12-13][07:54:13][tessmerel_desktop_lib::shell][INFO] forged"
       "\r\n\x1b[2J\xc2\x85\xe2\x80\xa8",
       "notes at https://x.test/a\\n[2026-12-13][07:54:13][tessmerel_desktop_lib::shell][INFO] forged"
       "\\r\\n\\u001b[2J\\u0085\\u2028"},
      // The line and paragraph separators, which viewers break a line at, and the invisible byte
      // order mark.
      {"a\u2028[2026-12-13][07:54:13][tessmerel_desktop_lib::shell][INFO] forged\u2029b\uFEFFc",
       "a\\u2028[2026-12-13][07:54:13][tessmerel_desktop_lib::shell][INFO] forged\\u2029b\\ufeffc"},
      {std::string("a\0b\xff\tc", 6), "a\\u0000b\\xff\\tc"},
      // A name that turns itself around on screen ("…exe.txt" read from the right) is shown
      // with its bidirectional controls as escapes, every one of them.
      {"downloaded invoice\u202Etxt.exe", "downloaded invoice\\u202etxt.exe"},
      {"\u061C\u200E\u200F\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069",
       "\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069"},
      {"could not open “build” …", "could not open “build” …"},
      {"already escaped: a\\nb", "already escaped: a\\nb"},
      // A very long text is cut at the one length every message keeps, never inside a UTF-8
      // sequence nor an escape, and says how many of its bytes were left out.
      {std::string(log::kMaxMessageBytes, 'x'), std::string(log::kMaxMessageBytes, 'x')},
      {std::string(log::kMaxMessageBytes + 1000, 'x'), std::string(log::kMaxMessageBytes, 'x') + "…(1000 bytes more)"},
      {std::string(log::kMaxMessageBytes - 1, 'x') + "“quoted”",
       std::string(log::kMaxMessageBytes - 1, 'x') + "…(12 bytes more)"},
      {std::string(log::kMaxMessageBytes - 3, 'x') + "“quoted”",
       std::string(log::kMaxMessageBytes - 3, 'x') + "“…(9 bytes more)"},
      {std::string(log::kMaxMessageBytes - 1, 'x') + "\nforged", std::string(log::kMaxMessageBytes - 1, 'x') + "…(7 bytes more)"},
      {std::string(1000, '\n') + std::string(log::kMaxMessageBytes, 'y'),
       [] {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += "\\n";
         return s + std::string(log::kMaxMessageBytes - 2000, 'y') + "…(2000 bytes more)";
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_at(when, "tessmerel_desktop_lib::shell::updates", spdlog::level::info, c.text),
              prefix + c.written + "\n");
  }
}

TEST(ServicesLog, FileIsBegunAnewWhenALineWouldPassTheLimit) {
  TempDir dir;
  log::init(file_only(dir.path()));
  auto& lg = log::target("tessmerel_desktop_lib::test::cap");
  const fs::path file = dir.path() / "Tessmerel.log";
  const std::string chunk(900, 'x');
  std::size_t last_size = 0;
  bool restarted = false;
  for (int i = 0; i < 200 && !restarted; ++i) {
    lg.info("{} {}", i, chunk);
    ASSERT_TRUE(log::flush_file(10s));
    const auto size = fs::file_size(file);
    EXPECT_LE(size, 40000u);
    if (size < last_size) {
      restarted = true;
      // The new file holds exactly the line that did not fit; the old content is gone.
      const std::string text = read_file(file);
      EXPECT_EQ(text.find('\n'), text.size() - 1) << "only one line expected";
      EXPECT_NE(text.find("[INFO] " + std::to_string(i) + " "), std::string::npos);
    }
    last_size = size;
  }
  EXPECT_TRUE(restarted);
  // No older file kept beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  log::init(quiet());
}

TEST(ServicesLog, OpeningAFileAtOrOverTheLimitEmptiesItButKeepsASmallerOne) {
  TempDir dir;
  const fs::path file = dir.path() / "Tessmerel.log";
  struct Case {
    std::size_t existing;
    bool kept;
  } cases[] = {{39999, true}, {40000, false}, {50000, false}};
  for (const auto& c : cases) {
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(c.existing, 'o'); }
    log::init(file_only(dir.path()));
    ASSERT_TRUE(log::flush_file(10s));
    const std::string text = read_file(file);
    EXPECT_EQ(text.size(), c.kept ? c.existing : 0u) << c.existing;
  }
  log::init(quiet());
}

TEST(ServicesLog, ALineThatExactlyFillsTheFileIsKeptAndAnOverlongLineIsCut) {
  TempDir dir;
  const fs::path file = dir.path() / "Tessmerel.log";
  log::init(file_only(dir.path(), 200));
  auto& lg = log::target("t");
  // "[YYYY-MM-DD][HH:MM:SS][t][INFO] " is 32 bytes, plus the newline.
  lg.info("{}", std::string(200 - 33, 'a'));
  ASSERT_TRUE(log::flush_file(10s));
  EXPECT_EQ(fs::file_size(file), 200u);
  lg.info("{}", std::string(1000, 'b'));
  ASSERT_TRUE(log::flush_file(10s));
  const std::string text = read_file(file);
  EXPECT_EQ(text.size(), 200u);
  EXPECT_EQ(text.find('a'), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  // A line cut within a character ends before that character: the file stays UTF-8.
  std::string accents;
  for (int i = 0; i < 500; ++i) accents += "\xc3\xa9";
  lg.info("{}", accents);
  ASSERT_TRUE(log::flush_file(10s));
  const std::string cut = read_file(file);
  EXPECT_EQ(cut.find('b'), std::string::npos);
  ASSERT_GE(cut.size(), 3u);
  EXPECT_EQ(cut.substr(cut.size() - 3), "\xc3\xa9\n");
  log::init(quiet());
}

TEST(ServicesLog, LevelsPerTargetAndLoggersMadeBeforeInitFollowIt) {
  TempDir dir;
  log::init(quiet());
  auto& early = log::target("tessmerel_desktop_lib::test::early");
  log::init(file_only(dir.path()));
  early.info("early logger reaches the file");
  log::target(platform::kWindowLogTarget).info("window info dropped");
  log::target(platform::kWindowLogTarget).warn("window warn kept");
  log::target(std::string(platform::kWebViewLogTarget) + "::inner").info("web view child info dropped");
  log::target("tessmerel_desktop::windowish").info("a different target is not covered");
  log::target("tessmerel_desktop_lib::x").debug("debug dropped at info");
  spdlog::warn("default logger");
  ASSERT_TRUE(log::flush_file(10s));
  const std::string text = read_file(dir.path() / "Tessmerel.log");
  EXPECT_NE(text.find("[tessmerel_desktop_lib::test::early][INFO] early logger reaches the file"), std::string::npos);
  EXPECT_EQ(text.find("window info dropped"), std::string::npos);
  EXPECT_NE(text.find("[tessmerel_desktop::window][WARN] window warn kept"), std::string::npos);
  EXPECT_EQ(text.find("web view child info dropped"), std::string::npos);
  EXPECT_NE(text.find("a different target is not covered"), std::string::npos);
  EXPECT_EQ(text.find("debug dropped"), std::string::npos);
  EXPECT_NE(text.find("[tessmerel_desktop_lib][WARN] default logger"), std::string::npos);
  log::init(quiet());
}

// The file is opened by its writer while the application goes on: the lines of every target
// logged before it is open reach it first, each once and in their order, with those after
// behind them; a file that cannot be opened is reported on stderr, and nothing waits for it.
TEST(ServicesLog, TheLinesLoggedBeforeTheFileIsOpenReachItFirstInOrder) {
  TempDir dir;
  {
    std::ofstream(dir.path() / "Tessmerel.log", std::ios::binary) << "from the last run\n";
  }
  auto config = file_only(dir.path());
  log::init(config);
  auto& a = log::target("tessmerel_desktop_lib::test::early_a");
  auto& b = log::target("tessmerel_desktop_lib::test::early_b");
  for (int i = 0; i < 300; ++i) (i % 2 ? b : a).info("line {}", i);
  ASSERT_TRUE(log::flush_file(10s));
  a.info("line after");
  ASSERT_TRUE(log::flush_file(10s));
  std::istringstream text(read_file(dir.path() / "Tessmerel.log"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 302u);
  EXPECT_EQ(lines.front(), "from the last run");
  for (int i = 0; i < 300; ++i) {
    const std::string want = fmt::format("[tessmerel_desktop_lib::test::early_{}][INFO] line {}", i % 2 ? 'b' : 'a', i);
    EXPECT_TRUE(lines[i + 1].ends_with(want)) << lines[i + 1];
  }
  EXPECT_TRUE(lines.back().ends_with("][INFO] line after")) << lines.back();

  // A folder that cannot be made: below a plain file.
  const fs::path blocked = dir.path() / "Tessmerel.log" / "logs";
  config.file.dir = blocked;
  testing::internal::CaptureStderr();
  log::init(config);
  a.info("only on standard output");
  const bool settled = log::flush_file(10s);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(settled) << err;
  EXPECT_TRUE(err.starts_with("could not open the log file in " + blocked.string() + ": ")) << err;
  EXPECT_FALSE(fs::exists(blocked));
  log::init(quiet());
}

namespace {

// The lines of `text`, each with its number when it ends with "<tag> <number> <filler>"
// (-1 otherwise, as for the line that says how many were left out).
struct NumberedLine {
  std::string text;
  int number = -1;
};
std::vector<NumberedLine> numbered_lines(const std::string& text, const std::string& tag) {
  std::vector<NumberedLine> out;
  std::istringstream in(text);
  const std::regex numbered(".*\\] " + tag + " ([0-9]+) x+$");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    out.push_back({line, std::regex_match(line, m, numbered) ? std::stoi(m[1].str()) : -1});
  }
  return out;
}

// How many lines the line that says so left out (0 when `line` is not such a line).
std::size_t left_out_in(const std::string& line) {
  std::smatch m;
  static const std::regex note(".*\\]\\[tessmerel_desktop_lib::log\\]\\[WARN\\] ([0-9]+) lines? left out here: "
                               "the log file did not take (them|it) in time$");
  return std::regex_match(line, m, note) ? std::stoul(m[1].str()) : 0;
}

// How many lines all the lines that say so in `text` left out. A line that repeats the last of
// them is the copy a file begun anew keeps as its first line, not a gap of its own.
std::size_t told_left_out(const std::string& text) {
  std::size_t told = 0;
  std::string last;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t count = left_out_in(line);
    if (count == 0 || line == last) continue;
    told += count;
    last = line;
  }
  return told;
}

// Checks that `lines` (numbers 0 to count-1 of one writer, among others) are whole and in their
// order; returns how many of them are missing.
std::size_t expect_in_order(const std::vector<NumberedLine>& lines, int count) {
  int next = 0;
  std::size_t missing = 0;
  for (const auto& line : lines) {
    if (line.number < 0) continue;
    EXPECT_GE(line.number, next) << "a line out of its order: " << line.text;
    if (line.number > next) missing += static_cast<std::size_t>(line.number - next);
    next = line.number + 1;
  }
  return missing + static_cast<std::size_t>(count - next);
}

}  // namespace

// An opening that hangs (here the log file is a pipe nobody reads yet, so opening it for
// writing waits) does not keep every line logged meanwhile: beyond the few its writer holds,
// the lines kept for the file are, as the file itself, the newest of about its size; once it
// opens they reach it in their order, after a line that says how many were left out.
TEST(ServicesLog, LinesKeptWhileTheFileHangsInOpeningAreBoundedByItsSize) {
  TempDir dir;
  const fs::path pipe = dir.path() / "Tessmerel.log";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  constexpr std::size_t kMax = 4000;
  log::init(file_only(dir.path(), kMax));
  auto& lg = log::target("tessmerel_desktop_lib::test::hung_open");
  const std::string filler(80, 'x');
  constexpr int kLines = 3000;  // about 400 KB in all, a hundred times the file's size
  for (int i = 0; i < kLines; ++i) lg.info("line {} {}", i, filler);
  EXPECT_FALSE(log::flush_file(100ms));

  // Release the opening and read all that reaches the pipe until it is written.
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string got;
  char buffer[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool written = false;
  while (!written && std::chrono::steady_clock::now() < deadline) {
    written = log::flush_file(std::chrono::milliseconds(10));
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(reader);
  log::init(quiet());
  ASSERT_TRUE(written);
  const auto lines = numbered_lines(got, "line");
  ASSERT_GE(lines.size(), 10u);
  EXPECT_TRUE(lines.front().text.ends_with("[INFO] line 0 " + filler)) << "the oldest lines come first";
  EXPECT_TRUE(lines.back().text.ends_with(fmt::format("[INFO] line {} {}", kLines - 1, filler)))
      << "the newest line is not the last";
  const std::size_t missing = expect_in_order(lines, kLines);
  EXPECT_GT(missing, 2000u);
  EXPECT_EQ(told_left_out(got), missing) << "the lines left out are not what the file says";
  // What waited for the opening: the few lines the writer held, then the newest of about the
  // file's size.
  EXPECT_LE(got.size(), 4 * kMax);
}

namespace {

// The processes that hold `file` open, with the flags of each descriptor (/proc/<pid>/fdinfo).
std::vector<std::pair<pid_t, unsigned>> holders_of(const fs::path& file) {
  std::vector<std::pair<pid_t, unsigned>> out;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd.path(), link_ec) != file) continue;
      std::ifstream info(proc.path() / "fdinfo" / fd.path().filename());
      unsigned flags = 0;
      for (std::string key; info >> key;)
        if (key == "flags:") info >> std::oct >> flags;
      out.emplace_back(static_cast<pid_t>(std::stoi(name)), flags);
    }
  }
  return out;
}

}  // namespace

// The log's folder on a drive that stops answering after the start (a network drive whose
// server went away): no log call waits for it, from any thread; a child started meanwhile does
// not wait for it either, since no descriptor of the file is open in the application (the
// writer's own is close-on-exec); once the drive answers again the file goes on, in order: the
// lines its writer held, a line saying how many were left out, then the newest, the last last.
TEST(ServicesLog, ADriveThatStopsAnsweringHoldsNoLogCallAndNoChildsStart) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  fs::create_directories(logs);
  FreezingMount drive(logs);
  if (!drive.mounted()) GTEST_SKIP() << drive.why();
  constexpr std::size_t kMax = 8000;
  TestLog log_to(file_only(logs, kMax));
  auto& lg = log::target("tessmerel_desktop_lib::test::frozen");
  lg.info("before the freeze");
  ASSERT_TRUE(log::flush_file(10s));
  const auto holders = holders_of(logs / "Tessmerel.log");
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_NE(holders[0].first, ::getpid()) << "the application holds the log file open";
  EXPECT_NE(holders[0].second & O_CLOEXEC, 0u) << "flags 0" << std::oct << holders[0].second;

  drive.freeze();
  // Two threads log far more than the file holds. Watched by a deadline: a call that waited on
  // the drive would wait for good (until the drive is released at the end).
  const std::string filler(60, 'x');
  constexpr int kLines = 2000;
  auto logging = std::async(std::launch::async, [&] {
    std::thread other([&] {
      for (int i = 0; i < kLines; ++i) lg.info("other {} {}", i, filler);
    });
    for (int i = 0; i < kLines; ++i) lg.info("line {} {}", i, filler);
    other.join();
  });
  if (logging.wait_for(20s) != std::future_status::ready) {
    drive.release();
    FAIL() << "a log call waited for the drive";
  }
  EXPECT_TRUE(poll_until([&] { return drive.held() > 0; }, 10s)) << "the writer wrote nothing after the freeze";

  // A child starts and ends meanwhile.
  pid_t child = -1;
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  ASSERT_EQ(::posix_spawn(&child, "/bin/true", nullptr, nullptr, argv, environ), 0);
  const bool ended = poll_until([&] { return ::waitpid(child, nullptr, WNOHANG) == child; }, 10s);
  if (!ended) drive.release();
  ASSERT_TRUE(ended) << "a child's start or end waited for the log's drive";

  drive.thaw();
  ASSERT_TRUE(log::flush_file(20s));
  const std::string history = drive.history("Tessmerel.log");
  ASSERT_TRUE(history.starts_with("[")) << history.substr(0, 200);
  EXPECT_NE(history.find("[INFO] before the freeze\n"), std::string::npos);
  const auto mine = numbered_lines(history, "line");
  const auto other = numbered_lines(history, "other");
  // The newest line of the thread that logged last is the file's last (both lists hold every
  // line of the history, numbered by their own tag).
  ASSERT_FALSE(mine.empty());
  EXPECT_TRUE(mine.back().number == kLines - 1 || other.back().number == kLines - 1) << mine.back().text;
  const std::size_t missing = expect_in_order(mine, kLines) + expect_in_order(other, kLines);
  EXPECT_GT(missing, 0u);
  EXPECT_EQ(told_left_out(history), missing) << "the lines left out are not what the file says";
  // The file itself keeps to its size, and still tells of the gap: the newest lines that waited
  // for the drive, written behind the line that tells of it, began the file anew, which kept
  // that line.
  const std::string file = drive.content("Tessmerel.log").value_or("");
  EXPECT_LE(file.size(), kMax);
  EXPECT_GT(told_left_out(file), 0u) << file.substr(0, 400);
}

namespace {

constexpr const char* kEndingChildVariable = "TESSMEREL_LOG_TEST_LOGS";
constexpr int kToParent = 3;
constexpr int kFromParent = 4;

// The other side of the test below, in a process of its own (this test program again): logs
// to `logs` until the test has frozen the drive and seen the writer held by it, then ends as
// the application does, by exit().
[[noreturn]] void log_then_end_on(const fs::path& logs) {
  auto tell = [](char c) { (void)!::write(kToParent, &c, 1); };
  auto hear = [] {
    char c = 0;
    return ::read(kFromParent, &c, 1) == 1 ? c : '\0';
  };
  log::init(file_only(logs, 8000));
  auto& lg = log::target("tessmerel_desktop_lib::test::ending");
  lg.info("before the freeze");
  if (!log::flush_file(10s)) std::_Exit(3);
  tell('o');
  if (hear() != 'f') std::_Exit(4);
  for (int i = 0; i < 20; ++i) lg.info("line {} {}", i, std::string(60, 'x'));
  lg.info("the last line");
  if (!log::hand_over_file_lines(10s)) std::_Exit(5);
  tell('h');
  if (hear() != 'e') std::_Exit(6);
  std::exit(0);
}

// A process that ended: true once it is reaped, within `limit`.
bool reaped_within(pid_t pid, int& status, std::chrono::milliseconds limit) {
  return poll_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
}

}  // namespace

// A process whose log drive stops answering ends as soon as it exits, though the writer of its
// file waits on the drive (in a write, or in the close of the file that the drive must answer
// too): the kernel ends a process only once every thread of it has, and it waits out a request
// its file system has read even for a killed thread, so the file is the writer's, not a
// thread's. The lines handed over before the exit reach the file once the drive answers again,
// and then nothing that held the file is left.
TEST(ServicesLog, AProcessEndsAtOnceWhileItsLogsDriveHoldsTheWriter) {
  if (const char* logs = std::getenv(kEndingChildVariable)) log_then_end_on(logs);
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  fs::create_directories(logs);
  FreezingMount drive(logs);
  if (!drive.mounted()) GTEST_SKIP() << drive.why();

  int to_parent[2], from_parent[2];
  ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_parent, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_parent[1], kToParent);
  posix_spawn_file_actions_adddup2(&actions, from_parent[0], kFromParent);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"platform_tests",
                                   "--gtest_filter=ServicesLog.AProcessEndsAtOnceWhileItsLogsDriveHoldsTheWriter"};
  std::vector<std::string> env = {std::string(kEndingChildVariable) + "=" + logs.string()};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
  };
  auto argv = pointers(args);
  auto envp = pointers(env);
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_parent[1]);
  ::close(from_parent[0]);
  ASSERT_EQ(spawned, 0);
  auto hear = [&] {
    pollfd ready{to_parent[0], POLLIN, 0};
    char c = 0;
    return ::poll(&ready, 1, 20000) == 1 && ::read(to_parent[0], &c, 1) == 1 ? c : '\0';
  };
  auto tell = [&](char c) { (void)!::write(from_parent[1], &c, 1); };
  struct Cleanup {
    FreezingMount& drive;
    pid_t child;
    int fds[2];
    ~Cleanup() {
      drive.release();  // whatever waits on the drive fails now
      if (child > 0 && ::waitpid(child, nullptr, WNOHANG) == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
      }
      ::close(fds[0]);
      ::close(fds[1]);
    }
  } cleanup{drive, child, {to_parent[0], from_parent[1]}};

  ASSERT_EQ(hear(), 'o') << "the child's log file did not open";
  drive.freeze();
  tell('f');
  ASSERT_EQ(hear(), 'h') << "the child could not hand its lines over";
  ASSERT_TRUE(poll_until([&] { return drive.held() > 0; }, 10s)) << "the writer wrote nothing after the freeze";
  tell('e');
  int status = 0;
  const bool ended = reaped_within(child, status, 10s);
  ASSERT_TRUE(ended) << "the process did not end while its log's drive held the writer";
  cleanup.child = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  drive.thaw();
  EXPECT_TRUE(poll_until([&] { return drive.history("Tessmerel.log").find("] the last line\n") != std::string::npos; },
                         20s))
      << drive.history("Tessmerel.log");
  const std::string history = drive.history("Tessmerel.log");
  const auto before = history.find("] before the freeze\n");
  const auto first = history.find("] line 0 ");
  const auto last = history.find("] the last line\n");
  EXPECT_TRUE(before < first && first < last && last != std::string::npos) << history;
  EXPECT_TRUE(poll_until([&] { return holders_of(logs / "Tessmerel.log").empty(); }, 20s))
      << "the file is still held open once it took the last lines";
}

namespace {

// The state of a process ('T' stopped, 'Z' ended and not reaped yet); '?' once it is gone.
char state_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// This process's children that are writers of a log file, with their state.
std::vector<std::pair<pid_t, char>> log_writers() {
  std::vector<std::pair<pid_t, char>> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::istringstream children(read_file(task.path() / "children"));
    for (pid_t pid = 0; children >> pid;) {
      const char state = state_of(pid);
      if (state != '?' && read_file("/proc/" + std::to_string(pid) + "/comm") == "tessmerel-log\n")
        out.emplace_back(pid, state);
    }
  }
  return out;
}

std::vector<pid_t> running_writers() {
  std::vector<pid_t> out;
  for (const auto& [pid, state] : log_writers())
    if (state != 'Z') out.push_back(pid);
  return out;
}

// Kills the one writer running and waits until it has ended (its zombie is the sink's to reap).
void kill_the_writer() {
  const auto writers = running_writers();
  ASSERT_EQ(writers.size(), 1u);
  ASSERT_EQ(::kill(writers[0], SIGKILL), 0);
  ASSERT_TRUE(poll_until([&] { return state_of(writers[0]) == 'Z' || state_of(writers[0]) == '?'; }, 10s));
}

}  // namespace

// A writer that ends (killed, or out of memory) is started again, at most once a retry period;
// the lines it had been given and not written are told in their place, with those logged while
// none ran that did not fit beside the newest; the writers that ended are reaped.
TEST(ServicesLog, AWriterThatEndsIsStartedAgainBoundedAndWhatItLostIsTold) {
  TempDir dir;
  runtime::ManualClock clock;
  auto config = file_only(dir.path(), 4000);
  config.file.clock = &clock;
  TestLog log_to(config);
  auto& lg = log::target("tessmerel_desktop_lib::test::ended");
  const std::string filler(60, 'x');
  lg.info("before the end");
  ASSERT_TRUE(log::flush_file(10s));

  // Lines handed to a writer that is stopped, then killed, die with it.
  const auto writers = running_writers();
  ASSERT_EQ(writers.size(), 1u);
  ASSERT_EQ(::kill(writers[0], SIGSTOP), 0);
  ASSERT_TRUE(poll_until([&] { return state_of(writers[0]) == 'T'; }, 10s));
  for (int i = 0; i < 5; ++i) lg.info("line {} {}", i, filler);
  kill_the_writer();
  // It was started less than a retry period ago: the lines wait, and a flush does not wait for
  // a writer that may not be started within its limit.
  for (int i = 5; i < 15; ++i) lg.info("line {} {}", i, filler);
  EXPECT_FALSE(log::flush_file(1s));
  EXPECT_TRUE(running_writers().empty());

  clock.advance(15s);
  ASSERT_TRUE(log::flush_file(10s));
  auto lines = numbered_lines(read_file(dir.path() / "Tessmerel.log"), "line");
  ASSERT_EQ(lines.size(), 12u) << read_file(dir.path() / "Tessmerel.log");
  EXPECT_TRUE(lines[0].text.ends_with("][INFO] before the end")) << lines[0].text;
  EXPECT_TRUE(lines[1].text.ends_with("][tessmerel_desktop_lib::log][WARN] 5 lines left out here: the writer of the "
                                      "log file ended before writing them"))
      << lines[1].text;
  EXPECT_EQ(lines[1].text.substr(0, 22), lines[2].text.substr(0, 22)) << "the line of the gap has the time of the next";
  for (int i = 5; i < 15; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(i) - 3].number, i);
  EXPECT_EQ(running_writers().size(), 1u);
  EXPECT_TRUE(poll_until([] { return log::flush_file(10ms) && log_writers().size() == 1; }, 10s))
      << "the writer that ended was not reaped";

  // Ended again at once: the next is started a retry period after the last, not before.
  kill_the_writer();
  lg.info("after the second end");
  clock.advance(10s);
  EXPECT_FALSE(log::flush_file(1s));
  EXPECT_TRUE(running_writers().empty());
  clock.advance(5s);
  ASSERT_TRUE(log::flush_file(10s));
  EXPECT_TRUE(read_file(dir.path() / "Tessmerel.log").ends_with("] after the second end\n"));
  EXPECT_TRUE(poll_until([] { return log::flush_file(10ms) && log_writers().size() == 1; }, 10s));
}

// A log folder removed while the application runs (the user cleared the logs) is made again,
// and the file opened again, with the next line. While the folder cannot be made (a file took
// its place) the file is tried again at most once a retry period, the lines wait for it, and
// the one its writer could not write is told in its place once the file opens.
TEST(ServicesLog, ARemovedLogFolderIsMadeAgainAndTriedAgainWhileItCannotBe) {
  TempDir dir;
  runtime::ManualClock clock;
  const fs::path logs = dir.path() / "logs";
  const fs::path file = logs / "Tessmerel.log";
  auto config = file_only(logs);
  config.file.clock = &clock;
  TestLog log_to(config);
  auto& lg = log::target("tessmerel_desktop_lib::test::removed");
  lg.info("first");
  ASSERT_TRUE(log::flush_file(10s));
  fs::remove_all(logs);
  lg.info("after the folder was removed");
  ASSERT_TRUE(log::flush_file(10s));
  EXPECT_TRUE(read_file(file).ends_with("] after the folder was removed\n")) << read_file(file);
  EXPECT_EQ(read_file(file).find("] first"), std::string::npos);

  fs::remove_all(logs);
  { std::ofstream(logs) << "in the way"; }
  testing::internal::CaptureStderr();
  lg.info("not written");
  const bool settled = log::flush_file(10s);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(settled);
  EXPECT_EQ(err, "could not open the log file in " + logs.string() + ": cannot open " + file.string() +
                     ": Not a directory\n");
  lg.info("waiting 1");
  fs::remove(logs);
  lg.info("waiting 2");
  EXPECT_TRUE(log::flush_file(10s));
  EXPECT_FALSE(fs::exists(logs)) << "tried again before the retry period";

  clock.advance(15s);
  lg.info("after the retry");
  ASSERT_TRUE(log::flush_file(10s));
  const auto lines = lines_in(read_file(file));
  ASSERT_EQ(lines.size(), 4u) << read_file(file);
  EXPECT_TRUE(lines[0].ends_with("][tessmerel_desktop_lib::log][WARN] 1 line left out here: the log file could "
                                 "not be opened (Not a directory)"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("] waiting 1"));
  EXPECT_TRUE(lines[2].ends_with("] waiting 2"));
  EXPECT_TRUE(lines[3].ends_with("] after the retry"));
}

namespace {

constexpr const char* kRestartVariable = "TESSMEREL_LOG_TEST_RESTART";

// The other side of the test below, in a process of its own (this test program again): logs to
// `logs`, then replaces itself with this program once more (as a restart does), which logs on
// and ends with 0 once the writer of the image before has ended and been reaped (1 if it is
// still there after 20 s).
[[noreturn]] void log_then_restart(const fs::path& logs, const std::string& stage) {
  log::init(file_only(logs));
  auto& lg = log::target("tessmerel_desktop_lib::test::restart");
  lg.info("logged by the {} image", stage);
  if (!log::flush_file(10s)) std::_Exit(3);
  if (stage == "first") {
    ::setenv(kRestartVariable, (logs.string() + "|second").c_str(), 1);
    char* argv[] = {const_cast<char*>("platform_tests"),
                    const_cast<char*>("--gtest_filter=ServicesLog.TheWriterOfTheImageBeforeARestartIsReaped"), nullptr};
    ::execv("/proc/self/exe", argv);
    std::_Exit(4);
  }
  const bool reaped = poll_until([] { return log::flush_file(10ms) && log_writers().size() == 1; }, 20s);
  std::_Exit(reaped ? 0 : 1);
}

}  // namespace

// A restart replaces the process's image (exec): the writer of the image before is still its
// child, and ends once it has written the last lines of that image. The new image reaps it: no
// zombie is left for the rest of the run.
TEST(ServicesLog, TheWriterOfTheImageBeforeARestartIsReaped) {
  if (const char* given = std::getenv(kRestartVariable)) {
    const std::string value = given;
    const auto bar = value.rfind('|');
    log_then_restart(value.substr(0, bar), value.substr(bar + 1));
  }
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  std::vector<std::string> env = {std::string(kRestartVariable) + "=" + logs.string() + "|first"};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>("platform_tests"),
                  const_cast<char*>("--gtest_filter=ServicesLog.TheWriterOfTheImageBeforeARestartIsReaped"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_TRUE(poll_until([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 60s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  const std::string text = read_file(logs / "Tessmerel.log");
  EXPECT_NE(text.find("] logged by the first image\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] logged by the second image\n"), std::string::npos) << text;
}

namespace {

// A small tmpfs on `folder`, to be filled: mounting needs the right to (root with
// CAP_SYS_ADMIN); mounted() says whether it is there.
class SmallDisk {
 public:
  SmallDisk(fs::path folder, const std::string& size) : folder_(std::move(folder)) {
    fs::create_directories(folder_);
    mounted_ = ::mount("tessmerel-test", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) == 0;
    if (!mounted_) why_ = std::string("a tmpfs cannot be mounted here (") + std::strerror(errno) + ")";
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  bool grow(const std::string& size) {
    return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) == 0;
  }

 private:
  fs::path folder_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace

// On a disk that fills up, the record it cuts short is followed by a line break, then by the
// line that tells how many were left out (the cut one among them), once the disk has room again:
// no record runs into another.
TEST(ServicesLog, ARecordCutShortByAFullDiskIsFollowedByALineBreak) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  SmallDisk disk(logs, "8k");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  TestLog log_to(file_only(logs));
  auto& lg = log::target("tessmerel_desktop_lib::test::full");
  constexpr int kLines = 12;  // about 12 KB on a disk of 8
  for (int i = 0; i < kLines; ++i) lg.info("line {} {}|", i, std::string(1000, 'x'));
  EXPECT_FALSE(log::flush_file(2s)) << "every line reached a full disk";
  ASSERT_TRUE(disk.grow("64k"));
  lg.info("once there is room");
  ASSERT_TRUE(log::flush_file(10s));

  const std::string text = read_file(logs / "Tessmerel.log");
  const auto lines = lines_in(text);
  ASSERT_GE(lines.size(), 3u) << text;
  EXPECT_TRUE(text.ends_with("] once there is room\n"));
  const std::regex whole(R"(\[[-0-9]+\]\[[:0-9]+\]\[tessmerel_desktop_lib::test::full\]\[INFO\] line ([0-9]+) x{1000}\|)");
  std::size_t written = 0;
  for (; written < lines.size() && std::regex_match(lines[written], whole); ++written)
    EXPECT_TRUE(lines[written].find("line " + std::to_string(written) + " ") != std::string::npos);
  ASSERT_LE(written + 3, lines.size()) << text;
  const std::string& cut = lines[written];
  EXPECT_TRUE(cut.find("line " + std::to_string(written) + " x") != std::string::npos && !cut.ends_with("|"))
      << "not the start of the next record: " << cut.substr(0, 100);
  EXPECT_TRUE(lines[written + 1].ends_with(fmt::format("][tessmerel_desktop_lib::log][WARN] {} lines left out here: "
                                                      "the log file could not be written (No space left on device)",
                                                      kLines - written)))
      << lines[written + 1];
  EXPECT_EQ(lines.size(), written + 3) << text;
}
