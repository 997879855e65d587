/*
 * Scans the argument list twice, starting at 1 because entry 0 is the program path, and answers on
 * the first match. The first pass looks for help and version through the whole list before the
 * second may refuse anything, so "--bogus --help" prints the usage with exit code 0.
 */
#include "app/command_line.hpp"

#include <string_view>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/link_handover.hpp"
#include "palvren/deployment_settings.hpp"
#include "setup_sentry/crash_reporter.hpp"

namespace palvren::app {

namespace {

constexpr std::string_view kProgram = "palvren_desktop";

std::string usage() {
  return fmt::format(
      "Usage: {0} [palvren://LINK]\n"
      "Starts Palvren, or brings its window forward when it runs already, and\n"
      "opens the palvren:// link given.\n"
      "\n"
      "  -h, --help     show this help and exit\n"
      "  -V, --version  show the version and exit\n",
      kProgram);
}

bool own_argument(std::string_view arg) {
  for (const std::string_view flag : {kFullAppArg, kFromAutostartArg, kCheckScreenPermissionArg}) {
    if (arg == flag) return true;
  }
  return arg.starts_with(kHandedLinksArgPrefix) || arg.starts_with(sentry::crash::kServerArgumentPrefix);
}

}  // namespace

std::optional<CommandLineAnswer> answer_command_line(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") return CommandLineAnswer{0, usage(), {}};
    if (arg == "--version" || arg == "-V") return CommandLineAnswer{0, fmt::format("Palvren {}\n", deployment::kAppVersion), {}};
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Empty arguments and a lone "-" count as no option and pass. The fixed flags must match whole
    // while the two descriptor arguments match by prefix, so "--full-app=1" is refused.
    if (!arg.starts_with('-') || arg == "-" || own_argument(arg)) continue;
    return CommandLineAnswer{2, {}, fmt::format("{0}: unknown option '{1}'\nTry '{0} --help' for more information.\n", kProgram, arg)};
  }
  return std::nullopt;
}

}  // namespace palvren::app
