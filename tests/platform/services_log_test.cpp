#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/spdlog.h>

#include "platform/platform.h"
#include "platform/services/log.h"
#include "platform/services/log_on_pool.h"

namespace fs = std::filesystem;
using namespace tessmerel;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string format_at(std::time_t when, std::string_view target, spdlog::level::level_enum level,
                      std::string_view text) {
  spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), level,
                               spdlog::string_view_t(text.data(), text.size()));
  msg.time = std::chrono::system_clock::from_time_t(when);
  spdlog::memory_buf_t buf;
  log::make_formatter()->format(msg, buf);
  return std::string(buf.data(), buf.size());
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tm-log-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Neither file nor standard output.
log::LogConfig quiet() {
  log::LogConfig c;
  c.to_stdout = false;
  return c;
}

log::LogConfig file_only(const fs::path& dir, std::size_t max = 40000) {
  auto c = log::default_config(dir);
  c.to_stdout = false;
  c.max_bytes = max;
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
       "\\r\\n\\u001b[2J\\u0085\xe2\x80\xa8"},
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
  EXPECT_EQ(fs::file_size(file), 200u);
  lg.info("{}", std::string(1000, 'b'));
  const std::string text = read_file(file);
  EXPECT_EQ(text.size(), 200u);
  EXPECT_EQ(text.find('a'), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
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

// A file opened on the pool: the lines of every target logged before it is open reach it first,
// each once and in their order, with those after behind them; a file that cannot be opened is
// reported on stderr as one opened at once is, and nothing waits for it.
TEST(ServicesLog, AFileOpenedOnThePoolKeepsTheLinesBeforeItInOrder) {
  TempDir dir;
  {
    std::ofstream(dir.path() / "Tessmerel.log", std::ios::binary) << "from the last run\n";
  }
  auto config = file_only(dir.path());
  log::init_opening_file_on_pool(config);
  auto& a = log::target("tessmerel_desktop_lib::test::early_a");
  auto& b = log::target("tessmerel_desktop_lib::test::early_b");
  for (int i = 0; i < 300; ++i) (i % 2 ? b : a).info("line {}", i);
  ASSERT_TRUE(log::wait_for_file(std::chrono::seconds(10)));
  a.info("line after");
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
  config.dir = blocked;
  testing::internal::CaptureStderr();
  log::init_opening_file_on_pool(config);
  a.info("only on standard output");
  const bool settled = log::wait_for_file(std::chrono::seconds(10));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(settled);
  EXPECT_TRUE(err.starts_with("could not open the log file in " + blocked.string() + ": ")) << err;
  EXPECT_FALSE(fs::exists(blocked));
  log::init(quiet());
}

// An opening that hangs (here the log file is a pipe nobody reads yet, so opening it for
// writing waits) does not keep every line logged meanwhile: the lines kept for the file are, as
// the file itself, the newest of about its size, and they still reach it, in order, once it opens.
TEST(ServicesLog, LinesKeptWhileTheFileHangsInOpeningAreBoundedByItsSize) {
  TempDir dir;
  const fs::path pipe = dir.path() / "Tessmerel.log";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  constexpr std::size_t kMax = 4000;
  log::init_opening_file_on_pool(file_only(dir.path(), kMax));
  auto& lg = log::target("tessmerel_desktop_lib::test::hung_open");
  const std::string filler(80, 'x');
  constexpr int kLines = 3000;  // about 400 KB in all, a hundred times the file's size
  for (int i = 0; i < kLines; ++i) lg.info("line {} {}", i, filler);
  EXPECT_FALSE(log::wait_for_file(std::chrono::milliseconds(100)));

  // Release the opening and read all that reaches the pipe until it is settled.
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string got;
  char buffer[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool settled = false;
  while (!settled && std::chrono::steady_clock::now() < deadline) {
    settled = log::wait_for_file(std::chrono::milliseconds(10));
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(reader);
  log::init(quiet());
  ASSERT_TRUE(settled);
  EXPECT_LE(got.size(), kMax);
  ASSERT_FALSE(got.empty());
  std::istringstream text(got);
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 10u);
  // The newest lines, whole and in their order, the last one last.
  const int first = kLines - static_cast<int>(lines.size());
  for (std::size_t k = 0; k < lines.size(); ++k)
    EXPECT_TRUE(lines[k].ends_with(fmt::format("[INFO] line {} {}", first + static_cast<int>(k), filler))) << lines[k];
}
