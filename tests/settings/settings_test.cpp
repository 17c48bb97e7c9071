/*
 * Checks loading, saving and editing of settings against real files. The fixture gives a test an
 * empty folder of its own and swaps the named settings logger for one that keeps its lines in
 * memory, so both the bytes on disk and the warnings can be compared. Load tests put faulty,
 * oversized or non-regular things at the path and expect defaults, with the original kept under a
 * .bad name. Save tests force failures and expect the old file to stand. Later tests share a
 * SettingsCell between threads. A save returns something that tests true on failure, so
 * EXPECT_FALSE around one means it succeeded.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "settings/held_saves.h"
#include "settings/settings.h"

namespace tessmerel {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened gives an empty
// string, not an error.
std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
// Replaces what the file held. The parent folder must exist already, as a failed open is not
// reported.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(TESSMEREL_BINARY_DIR) / "settings-tests" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Folders stay on disk after a test, so leftovers of an earlier run, such as .bad copies, have
    // to go before the test starts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "settings.json";
    log_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    // Registering a name that is already taken throws, and the test before this one in the same
    // process left its logger registered.
    spdlog::drop("tessmerel_desktop_lib::settings");
    auto logger = std::make_shared<spdlog::logger>("tessmerel_desktop_lib::settings", log_);
    // Level and message only, no time stamp, so a whole line can be compared: "warning ..." plus
    // the newline the formatter adds.
    logger->set_pattern("%l %v");
    spdlog::register_logger(logger);
  }
  // Oldest line first. Reading does not empty the buffer, so lines from several loads in one test
  // add up.
  std::vector<std::string> log_lines() { return log_->last_formatted(); }

  fs::path dir_;
  fs::path path_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_;
};

// Compared byte for byte: key order, two-space indent, null for unset top-level values and no
// newline at the end are all part of the form.
constexpr const char* kDefaultsText = R"({
  "lastContext": null,
  "pathSetupChoice": null,
  "stopServiceOnQuit": false,
  "firstRunDone": false,
  "uiOpen": "auto",
  "lastAppVersion": null,
  "autoDownloadUpdates": true,
  "osNotifications": true,
  "connections": [],
  "lastConnection": null
})";

TEST_F(SettingsFile, DefaultsAreWrittenInTheFixedForm) {
  ASSERT_FALSE(save_settings(Settings{}, path_));
  EXPECT_EQ(read_text(path_), kDefaultsText);
  // The temporary file must be gone once a save has succeeded.
  EXPECT_FALSE(fs::exists(dir_ / "settings.json.tmp"));
}

TEST_F(SettingsFile, EveryFieldRoundTripsInExactForm) {
  Settings s;
  s.last_context = "acme";
  s.path_setup_choice = PathSetupChoice::Skip;
  s.stop_service_on_quit = true;
  s.first_run_done = true;
  s.ui_open = UiOpen::Browser;
  s.last_app_version = "0.9.1";
  s.auto_download_updates = false;
  s.os_notifications = false;
  // The first connection has both optional numbers and the second has neither, which shows that
  // unset ones are left out of the text, not written as null like the top-level fields.
  s.connections = {Connection{"c1", "Build box", "me@build", 47001, 4242},
                   Connection{"c2", "Ünïcode “box”", "host", std::nullopt, std::nullopt}};
  s.last_connection = "c1";
  // Neither "nested" nor "deeper" exists yet: the save has to create the parent folders.
  ASSERT_FALSE(save_settings(s, dir_ / "nested" / "deeper" / "settings.json"));
  fs::path saved = dir_ / "nested" / "deeper" / "settings.json";
  auto loaded = load_settings(saved);
  EXPECT_TRUE(loaded.existed);
  EXPECT_EQ(loaded.settings, s);
  std::string text = read_text(saved);
  EXPECT_NE(text.find(R"(  "connections": [
    {
      "id": "c1",
      "label": "Build box",
      "target": "me@build",
      "localPort": 47001,
      "tunnelPid": 4242
    },
    {
      "id": "c2",
      "label": "Ünïcode “box”",
      "target": "host"
    }
  ],)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("pathSetupChoice": "skip")"), std::string::npos);
  EXPECT_NE(text.find(R"("uiOpen": "browser")"), std::string::npos);
}

TEST_F(SettingsFile, MissingFileGivesDefaultsQuietly) {
  auto loaded = load_settings(path_);
  EXPECT_FALSE(loaded.existed);
  EXPECT_EQ(loaded.settings, Settings{});
  EXPECT_TRUE(log_lines().empty());
  EXPECT_FALSE(fs::exists(settings_bad_path(path_)));
}

TEST_F(SettingsFile, PartialFileKeepsDefaultsAndDropsUnknownKeysOnSave) {
  // Three things at once: most keys are absent, "theme" is unknown, and an optional number is
  // given as null, which loads the same as leaving it out.
  write_text(path_, R"({"uiOpen": "desktop", "theme": {"x": [1]},
    "connections": [{"id": "c", "label": "L", "target": "t", "localPort": null}]})");
  auto loaded = load_settings(path_);
  EXPECT_TRUE(loaded.existed);
  Settings expected;
  expected.ui_open = UiOpen::Desktop;
  expected.connections = {Connection{"c", "L", "t", std::nullopt, std::nullopt}};
  EXPECT_EQ(loaded.settings, expected);
  ASSERT_FALSE(save_settings(loaded.settings, path_));
  std::string text = read_text(path_);
  EXPECT_EQ(text.find("theme"), std::string::npos);
  EXPECT_EQ(text.find("localPort"), std::string::npos);
}

TEST_F(SettingsFile, AnyFaultRejectsTheWholeFileAndKeepsACopy) {
  // A good connection goes into most of the cases, so a loader that kept the readable parts of a
  // faulty file would return something other than defaults and fail the comparison.
  const char* valid_connections = R"("connections": [{"id": "c", "label": "L", "target": "t"}])";
  // The faults cover an unknown word, null or a number where it is not allowed, wrong case, a
  // repeated key, a missing "target", a port above 65535, a negative process id, text after the
  // closing brace, a top level that is not an object, and an empty file.
  const std::string cases[] = {
      std::string(R"({"uiOpen": "window", )") + valid_connections + "}",
      std::string(R"({"firstRunDone": null, )") + valid_connections + "}",
      std::string(R"({"lastContext": 5, )") + valid_connections + "}",
      std::string(R"({"pathSetupChoice": "Auto", )") + valid_connections + "}",
      std::string(R"({"osNotifications": true, "osNotifications": true, )") + valid_connections + "}",
      std::string(R"({"connections": [{"id": "c", "label": "L"}]})"),
      std::string(R"({"connections": [{"id": "c", "label": "L", "target": "t", "localPort": 70000}]})"),
      std::string(R"({"connections": [{"id": "c", "label": "L", "target": "t", "tunnelPid": -1}]})"),
      std::string(R"({"connections": null})"),
      std::string("{") + valid_connections + "} x",
      std::string("[]"),
      std::string(""),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // With an earlier copy still there, this round's copy would go to a numbered name and the
    // check below would read the previous text.
    fs::remove(settings_bad_path(path_));
    write_text(path_, text);
    auto loaded = load_settings(path_);
    EXPECT_TRUE(loaded.existed);
    EXPECT_EQ(loaded.settings, Settings{});
    EXPECT_EQ(read_text(settings_bad_path(path_)), text);
    auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    bool named = false;
    // The reason after the colon differs from case to case, so only the start of the line is
    // compared; rfind with position 0 matches nowhere else.
    for (const auto& l : lines)
      named = named || l.rfind("warning ignoring unreadable " + path_.string() + ": ", 0) == 0;
    EXPECT_TRUE(named) << lines.front();
  }
}

TEST_F(SettingsFile, FileThatCannotBeReadIsMovedAsideBeforeDefaultsReplaceIt) {
  fs::create_directories(path_);  // a folder where the file should be: reading fails
  write_text(path_ / "inside", "kept");
  auto loaded = load_settings(path_);
  EXPECT_TRUE(loaded.existed);
  EXPECT_EQ(loaded.settings, Settings{});
  // The folder is moved with its contents, which leaves the path free for the save that follows.
  EXPECT_EQ(read_text(settings_bad_path(path_) / "inside"), "kept");
  EXPECT_FALSE(save_settings(loaded.settings, path_));
  EXPECT_EQ(read_text(path_), kDefaultsText);
}

TEST_F(SettingsFile, ASecondUnreadableFileNeverReplacesTheCopyOfTheFirst) {
  // The first broken file held the user's connections; defaults replaced it, and a later
  // start finds the file broken again (here: emptied). Both copies stay.
  const std::string first = R"({"uiOpen": "window", "connections": [{"id": "c", "label": "L", "target": "t"}]})";
  write_text(path_, first);
  EXPECT_EQ(load_settings(path_).settings, Settings{});
  // Puts a readable file back at the path, as the application would between two starts.
  ASSERT_FALSE(save_settings(Settings{}, path_));
  write_text(path_, "");
  EXPECT_EQ(load_settings(path_).settings, Settings{});
  ASSERT_FALSE(save_settings(Settings{}, path_));
  fs::remove(path_);
  fs::create_directories(path_);  // and then a folder in its place
  EXPECT_EQ(load_settings(path_).settings, Settings{});

  // The oldest copy keeps the plain .bad name; later ones are numbered from 2.
  EXPECT_EQ(read_text(settings_bad_path(path_)), first);
  const fs::path second = dir_ / "settings.json.bad-2";
  const fs::path third = dir_ / "settings.json.bad-3";
  EXPECT_EQ(read_text(second), "");
  EXPECT_TRUE(fs::is_directory(third));
  // The folder was moved, not copied, and no save has followed yet.
  EXPECT_FALSE(fs::exists(path_));
  auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "warning kept the unreadable " + path_.string() + " as " + third.string() + "\n");
}

TEST_F(SettingsFile, ANamedPipeInItsPlaceIsMovedAsideWithoutWaitingForAWriter) {
  // Opening a pipe for reading normally blocks until some process opens it for writing, and here
  // nobody does.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  // Runs on another thread so that a blocked load shows up as a timeout here.
  auto loading = std::async(std::launch::async, [this] { return load_settings(path_); });
  if (loading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Let the stuck read end so the test can report instead of hanging.
    int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    // A brief open and close of the write end lets a blocked reader go on to end of file. Without
    // it, leaving the test would hang, because the destructor of a future from std::async waits
    // for its thread.
    if (fd >= 0) ::close(fd);
    FAIL() << "load_settings waited on the named pipe";
  }
  auto loaded = loading.get();
  EXPECT_TRUE(loaded.existed);
  EXPECT_EQ(loaded.settings, Settings{});
  EXPECT_FALSE(fs::exists(path_));
  // Asks for the file type without opening the pipe, so this check cannot block either.
  EXPECT_EQ(fs::status(settings_bad_path(path_)).type(), fs::file_type::fifo);
  auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "warning ignoring unreadable " + path_.string() + ": it is not a regular file\n");
  EXPECT_FALSE(save_settings(loaded.settings, path_));
  EXPECT_EQ(read_text(path_), kDefaultsText);
}

TEST_F(SettingsFile, ASaveKeepsThePermissionsTheUserGaveTheFile) {
  // Two modes, 0600 and 0640, so that a save which simply used one fixed mode would fail in at
  // least one round.
  for (fs::perms mode : {fs::perms::owner_read | fs::perms::owner_write,
                         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read}) {
    ASSERT_FALSE(save_settings(Settings{}, path_));
    // Set after the first save, so the second save meets a file whose mode was chosen from
    // outside.
    fs::permissions(path_, mode, fs::perm_options::replace);
    Settings changed;
    changed.first_run_done = true;
    ASSERT_FALSE(save_settings(changed, path_));
    EXPECT_EQ(fs::status(path_).permissions(), mode);
    EXPECT_TRUE(load_settings(path_).settings.first_run_done);
  }
}

// The peak resident size of this process so far, in bytes.
std::size_t peak_resident_bytes() {
  // The kernel gives the figure in kB, as in "VmHWM:    5120 kB". substr(6) skips the label,
  // stoull skips the blanks and stops at the unit, and 5120 * 1024 gives 5242880 bytes. Without
  // such a line the result is 0.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

TEST_F(SettingsFile, OversizedFileIsMovedAsideUnreadWithinAFixedMemoryBound) {
  // A 1 GiB file (sparse: it costs no disk) is never read: defaults, one short warning, and
  // the file itself moved aside, all without the process growing.
  {
    // Creates an empty file and closes it at the end of the block, since resize_file needs an
    // existing file.
    std::ofstream touch(path_);
  }
  fs::resize_file(path_, std::uintmax_t{1} << 30);
  const std::size_t before = peak_resident_bytes();
  auto loaded = load_settings(path_);
  const std::size_t after = peak_resident_bytes();
  // The limit is 2 MiB against a file of 1024 MiB, so reading even a small part of it into memory
  // would show. The peak does not fall during a run, so the unsigned difference does not wrap.
  EXPECT_LT(after - before, std::size_t{2} << 20) << "peak resident size grew by " << (after - before);
  EXPECT_TRUE(loaded.existed);
  EXPECT_EQ(loaded.settings, Settings{});
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(fs::file_size(settings_bad_path(path_)), std::uintmax_t{1} << 30);
  auto lines = log_lines();
  // Exactly two lines: why the file was refused, then where it went.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "warning ignoring unreadable " + path_.string() +
                          ": the file holds more than the 1048576 bytes a settings file may hold\n");
  EXPECT_EQ(lines[1],
            "warning kept the unreadable " + path_.string() + " as " + settings_bad_path(path_).string() + "\n");
}

TEST_F(SettingsFile, FileAtTheSizeLimitIsReadAndItsErrorsStayShort) {
  std::string padded = R"({"uiOpen": "desktop"})";
  // Blanks after the closing brace are valid JSON, so the file has exactly the largest allowed
  // size and still parses: the limit itself is included.
  padded.resize(kMaxSettingsBytes, ' ');
  write_text(path_, padded);
  EXPECT_EQ(load_settings(path_).settings.ui_open, UiOpen::Desktop);

  // Nearly a mebibyte of a string without its closing quote: the warning quotes a short excerpt.
  std::string broken = R"({"uiOpen": ")";
  // One byte under the limit, so the file is refused for its syntax and not for its size.
  broken.resize(kMaxSettingsBytes - 1, 'x');
  write_text(path_, broken);
  EXPECT_EQ(load_settings(path_).settings, Settings{});
  EXPECT_EQ(read_text(settings_bad_path(path_)), broken);
  // Covers the lines of both loads. The bound leaves room for the path and a short excerpt, but
  // not for the text of the file.
  for (const auto& line : log_lines()) EXPECT_LT(line.size(), 400u) << line.substr(0, 400);
}

TEST_F(SettingsFile, FailedSavesReturnTheErrorAndLeaveTheFileAsItWas) {
  ASSERT_FALSE(save_settings(Settings{}, path_));
  // A folder at the temporary path blocks the save before it can touch the real file.
  fs::create_directories(settings_temp_path(path_));  // the temporary file cannot be created
  Settings changed;
  changed.first_run_done = true;
  EXPECT_TRUE(save_settings(changed, path_));
  EXPECT_EQ(read_text(path_), kDefaultsText);

  write_text(dir_ / "plain-file", "x");  // a folder that cannot be created
  EXPECT_TRUE(save_settings(changed, dir_ / "plain-file" / "settings.json"));
}

// Lets this process write at most `bytes` bytes to any one file while it lives (a full disk,
// seen from one file): a write past the limit fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // Applies to the whole process, so keep the object's life short. The signal is ignored before
  // the limit drops; the other way round, a write in between could end the process.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without special rights.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    // Restored after the limit, in reverse order of the constructor, so no write meets the low
    // limit with the old handler back in place.
    std::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  void (*old_signal_)(int) = nullptr;
};

TEST_F(SettingsFile, AFailedSaveLeavesNoTemporaryFileBehind) {
  ASSERT_FALSE(save_settings(Settings{}, path_));
  Settings changed;
  changed.first_run_done = true;
  {
    // The defaults alone are far longer than 16 bytes, so the write breaks off partway. The block
    // ends before the checks, which then run under the normal limit.
    FileSizeLimit full(16);  // the new text cannot be written whole
    EXPECT_TRUE(save_settings(changed, path_));
  }
  EXPECT_FALSE(fs::exists(settings_temp_path(path_)));
  EXPECT_EQ(read_text(path_), kDefaultsText);

  // Written, but it cannot take the file's place: a folder with something in it stands there.
  const fs::path in_the_way = dir_ / "other" / "settings.json";
  // A file cannot be renamed over a folder, so this save fails at its last step, with the
  // temporary file already complete.
  fs::create_directories(in_the_way / "kept");
  EXPECT_TRUE(save_settings(changed, in_the_way));
  EXPECT_FALSE(fs::exists(settings_temp_path(in_the_way)));
  EXPECT_TRUE(fs::is_directory(in_the_way / "kept"));

  // The next good save still works.
  EXPECT_FALSE(save_settings(changed, path_));
  EXPECT_TRUE(load_settings(path_).settings.first_run_done);
}

// Four threads make ten edits each on one cell. An edit that worked on a stale copy would lose
// connections, and saves landing out of order would leave an older record on disk.
TEST_F(SettingsFile, ConcurrentEditsLandInOrderWithTheNewestRecord) {
  SettingsCell cell(Settings{}, path_);
  constexpr int kThreads = 4;
  constexpr int kEdits = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&cell, t] {
      for (int i = 0; i < kEdits; ++i) {
        // Unique per thread and round, such as "2-7", so no two edits add the same connection.
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_FALSE(cell.edit([&](Settings& s) {
          s.connections.push_back(Connection{id, "label " + id, "host" + id, std::nullopt, std::nullopt});
          s.last_connection = id;
        }));
      }
    });
  }
  for (auto& t : threads) t.join();
  Settings final_state = snapshot_settings(cell);
  // 4 * 10 = 40 connections: no edit overwrote another.
  EXPECT_EQ(final_state.connections.size(), std::size_t{kThreads * kEdits});
  auto loaded = load_settings(path_);
  EXPECT_EQ(loaded.settings, final_state);  // the last save carried every edit
  EXPECT_FALSE(fs::exists(settings_bad_path(path_)));
}

// Saves handed to other threads are waited for at the exit: until the last has run (a disk
// that answers late), and no longer than the limit (one that does not answer).
TEST_F(SettingsFile, TheExitWaitsForTheQueuedSavesWithinItsLimit) {
  SettingsCell cell(Settings{}, path_);
  // With nothing queued the wait succeeds at once, even with a limit of zero.
  EXPECT_TRUE(cell.wait_for_queued_saves(std::chrono::milliseconds(0)));
  // Declared outside the block below, so the threads are joined after the held saves are released;
  // joining them inside would wait forever.
  std::vector<std::thread> saves;
  {
    // Holds the lock that saves share, but writes to another folder, so path_ stays absent until a
    // queued save runs.
    testing::HeldSaves held(dir_ / "elsewhere");
    for (const char* id : {"a", "b"}) {
      cell.apply([&](Settings& s) { s.last_connection = id; });
      // Queued here and not on the new thread, so the wait below counts the save even if that
      // thread has not started yet.
      cell.queue_save();
      saves.emplace_back([&cell] { EXPECT_FALSE(cell.save_queued()); });
    }
    // Both saves are stuck behind the held one, so the 200 ms run out and the answer is false.
    EXPECT_FALSE(cell.wait_for_queued_saves(std::chrono::milliseconds(200)));
    EXPECT_FALSE(fs::exists(path_));
  }
  EXPECT_TRUE(cell.wait_for_queued_saves(std::chrono::seconds(20)));
  // The threads may run in either order. Both changes were applied before the release, and a save
  // takes the settings as they are when it runs, so neither can leave "a" on disk.
  EXPECT_EQ(load_settings(path_).settings.last_connection, "b");
  for (auto& t : saves) t.join();

  // A save that fails counts as done too.
  SettingsCell failing(Settings{}, dir_ / "missing-folder-is-a-file" / "settings.json");
  // A plain file where the parent folder should be makes the save fail.
  write_text(dir_ / "missing-folder-is-a-file", "x");
  failing.queue_save();
  EXPECT_TRUE(failing.save_queued());
  // The failed save has already finished on this thread, so a zero limit is enough; if failures
  // were not counted as done, the exit would use up its whole limit.
  EXPECT_TRUE(failing.wait_for_queued_saves(std::chrono::milliseconds(0)));
}

TEST_F(SettingsFile, EditKeepsTheChangeWhenTheSaveFails) {
  write_text(dir_ / "plain-file", "x");
  SettingsCell cell(Settings{}, dir_ / "plain-file" / "settings.json");
  // The returned error concerns the disk only: the change stays in memory, so the running
  // application keeps the user's choice.
  EXPECT_TRUE(edit_settings(cell, [](Settings& s) { s.os_notifications = false; }));
  EXPECT_FALSE(snapshot_settings(cell).os_notifications);
}

TEST(SettingsTexts, ValueSetsAndPaths) {
  EXPECT_EQ(parse_ui_open("desktop"), UiOpen::Desktop);
  // Matching is case-sensitive, and an unknown word gives no value instead of a default; this is
  // what lets the loader refuse such a file.
  EXPECT_FALSE(parse_ui_open("Desktop"));
  EXPECT_EQ(parse_path_setup_choice("skip"), PathSetupChoice::Skip);
  EXPECT_FALSE(parse_path_setup_choice(""));
  EXPECT_EQ(ui_open_text(UiOpen::Browser), "browser");
  // Both suffixes are added after the full file name, not in place of .json, so the files stay in
  // the same folder.
  EXPECT_EQ(settings_temp_path("/c/settings.json"), fs::path("/c/settings.json.tmp"));
  EXPECT_EQ(settings_bad_path("/c/settings.json"), fs::path("/c/settings.json.bad"));
  EXPECT_EQ(settings_path_in("/c"), fs::path("/c/settings.json"));
}

}  // namespace
}  // namespace tessmerel
