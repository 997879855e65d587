#pragma once
// The updater plugin: installs the signed updater (its public manifest and
// key from the application definition, release_is_offered as the version
// comparator) in both start phases, and the UpdateService of the
// update-check phase over it.

#include <memory>

#include "shell/plugin.hpp"

namespace palvren::app {

std::unique_ptr<shell::Plugin> make_updater_plugin();

}  // namespace palvren::app
