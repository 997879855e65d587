#pragma once
// The analytics bridge plugin ("mixpanel"): registers the analytics client
// (project token, distinct id, super properties in memory) and serves the
// pages' "plugin:mixpanel|..." commands on the same client state.

#include <memory>
#include <string>

#include "shell/plugin.hpp"

namespace palvren::mixpanel {

struct AnalyticsPluginOptions {
  std::string api_base;     // empty: the deployment setting
  std::string token;        // empty: the configuration's analytics token
  std::string distinct_id;  // empty: a fresh random id per installation run
};

std::unique_ptr<shell::Plugin> make_analytics_plugin(AnalyticsPluginOptions options = {});

}  // namespace palvren::mixpanel
