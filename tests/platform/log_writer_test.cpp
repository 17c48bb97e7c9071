// The log file's rules as its writer keeps them (platform/log_writer/writer.h), on files of a
// folder of the test, a full disk played by the writer's write call.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log_test_files.h"
#include "platform/log_writer/writer.h"

namespace fs = std::filesystem;
using namespace tessmerel::log;
using tessmerel::log::testing::lines_in;
using tessmerel::log::testing::read_file;
using writer::LogFile;

namespace {

// A folder of the test with the log's folder in it.
class Folder {
 public:
  fs::path logs() const { return dir_.path() / "logs"; }
  fs::path file() const { return logs() / "Tessmerel.log"; }

 private:
  tessmerel::log::testing::TempDir dir_;
};

std::string line(const std::string& text) { return "[2026-12-13][07:54:13][t][INFO] " + text + "\n"; }

// A line that tells of `count` lines left out, for `why` (ending with it).
::testing::AssertionResult tells_left_out(const std::string& line, std::size_t count, const std::string& why) {
  const std::regex told(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[tessmerel_desktop_lib::log\]\[WARN\] )" +
                        std::to_string(count) + (count == 1 ? " line" : " lines") + " left out here: (.*)");
  std::smatch m;
  if (!std::regex_match(line, m, told)) return ::testing::AssertionFailure() << "not a line of " << count << " left out: " << line;
  if (m[1].str() != why) return ::testing::AssertionFailure() << "left out for " << m[1].str();
  return ::testing::AssertionSuccess();
}

// A disk that holds `room` more bytes, then refuses with ENOSPC, as a full one does: a write
// that does not fit is written in part.
std::size_t g_room = 0;
ssize_t write_to_full_disk(int fd, const void* data, std::size_t size) {
  if (g_room == 0) {
    errno = ENOSPC;
    return -1;
  }
  const std::size_t n = std::min(size, g_room);
  const ssize_t written = ::write(fd, data, n);
  if (written > 0) g_room -= static_cast<std::size_t>(written);
  return written;
}

}  // namespace

// A full disk cuts a record short: the next record begins on a line of its own, after one line
// that tells how many were left out meanwhile (the cut one among them), once the disk takes
// lines again. While it takes none, not even the line break is written.
TEST(ServicesLogWriter, ARecordCutShortByAFullDiskEndsBeforeTheNextAndTheGapIsTold) {
  Folder folder;
  LogFile file(folder.logs(), "Tessmerel.log", 40000, write_to_full_disk);
  g_room = 1 << 20;
  ASSERT_EQ(file.open(), 0);
  ASSERT_EQ(file.take(line("first")), 0);
  g_room = line("second").size() / 2;
  ASSERT_EQ(file.take(line("second")), 0);
  ASSERT_EQ(file.take(line("third")), 0);
  ASSERT_EQ(file.take(line("fourth")), 0);
  EXPECT_EQ(read_file(folder.file()), line("first") + line("second").substr(0, line("second").size() / 2));
  EXPECT_EQ(file.accounted(), 1u);

  // Room for the line break and part of the line that tells of the gap: that line is cut in
  // turn, and told again whole, with the line lost meanwhile, once there is room.
  g_room = 20;
  ASSERT_EQ(file.take(line("fifth")), 0);
  g_room = 1 << 20;
  ASSERT_EQ(file.take(line("sixth")), 0);
  const auto lines = lines_in(read_file(folder.file()));
  ASSERT_EQ(lines.size(), 5u) << read_file(folder.file());
  EXPECT_EQ(lines[0] + "\n", line("first"));
  EXPECT_EQ(lines[1], line("second").substr(0, line("second").size() / 2));
  EXPECT_EQ(lines[2].size(), 19u) << "the cut line that tells of the gap";
  EXPECT_TRUE(tells_left_out(lines[3], 4, "the log file could not be written (No space left on device)"));
  EXPECT_TRUE(lines[3].starts_with("[2026-12-13][07:54:13]")) << "not the time of the line after it: " << lines[3];
  EXPECT_EQ(lines[4] + "\n", line("sixth"));
  EXPECT_EQ(file.accounted(), 6u) << "each line given is in the file or told";
}

// A file that an earlier run left inside a record (its disk was full) gets a line break before
// the first line of this run.
TEST(ServicesLogWriter, AFileLeftInsideARecordGetsALineBreakFirst) {
  Folder folder;
  fs::create_directories(folder.logs());
  { std::ofstream(folder.file(), std::ios::binary) << line("old") << "[2026-12-13][07:5"; }
  LogFile file(folder.logs(), "Tessmerel.log", 40000);
  ASSERT_EQ(file.open(), 0);
  ASSERT_EQ(file.take(line("new")), 0);
  EXPECT_EQ(read_file(folder.file()), line("old") + "[2026-12-13][07:5\n" + line("new"));
}

// The line that tells of a gap stands before the lines behind it. When they fill the file and
// it begins anew, that line is kept as the new file's first, and only at that start-over: the
// file begun anew after it holds nothing from before the gap.
TEST(ServicesLogWriter, TheLineOfAGapIsKeptWhenTheLinesBehindItBeginTheFileAnew) {
  Folder folder;
  constexpr std::size_t kMax = 2000;
  LogFile file(folder.logs(), "Tessmerel.log", kMax);
  ASSERT_EQ(file.open(), 0);
  ASSERT_EQ(file.take(line("before the gap")), 0);
  file.add_gap({1312, LeftOut::late});
  const std::string filler(100, 'x');
  std::vector<std::string> fresh;  // each new file, as it was just after it began anew
  std::string last;
  int taken = 0;
  for (; fresh.size() < 2 && taken < 200; ++taken) {
    ASSERT_EQ(file.take(line(std::to_string(taken) + " " + filler)), 0);
    const std::string now = read_file(folder.file());
    EXPECT_LE(now.size(), kMax);
    if (now.size() < last.size()) fresh.push_back(now);
    last = now;
  }
  ASSERT_EQ(fresh.size(), 2u);
  const auto first = lines_in(fresh[0]);
  ASSERT_EQ(first.size(), 2u) << fresh[0];
  EXPECT_TRUE(tells_left_out(first[0], 1312, "the log file did not take them in time"));
  EXPECT_NE(first[1].find(filler), std::string::npos) << "the line that began the file anew follows it";
  const auto second = lines_in(fresh[1]);
  ASSERT_EQ(second.size(), 1u) << fresh[1];
  EXPECT_NE(second[0].find(filler), std::string::npos);
  EXPECT_EQ(file.accounted(), 1u + 1312u + static_cast<unsigned>(taken)) << "each line given is in the file or told";
}

// A file removed with its folder (the user cleared the logs), moved, or moved with its folder is
// opened again, its folder made again, before the next line: no line goes to the file gone. A
// folder that cannot be made again loses the file until it can: the lines given meanwhile are
// told as left out, and why, by the first line of the file opened again.
TEST(ServicesLogWriter, AFileRemovedWithItsFolderIsOpenedAgainAndWhatItMissedIsTold) {
  Folder folder;
  LogFile file(folder.logs(), "Tessmerel.log", 40000);
  ASSERT_EQ(file.open(), 0);
  ASSERT_EQ(file.take(line("first")), 0);
  fs::remove_all(folder.logs());
  ASSERT_EQ(file.take(line("after the folder was removed")), 0);
  EXPECT_EQ(read_file(folder.file()), line("after the folder was removed"));

  // A moved file is left where it went.
  fs::rename(folder.file(), folder.logs() / "moved.log");
  ASSERT_EQ(file.take(line("after the file was moved")), 0);
  EXPECT_EQ(read_file(folder.file()), line("after the file was moved"));
  EXPECT_EQ(read_file(folder.logs() / "moved.log"), line("after the folder was removed"));

  // So is a moved folder, with the file in it, also once the file has taken lines since it
  // was opened.
  ASSERT_EQ(file.take(line("before the folder was moved")), 0);
  const fs::path moved_folder = folder.logs().parent_path() / "moved logs";
  fs::rename(folder.logs(), moved_folder);
  ASSERT_EQ(file.take(line("after the folder was moved")), 0);
  EXPECT_EQ(read_file(folder.file()), line("after the folder was moved"));
  EXPECT_EQ(read_file(moved_folder / "Tessmerel.log"),
            line("after the file was moved") + line("before the folder was moved"));

  // Removed, and a plain file where its folder was.
  fs::remove_all(folder.logs());
  { std::ofstream(folder.logs()) << "in the way"; }
  EXPECT_EQ(file.take(line("lost 1")), ENOTDIR);
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(file.take(line("lost 2")), 0) << "told once";
  EXPECT_EQ(file.open(), ENOTDIR);
  fs::remove(folder.logs());
  ASSERT_EQ(file.open(), 0);
  ASSERT_EQ(file.take(line("after the folder could be made")), 0);
  const auto lines = lines_in(read_file(folder.file()));
  ASSERT_EQ(lines.size(), 2u) << read_file(folder.file());
  EXPECT_TRUE(tells_left_out(lines[0], 2, "the log file could not be opened (Not a directory)"));
  EXPECT_EQ(lines[1] + "\n", line("after the folder could be made"));
  EXPECT_EQ(file.accounted(), 8u);
}
