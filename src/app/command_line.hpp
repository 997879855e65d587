#pragma once
// What a person may type after the program's name, read before anything of
// the application starts (no instance, no window, no log):
//   --help, -h        a short usage on standard output, exit code 0
//   --version, -V     "Palvren <version>" on standard output, exit code 0
//   any other option  refused: a message on standard error, exit code 2
// The application's own arguments pass ("--full-app", "--from-autostart",
// "--check-screen-permission", "--handed-links-fd=<fd>",
// "--crash-reporter-server=<fd>"), and so does everything that is no option
// (a "palvren://" link, which the application opens).

#include <optional>
#include <string>
#include <vector>

namespace palvren::app {

struct CommandLineAnswer {
  int exit_code = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// nullopt: the application starts with `args` (the program path first).
std::optional<CommandLineAnswer> answer_command_line(const std::vector<std::string>& args);

}  // namespace palvren::app
