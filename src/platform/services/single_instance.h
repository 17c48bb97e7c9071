#pragma once
// Single instance: the first launch claims the application's identifier; a later launch
// finds the claim, hands its argument list and working folder to the running instance and
// ends (exit code 0, done by the caller when claim() answers Forwarded).
//
// Linux form: a unix-domain stream socket "<identifier>.sock" in $XDG_RUNTIME_DIR (else a
// private 0700 folder "/tmp/<identifier>-<uid>", else "run" in the local data folder), guarded by an flock'ed lock file
// "<identifier>.lock" beside it. The holder of the lock owns the socket; a socket left by
// a crashed instance is replaced by the next instance that gets the lock. Folders, lock
// file and socket must belong to the current user and not be reachable by others; symlinks
// are never followed. Messages are a 4-byte big-endian length and a JSON object
// {"args": [..], "cwd": ".."}. The running instance accepts them on a thread of its own,
// whatever its main loop is doing (a few connections held at once, each for 2 s at most, the
// oldest that sent nothing closed for a new one; none taken while the process is short of
// descriptors), answers {"ok": true}, queues the hand-over once the answer
// went out (a second launch that has gone by then is not followed) and runs the callback on
// the main context when its loop gets to it. An instance that is quitting
// answers {"ok": false, "quitting": true}: the second launch then waits (bounded) for it to
// end and takes the claim itself.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

typedef struct _GMainContext GMainContext;

namespace tessmerel::platform {

// A second launch's argument list (without the program path) and working folder.
using SecondInstanceCallback = std::function<void(std::vector<std::string> args, std::string cwd)>;

struct SingleInstanceOptions {
  std::string identifier = "io.tessmerel.workbench";
  // Folder of the lock file and the socket; empty = default_runtime_dir(identifier).
  std::filesystem::path runtime_dir;
  // Called on the thread that iterates `context` (the main thread), for each second launch.
  SecondInstanceCallback on_second_instance;
  // The main context the socket is watched on; null = g_main_context_default().
  GMainContext* context = nullptr;
  // How long a second launch waits for the running instance to accept and answer.
  int forward_timeout_ms = 5000;
  // How long a second launch waits for a quitting instance to end (its quit sequence may
  // wait 10 s on the tool, then install an update).
  int quit_wait_ms = 30000;
};

enum class ClaimOutcome {
  Primary,    // this process is the running instance now
  Forwarded,  // another instance runs and has received our arguments: exit with code 0
};

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // True while this process holds the claim.
  virtual bool is_primary() const = 0;
  // Where the socket lives (for diagnostics and tests).
  virtual std::filesystem::path socket_path() const = 0;
  // Replaces the callback (e.g. once the application handle exists). Main thread.
  virtual void set_callback(SecondInstanceCallback callback) = 0;
  // The application is quitting: later second launches wait for it to end instead of
  // handing their links to it. Any thread.
  virtual void begin_quit() {}
};

// Claims the identifier or forwards `args` (argv without argv[0]) and `cwd` to the
// running instance. On Primary, `instance` holds the claim until destroyed; on Forwarded
// it is a non-primary placeholder. An error means neither worked (bad folder permissions,
// a running instance that does not answer in time, …) and carries a full sentence.
struct ClaimResult {
  ClaimOutcome outcome = ClaimOutcome::Primary;
  std::unique_ptr<SingleInstance> instance;
};
Result<ClaimResult> claim_single_instance(SingleInstanceOptions options,
                                          const std::vector<std::string>& args,
                                          const std::string& cwd);

// The folder used when options.runtime_dir is empty: $XDG_RUNTIME_DIR when it is private
// to this user, else /tmp/<identifier>-<uid>, else config::local_data_dir()/"run" (created
// 0700 when missing; a folder that is a symlink, not ours or open to others is passed over).
Result<std::filesystem::path> default_runtime_dir(const std::string& identifier);

}  // namespace tessmerel::platform
