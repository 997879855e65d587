#pragma once
// Starting the executable again, for App::restart(): when
// Application::run() returns with restart_requested(), the process entry
// calls reexec() with the application's args().

#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace palvren::shell {

// Replaces the process with the executable found at the path this process
// was started from (an update may have put a new one there; /proc/self/exe
// when that path is gone), run with `args` (args[0] becomes the program
// name). Returns only on failure, with the reason.
tl::expected<void, std::string> reexec(const std::vector<std::string>& args);

}  // namespace palvren::shell
