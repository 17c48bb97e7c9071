// The sandbox's desktop for tests that see what the application hands to the system: a recording
// program is the default handler of http, https and mailto (it writes each address it gets on a
// line of its own), and our installed desktop entry (its program found on PATH) the handler of
// tessmerel links.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/workbench_fixture.h"

namespace tessmerel::e2e {

inline void install_recording_opener(Sandbox& sandbox, const fs::path& opened_file) {
  const fs::path bin = sandbox.root() / "bin";
  const fs::path apps = sandbox.root() / "data" / "applications";
  fs::create_directories(bin);
  fs::create_directories(apps);
  fs::create_directories(sandbox.root() / "config");
  {
    std::ofstream script(bin / "record-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_file.string() << "'\n";
  }
  fs::permissions(bin / "record-open", fs::perms::owner_all);
  fs::create_symlink(TESSMEREL_DESKTOP_BIN, bin / "tessmerel-desktop");
  std::ofstream(apps / "record-open.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << (bin / "record-open").string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n";
  fs::copy_file(fs::path(TESSMEREL_SOURCE_DIR) / "packaging" / "linux" / "io.tessmerel.workbench.desktop",
                apps / "io.tessmerel.workbench.desktop");
  std::ofstream(sandbox.root() / "config" / "mimeapps.list")
      << "[Default Applications]\n"
         "x-scheme-handler/http=record-open.desktop\n"
         "x-scheme-handler/https=record-open.desktop\n"
         "x-scheme-handler/mailto=record-open.desktop\n"
         "x-scheme-handler/tessmerel=io.tessmerel.workbench.desktop\n";
  const char* path = std::getenv("PATH");
  sandbox.set_env("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
}

// The lines of a text file (none when it is missing).
inline std::vector<std::string> file_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace tessmerel::e2e
