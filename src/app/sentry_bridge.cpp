/*
 * Connects two sources of reports to Sentry. The plugin registers a SentryErrorReporter at setup,
 * and the callback that report_store_failures installs looks it up for each store failure and
 * sends the failure as an error message. The page's own reports come in through invoke as
 * "breadcrumb" or "envelope" commands; events inside an envelope have their message and exception
 * texts scrubbed before the client sends it.
 */
#include "app/sentry_bridge.hpp"

#include "setup_sentry/setup_sentry.hpp"
#include "shell/app.hpp"
#include "shell/plugins/store/store.hpp"

namespace palvren::app {

void SentryErrorReporter::report(std::vector<std::string> fingerprint, std::string message, nlohmann::json context) {
  sentry::capture_message(std::move(message), sentry::Level::Error,
                          [&fingerprint, &context](sentry::Scope& scope) {
                            // The callback borrows both values by reference and moves them out, so
                            // it may run only once, and before report returns.
                            scope.set_fingerprint(std::move(fingerprint));
                            if (!context.is_null()) scope.set_extra("context", std::move(context));
                          });
}

namespace {

class SentryBridgePlugin final : public shell::Plugin {
 public:
  explicit SentryBridgePlugin(std::shared_ptr<sentry::Client> client) : client_(std::move(client)) {}

  std::string name() const override { return kSentryPluginName; }

  tl::expected<void, std::string> setup(shell::App& app) override {
    // Registered under the interface type, because that is the type report_store_failures asks
    // for.
    app.manage<reporting::ErrorReporter>(std::make_shared<SentryErrorReporter>());
    return {};
  }

  rt::Task<shell::CommandResult> invoke(shell::App /*app*/, std::string command, shell::InvokeRequest request,
                                        shell::Access /*access*/) override {
    co_return handle(command, request.args);
  }

 private:
  shell::CommandResult handle(const std::string& command, const nlohmann::json& args) const {
    if (command == "breadcrumb") {
      if (!args.is_object() || !args.contains("breadcrumb") || !args["breadcrumb"].is_object()) {
        return tl::unexpected(std::string("invalid args `breadcrumb` for command `breadcrumb`"));
      }
      sentry::add_breadcrumb(sentry::Breadcrumb::from_json(args["breadcrumb"]));
      return nullptr;
    }
    if (command == "envelope") {
      if (!args.is_object() || !args.contains("envelope") || !args["envelope"].is_string()) {
        return tl::unexpected(std::string("invalid args `envelope` for command `envelope`"));
      }
      const auto& text = args["envelope"].get_ref<const std::string&>();
      // The size limit comes before parsing, so an oversized text costs no parse and no copies of
      // its items.
      if (text.size() > kMaxPageEnvelopeBytes) return tl::unexpected(std::string("envelope too large"));
      auto envelope = sentry::Envelope::parse(text);
      if (!envelope) return tl::unexpected("invalid envelope: " + envelope.error());
      for (sentry::EnvelopeItem& item : envelope->items) {
        if (item.type() != "event") continue;
        // A payload that is not valid JSON gives a discarded value rather than an exception, and
        // the object test below passes over it.
        nlohmann::json event = nlohmann::json::parse(item.payload, nullptr, false);
        if (!event.is_object()) continue;
        scrub_page_event(event);
        item.payload = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
      client_->send_envelope(std::move(*envelope));
      return nullptr;
    }
    return tl::unexpected("command " + command + " not found");
  }

  // The message and the exception values, as the native hook does.
  static void scrub_page_event(nlohmann::json& event) {
    // An event's message may be a plain string or an object with the text under "formatted" and
    // "message"; both shapes are handled, and parts that are not strings stay as they are.
    if (auto it = event.find("message"); it != event.end()) {
      if (it->is_string()) {
        *it = setup_sentry::scrub_identifiers(it->get<std::string>());
      } else if (it->is_object()) {
        for (const char* key : {"formatted", "message"}) {
          if (auto part = it->find(key); part != it->end() && part->is_string()) {
            *part = setup_sentry::scrub_identifiers(part->get<std::string>());
          }
        }
      }
    }
    // Expects the shape {"exception": {"values": [{"value": "text"}]}} and rewrites each "value"
    // string in place. Every level is type-checked, since the page decides what the JSON holds.
    if (auto exception = event.find("exception"); exception != event.end() && exception->is_object()) {
      if (auto values = exception->find("values"); values != exception->end() && values->is_array()) {
        for (auto& value : *values) {
          // find runs ahead of the is_object test, which works because nlohmann's find returns
          // end() on anything but an object.
          if (auto v = value.find("value"); value.is_object() && v != value.end() && v->is_string()) {
            *v = setup_sentry::scrub_identifiers(v->get<std::string>());
          }
        }
      }
    }
  }

  std::shared_ptr<sentry::Client> client_;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_sentry_bridge_plugin(std::shared_ptr<sentry::Client> client) {
  return std::make_unique<SentryBridgePlugin>(std::move(client));
}

void report_store_failures(const shell::App& app) {
  auto stores = app.try_state<shell::plugins::store::StoreCollection>();
  if (!stores) return;
  // The callback outlives this call, so it keeps its own App handle instead of the reference.
  shell::App handle = app;
  stores->set_error_reporter([handle](std::string message, nlohmann::json context) {
    // Looked up at each failure, not once here, so the reporter may be registered after this call;
    // until then failures are not reported.
    if (auto reporter = handle.try_state<reporting::ErrorReporter>()) {
      // The message is part of the fingerprint, so store failures with different messages form
      // separate issues.
      reporter->report({"palvren_desktop::shell::store", message}, message, std::move(context));
    }
  });
}

}  // namespace palvren::app
