#pragma once
// The process entry and the wiring of the application onto the desktop-shell layer.
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tessmerel::app {

// The process entry: calls run() and nothing else.
int app_entry(int argc, char** argv);

// Registers the services in their fixed order, attaches the hooks, builds the
// configuration record on an 8 MiB stack, builds and runs the application. Returns the
// process exit code (101 when building the application failed).
int run(std::vector<std::string> args);

// A second launch handed over its arguments: links go to the link service; `main` comes
// forward once the shared state exists. The working folder is not used.
void on_second_instance(platform::App& app, const std::vector<std::string>& args, const std::string& cwd);

// Shows `main`, restores it when minimised and focuses it; nothing when it does not exist.
void show_main_window(platform::App& app);

}  // namespace tessmerel::app
