#pragma once
// The scenario driver of test builds. With PALVREN_TEST_HOOKS naming a
// socket path, the full instance listens there once it is Ready and runs
// the steps a test sends as one JSON object per line, answering each with
// one line:
//
//   {"op":"invoke","window":"main","command":"cmd_x","args":{...}}
//       runs the command as the window's page does (same command authority)
//       -> {"ok":true,"payload":<result>} | {"ok":false,"error":"<text>"}
//   {"op":"eval","window":"main","script":"..."}   script in the window's page
//   {"op":"events","window":"main","event":"name"} -> {"ok":true,"payload":<count>}
//       events of that name the page received so far
//   {"op":"query","window":"main","script":"expr"} -> {"ok":true,"payload":<value as JSON>}
//       the value of a page expression (web-engine windows only)
//   {"op":"screenshot","window":"main","path":"/abs/x.png"}
//       the window's visible page as a PNG (web-engine windows only)
//   {"op":"show","window":"main"}                   shows the window
//   {"op":"answer_dialog","label":"Sign In"}        presses that button of the message box on
//       the screen; with none shown, the next message box is answered with it
//   {"op":"auth"}  -> {"ok":true,"payload":{"authenticated":<bool>,"user":<bool>}}
//   {"op":"pid"}                                    -> {"ok":true,"payload":<pid>}
//
// A release build has no driver: make_test_hooks_plugin() gives null there,
// and also when the variable is not set.

#include <memory>
#include <string_view>

#include "shell/plugin.hpp"

namespace palvren::app {

std::unique_ptr<shell::Plugin> make_test_hooks_plugin();

// Whether PALVREN_TEST_FAIL_AT names `step`: a start-up step that a run of
// the real executable cannot make fail from outside fails on purpose.
//   "definition"       building the application definition throws
//   "executable_path"  the update-check instance cannot find its executable
// Always false in a release build.
bool test_failure_requested(std::string_view step);

}  // namespace palvren::app
