/*
 * Answers the pages' analytics commands with one HTTP client plus a page-side state that the
 * client does not hold. setup has to run before invoke, since it creates the client, registers it
 * with the application and gives client and page state the same distinct id. invoke compares the
 * command name branch by branch: events and super properties go to the client, while identity,
 * timers, people and groups work on the page state under its mutex. A timer started by time_event
 * is used up by the next track of that event. People and group values are stored here and not
 * passed to the client.
 */
#include "mixpanel/plugin.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include "config/config.hpp"
#include "mixpanel/analytics_client.hpp"
#include "mixpanel/mixpanel.hpp"
#include "utils/ids.hpp"

namespace palvren::mixpanel {
namespace {

// The page-side state beyond the client's: identity, timed events, people
// and group properties (kept in memory for the run).
struct PageState {
  // invoke takes this before it touches the fields below, and no branch awaits while holding it.
  std::mutex mutex;
  std::string distinct_id;
  // Start time by event name; the steady clock keeps a change of the system time out of the
  // measured duration.
  std::map<std::string, std::chrono::steady_clock::time_point> timed;
  nlohmann::ordered_json people = nlohmann::ordered_json::object();
  nlohmann::ordered_json groups = nlohmann::ordered_json::object();
};

class AnalyticsPlugin final : public shell::Plugin {
 public:
  explicit AnalyticsPlugin(AnalyticsPluginOptions options) : options_(std::move(options)) {}
  std::string name() const override { return "mixpanel"; }

  tl::expected<void, std::string> setup(shell::App& app) override {
    const auto& config = *config::CONFIG;
    AnalyticsClientOptions client;
    client.api_base = options_.api_base.empty() ? config.analytics_api_base : options_.api_base;
    client.token = options_.token.empty() ? config.analytics_token : options_.token;
    client.distinct_id = options_.distinct_id.empty() ? util::new_uuid_v4() : options_.distinct_id;
    client.ip_geolocation = true;
    // Page state and client start with the same id, and identify and reset change both, so
    // get_distinct_id can answer from the page state alone.
    state_->distinct_id = client.distinct_id;
    client_ = std::make_shared<HttpAnalyticsClient>(client);
    app.manage<AnalyticsClient>(client_);
    return {};
  }

  rt::Task<shell::CommandResult> invoke(shell::App /*app*/, std::string command, shell::InvokeRequest request,
                                        shell::Access /*access*/) override {
    // The request is a by-value parameter and lives in the coroutine frame, so this reference
    // stays valid across the awaits below.
    const nlohmann::json& args = request.args;
    // A missing or non-object argument counts as an empty object, so track without properties
    // still sends its event.
    auto object_arg = [&](const char* key) {
      auto it = args.find(key);
      return it != args.end() && it->is_object() ? nlohmann::ordered_json(*it) : nlohmann::ordered_json::object();
    };
    // A number or null under the key is treated like a missing one; the branches turn nullopt into
    // an "invalid args" error.
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
      auto it = args.find(key);
      if (it == args.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    if (command == "track") {
      auto event = text_arg("event");
      if (!event) co_return tl::unexpected(std::string("invalid args `event`"));
      auto properties = object_arg("properties");
      {
        // The lock covers this block alone and is released before the await, so sending an event
        // does not block other commands.
        std::lock_guard lock(state_->mutex);
        if (auto timed = state_->timed.find(*event); timed != state_->timed.end()) {
          const auto elapsed = std::chrono::steady_clock::now() - timed->second;
          // Seconds with a fraction, replacing a $duration sent by the page: time_event at 10.0 s
          // and track at 12.5 s give 2.5.
          properties["$duration"] = std::chrono::duration<double>(elapsed).count();
          // One time_event measures one track: the timer is gone from here on, even if the sending
          // fails.
          state_->timed.erase(timed);
        }
      }
      auto sent_task = client_->track(*event, std::move(properties));
      auto sent = co_await std::move(sent_task);
      if (!sent) co_return tl::unexpected(sent.error());
      co_return nlohmann::json(nullptr);
    }
    if (command == "register" || command == "register_once") {
      auto properties = object_arg("properties");
      if (command == "register_once") {
        // Names already registered are dropped from the request, so existing values win: with
        // plan=free held, plan=pro and lang=en register lang alone.
        const auto current = client_->super_properties();
        for (auto it = current.begin(); it != current.end(); ++it) properties.erase(it.key());
      }
      auto done_task = client_->register_super_properties(std::move(properties), object_arg("options"));
      auto done = co_await std::move(done_task);
      if (!done) co_return tl::unexpected(done.error());
      co_return nlohmann::json(nullptr);
    }
    if (command == "unregister") {
      auto name = text_arg("name");
      if (!name) co_return tl::unexpected(std::string("invalid args `name`"));
      client_->unregister_super_property(*name);
      co_return nlohmann::json(nullptr);
    }
    if (command == "get_property") {
      auto name = text_arg("name");
      if (!name) co_return tl::unexpected(std::string("invalid args `name`"));
      // The local copy keeps the iterator below valid; an unknown name answers null, not an error.
      const auto current = client_->super_properties();
      auto it = current.find(*name);
      co_return it == current.end() ? nlohmann::json(nullptr) : nlohmann::json(*it);
    }
    // From here on the commands run under one lock, which works because none of them awaits. A
    // command that needs to await belongs above this line.
    std::lock_guard lock(state_->mutex);
    if (command == "get_distinct_id") co_return nlohmann::json(state_->distinct_id);
    // Both need a string argument, but alias stores nothing; identify alone changes the id.
    if (command == "identify" || command == "alias") {
      auto id = text_arg(command == "identify" ? "distinctId" : "alias");
      if (!id) co_return tl::unexpected(std::string("invalid args"));
      if (command == "identify") {
        state_->distinct_id = *id;
        client_->set_distinct_id(*id);
      }
      co_return nlohmann::json(nullptr);
    }
    if (command == "reset") {
      // The new id goes to both sides, and pending timers are dropped too, so a later track
      // carries no duration from before the reset.
      state_->distinct_id = util::new_uuid_v4();
      client_->set_distinct_id(state_->distinct_id);
      client_->clear_super_properties();
      state_->people = nlohmann::ordered_json::object();
      state_->groups = nlohmann::ordered_json::object();
      state_->timed.clear();
      co_return nlohmann::json(nullptr);
    }
    if (command == "time_event") {
      auto event = text_arg("event");
      if (!event) co_return tl::unexpected(std::string("invalid args `event`"));
      // A second time_event for the same name restarts its timer.
      state_->timed[*event] = std::chrono::steady_clock::now();
      co_return nlohmann::json(nullptr);
    }
    if (command.starts_with("people_")) {
      auto properties = object_arg("properties");
      auto& people = state_->people;
      // people_unset and people_delete_user match no branch in this loop, so properties sent with
      // them have no effect. Unknown people_ names also pass through without a change and are
      // refused after it.
      for (auto it = properties.begin(); it != properties.end(); ++it) {
        const std::string& key = it.key();
        if (command == "people_set") {
          people[key] = it.value();
        } else if (command == "people_set_once") {
          if (!people.contains(key)) people[key] = it.value();
        } else if (command == "people_increment") {
          // A missing or non-numeric value counts as 0 and the sum is stored as a double: 2 plus 3
          // gives 5.0.
          const double base = people.contains(key) && people[key].is_number() ? people[key].get<double>() : 0;
          people[key] = base + (it.value().is_number() ? it.value().get<double>() : 0);
        } else if (command == "people_append" || command == "people_union") {
          // A present value that is not a list is discarded for an empty one, not kept as its
          // first element.
          if (!people.contains(key) || !people[key].is_array()) people[key] = nlohmann::ordered_json::array();
          const bool present = std::find(people[key].begin(), people[key].end(), it.value()) != people[key].end();
          // Append keeps duplicates and union does not: adding a to [a] gives [a, a] or [a].
          if (command == "people_append" || !present) people[key].push_back(it.value());
        } else if (command == "people_remove") {
          if (people.contains(key) && people[key].is_array()) {
            auto& list = people[key];
            // Removes all equal elements: taking a from [a, b, a] leaves [b].
            list.erase(std::remove(list.begin(), list.end(), it.value()), list.end());
          }
        }
      }
      if (command == "people_unset") {
        if (auto names = args.find("propertyNames"); names != args.end() && names->is_array()) {
          for (const auto& name : *names) {
            if (name.is_string()) people.erase(name.get<std::string>());
          }
        }
      } else if (command == "people_delete_user") {
        people = nlohmann::ordered_json::object();
      } else if (command != "people_set" && command != "people_set_once" && command != "people_increment" &&
                 command != "people_append" && command != "people_union" && command != "people_remove") {
        co_return tl::unexpected("Command " + command + " not found");
      }
      co_return nlohmann::json(nullptr);
    }
    if (command == "set_group" || command == "add_group" || command == "remove_group") {
      auto key = text_arg("groupKey");
      if (!key) co_return tl::unexpected(std::string("invalid args `groupKey`"));
      auto id = args.find("groupId");
      auto& groups = state_->groups;
      if (command == "set_group") {
        // Earlier ids of the key are forgotten; without a groupId the key keeps an empty list.
        groups[*key] = nlohmann::ordered_json::array();
        if (id != args.end()) groups[*key].push_back(nlohmann::ordered_json(*id));
      } else if (command == "add_group") {
        if (!groups.contains(*key)) groups[*key] = nlohmann::ordered_json::array();
        if (id != args.end()) groups[*key].push_back(nlohmann::ordered_json(*id));
      } else if (groups.contains(*key) && id != args.end()) {
        auto& list = groups[*key];
        // The key stays even when its list becomes empty.
        list.erase(std::remove(list.begin(), list.end(), nlohmann::ordered_json(*id)), list.end());
      }
      co_return nlohmann::json(nullptr);
    }
    co_return tl::unexpected("Command " + command + " not found");
  }

 private:
  AnalyticsPluginOptions options_;
  std::shared_ptr<HttpAnalyticsClient> client_;
  std::shared_ptr<PageState> state_ = std::make_shared<PageState>();
};

}  // namespace

// Only stores the options; the client does not exist until setup runs.
std::unique_ptr<shell::Plugin> make_analytics_plugin(AnalyticsPluginOptions options) {
  return std::make_unique<AnalyticsPlugin>(std::move(options));
}

}  // namespace palvren::mixpanel
