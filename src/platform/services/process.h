#pragma once
// Ending and restarting the process. exit(code) ends the event loop with that code;
// restart() ends it too and, once the loop is over, the process re-executes itself
// (/proc/self/exe) with its original arguments. The quit sequence runs in both cases.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace tessmerel::platform {

class Process {
 public:
  virtual ~Process() = default;
  // Asks the event loop to end with `code`. Callable from any thread.
  virtual void exit(int code) = 0;
  // Asks the event loop to end (code 0) and marks the process for re-execution.
  virtual void restart() = 0;
  virtual bool restart_requested() const = 0;
  // Asks the event loop to end (code 0) and, once it has, replaces the process with the program
  // at `path` (a new build of the application) instead of re-executing the running image.
  virtual void restart_into(std::string path) = 0;
  // The program a restart will start, when restart_into() was asked.
  virtual std::optional<std::string> restart_target() const = 0;
  // Called by the layer after the loop ended, with the loop's exit code: re-executes the
  // program when a restart was asked (does not come back then), else returns `code`.
  // A failed re-execution is logged and the code is returned.
  virtual int finish(int code) = 0;
};

// `request_exit` ends the event loop with a code (App::exit hopping to the main thread);
// `argv` is the full original argument list (argv[0] included).
std::unique_ptr<Process> make_process(std::function<void(int code)> request_exit,
                                      std::vector<std::string> argv);

// Replaces the process image with /proc/self/exe and `argv`; returns only on failure.
Status reexec_self(const std::vector<std::string>& argv);

// What a restart into a new build passes on: the arguments with the program's path first and
// without links of our scheme, with or without "//" (they were handled already), and the
// environment without the old AppImage's own variables (APPDIR, APPIMAGE, ARGV0, OWD) and
// without search-path entries inside the old image's mount.
std::vector<std::string> restart_arguments(const std::vector<std::string>& argv, const std::string& path);
std::vector<std::string> restart_environment(const std::vector<std::string>& env);

// Whether this process runs from the AppImage file `appimage`: the running program
// (`self_exe`, normally /proc/self/exe) is that very file, or lies inside `appdir`, the folder
// the AppImage runtime mounted or extracted it to. An AppImage passes APPIMAGE and APPDIR on to
// every program it starts (a terminal or a launcher packaged as one, say), so a program started
// from there sees another program's file in APPIMAGE: that file is not ours to replace, nor
// our path to give out.
bool runs_from_appimage(const std::filesystem::path& appimage, const std::optional<std::string>& appdir,
                        const std::filesystem::path& self_exe = "/proc/self/exe");

// The path of the running program, read from `self_exe` (normally /proc/self/exe). When the
// file was replaced while the program ran (a package upgrade, say), the system reads it as
// "<path> (deleted)": the path itself is given then, when a file is there again.
std::optional<std::filesystem::path> running_program_path(const std::filesystem::path& self_exe = "/proc/self/exe");

// Replaces the process with `path`, passing only descriptors 0-2; returns only on failure.
Status exec_new_build(const std::string& path, const std::vector<std::string>& argv);

}  // namespace tessmerel::platform
