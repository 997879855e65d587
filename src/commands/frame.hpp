#pragma once
// The application's own commands: the table the command handler serves and
// the strict reading of their parameters.
//
// A command is registered once, at start, with its name, its mode, its
// parameters in reading order, the windows whose pages may invoke it and
// its body:
//
//   table.add_sync("get_user_metadata", {"main"},
//                  [](shell::App app, std::uint64_t user_id) -> Reply { ... },
//                  app_handle(), arg<std::uint64_t>("userId"));
//
// Parameters are taken one by one in that order; the first one that cannot
// be taken answers the invocation with its error and the body does not run:
//   missing key    "invalid args `{key}` for command `{cmd}`: command {cmd} missing required key {key}"
//   wrong value    "invalid args `{key}` for command `{cmd}`: {the reader's message}"
//   no service     "state not managed for field `{field}` on command `{cmd}`. You must call `.manage()` before using this command"
// An optional argument is absent when its key is missing or its value is
// null. Members no parameter reads are ignored.
//
// Sync bodies run inside the invocation and never suspend; async bodies
// are awaited (every invocation already runs as a task of its own, so
// replies of async commands may come back in any order). A body's success
// value is the reply (null for none); its failure is a JSON value: a text
// is the error text, any other value (a failure record) is sent as it is.
//
// Pages may invoke a command only from the windows it names ("main" when
// none are named); from any other window the answer is "Command {} not
// allowed by ACL". Invocations from native code (no window) always pass.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "apis/json_reader.hpp"
#include "runtime/task.hpp"
#include "shell/app.hpp"
#include "shell/command.hpp"
#include "utils/ids.hpp"

namespace palvren::commands {

// A body's answer: the reply value, or the failure value. Both reach the
// page as they were built, members in their order.
using Reply = tl::expected<shell::Json, shell::Json>;
inline Reply ok(shell::Json value = nullptr) { return Reply(std::move(value)); }
inline Reply fail(std::string text) { return tl::unexpected(shell::Json(std::move(text))); }
inline Reply fail_with(shell::Json value) { return tl::unexpected(std::move(value)); }

enum class Mode { Sync, Async };

// ---- error texts ------------------------------------------------------------------
std::string invalid_args(std::string_view key, std::string_view command, std::string_view inner);
std::string missing_key(std::string_view command, std::string_view key);
std::string bytes_payload(std::string_view command, std::string_view key);
std::string state_not_managed(std::string_view field, std::string_view command);
std::string not_found(std::string_view command);

// ---- argument kinds -------------------------------------------------------------
// A UUID given as text.
struct Uuid {
  util::UuidBytes bytes{};
  std::string text() const { return util::uuid_to_string(bytes); }
  bool operator==(const Uuid&) const = default;
};
// A title a page gives a recording, at most kMaxTitleBytes bytes of text:
// it is stored with the recording and its upload, whose files have a cap.
inline constexpr std::size_t kMaxTitleBytes = 1024;
struct Title {
  std::string text;
  bool operator==(const Title&) const = default;
};
// An absolute URL given as text (scheme and, for hierarchical schemes, a
// host).
struct Url {
  std::string text;
  bool operator==(const Url&) const = default;
};

// An enumeration read by its listed names: specialise EnumNames<E> with
//   static constexpr std::string_view type_name = "PermissionPane";
//   static constexpr std::array<std::string_view, N> names = {...};  // index order
template <class E>
struct EnumNames;

template <class T, class = void>
struct has_enum_names : std::false_type {};
template <class T>
struct has_enum_names<T, std::void_t<decltype(EnumNames<T>::names)>> : std::true_type {};

// A record: T::read(const apis::Json&, const apis::ReadContext&) -> apis::ReadResult<T>.
template <class T, class = void>
struct has_record_reader : std::false_type {};
template <class T>
struct has_record_reader<
    T, std::void_t<decltype(T::read(std::declval<const apis::Json&>(), std::declval<const apis::ReadContext&>()))>>
    : std::true_type {};

using apis::read_u32;
apis::ReadResult<Uuid> read_uuid(const apis::Json& value, const apis::ReadContext& ctx);
apis::ReadResult<Url> read_url(const apis::Json& value, const apis::ReadContext& ctx);
apis::ReadResult<Title> read_title(const apis::Json& value, const apis::ReadContext& ctx);

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {
  using element = T;
};

// The reader of one argument kind.
template <class T>
apis::ReadResult<T> read_value(const apis::Json& value, const apis::ReadContext& ctx) {
  if constexpr (std::is_same_v<T, std::string>) {
    return apis::read_string(value, ctx);
  } else if constexpr (std::is_same_v<T, bool>) {
    return apis::read_bool(value, ctx);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return read_u32(value, ctx);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return apis::read_u64(value, ctx);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    return read_uuid(value, ctx);
  } else if constexpr (std::is_same_v<T, Url>) {
    return read_url(value, ctx);
  } else if constexpr (std::is_same_v<T, Title>) {
    return read_title(value, ctx);
  } else if constexpr (std::is_same_v<T, apis::Json>) {
    return apis::read_any(value, ctx);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return nlohmann::json(value);
  } else if constexpr (is_vector<T>::value) {
    using E = typename is_vector<T>::element;
    return apis::read_list<E>(value, ctx, [](const apis::Json& v, const apis::ReadContext& c) {
      return read_value<E>(v, c);
    });
  } else if constexpr (has_enum_names<T>::value) {
    const auto& names = EnumNames<T>::names;
    const std::vector<std::string_view> texts(names.begin(), names.end());
    auto index = apis::read_enum_index(value, ctx, EnumNames<T>::type_name, texts);
    if (!index) return tl::unexpected(std::move(index.error()));
    return static_cast<T>(*index);
  } else if constexpr (has_record_reader<T>::value) {
    return T::read(value, ctx);
  } else {
    static_assert(sizeof(T) == 0, "no reader for this argument kind");
  }
}

// ---- parameters -----------------------------------------------------------------
// What a parameter reads from.
struct CallContext {
  const shell::App& app;
  const shell::InvokeRequest& request;
  std::string_view command;
  // The arguments in the reader's form (null when they are not an object).
  const apis::Json& args;
};

namespace detail {
// The member `key`: nullptr when missing; sets `bytes` for a byte payload.
const apis::Json* find_arg(const CallContext& call, std::string_view key, bool& bytes);
}  // namespace detail

template <class T>
struct Arg {
  std::string_view key;
  using value_type = T;
  tl::expected<T, std::string> take(const CallContext& call) const {
    bool bytes = false;
    const apis::Json* value = detail::find_arg(call, key, bytes);
    if (bytes) return tl::unexpected(invalid_args(key, call.command, bytes_payload(call.command, key)));
    if (value == nullptr) return tl::unexpected(invalid_args(key, call.command, missing_key(call.command, key)));
    auto read = read_value<T>(*value, apis::ReadContext());
    if (!read) return tl::unexpected(invalid_args(key, call.command, read.error()));
    return std::move(*read);
  }
};

template <class T>
struct OptionalArg {
  std::string_view key;
  using value_type = std::optional<T>;
  tl::expected<std::optional<T>, std::string> take(const CallContext& call) const {
    bool bytes = false;
    const apis::Json* value = detail::find_arg(call, key, bytes);
    if (bytes) return tl::unexpected(invalid_args(key, call.command, bytes_payload(call.command, key)));
    if (value == nullptr || value->is_null()) return std::optional<T>{};
    auto read = read_value<T>(*value, apis::ReadContext());
    if (!read) return tl::unexpected(invalid_args(key, call.command, read.error()));
    return std::optional<T>(std::move(*read));
  }
};

template <class T>
struct Service {
  std::string_view field;
  using value_type = std::shared_ptr<T>;
  tl::expected<std::shared_ptr<T>, std::string> take(const CallContext& call) const {
    auto service = call.app.template try_state<T>();
    if (!service) return tl::unexpected(state_not_managed(field, call.command));
    return service;
  }
};

struct AppHandle {
  using value_type = shell::App;
  tl::expected<shell::App, std::string> take(const CallContext& call) const { return call.app; }
};

template <class T>
Arg<T> arg(std::string_view key) {
  return Arg<T>{key};
}
template <class T>
OptionalArg<T> optional_arg(std::string_view key) {
  return OptionalArg<T>{key};
}
template <class T>
Service<T> service(std::string_view field) {
  return Service<T>{field};
}
inline AppHandle app_handle() { return {}; }

// ---- the table ---------------------------------------------------------------
// Runs one invocation: takes the parameters and runs the body; the reply,
// or the failure.
using Runner = std::function<rt::Task<shell::CommandResult>(shell::App app, shell::InvokeRequest request)>;

struct Command {
  std::string name;
  Mode mode = Mode::Sync;
  std::vector<std::string> windows;
  Runner run;
};

namespace detail {

// Takes parameter I and the ones after it, in order; the first failure
// stops the rest.
template <std::size_t I, class Params, class Taken>
bool take_from(const CallContext& call, const Params& params, Taken& taken, std::string& error) {
  if constexpr (I == std::tuple_size_v<Params>) {
    return true;
  } else {
    auto value = std::get<I>(params).take(call);
    if (!value) {
      error = std::move(value.error());
      return false;
    }
    std::get<I>(taken).emplace(std::move(*value));
    return take_from<I + 1>(call, params, taken, error);
  }
}

template <class... Params, std::size_t... I>
tl::expected<std::tuple<typename Params::value_type...>, std::string> take_all(const CallContext& call,
                                                                              const std::tuple<Params...>& params,
                                                                              std::index_sequence<I...>) {
  std::tuple<std::optional<typename Params::value_type>...> taken;
  std::string error;
  if (!take_from<0>(call, params, taken, error)) return tl::unexpected(std::move(error));
  return std::tuple<typename Params::value_type...>(std::move(*std::get<I>(taken))...);
}

apis::Json args_for_reading(const shell::InvokeRequest& request);

inline shell::CommandResult to_result(Reply reply) {
  if (reply) return std::move(*reply);
  return tl::unexpected(shell::CommandError::record(std::move(reply.error())));
}

}  // namespace detail

class CommandTable {
 public:
  // Adds a command; false (and nothing added) when the name is taken.
  bool add(Command command);

  template <class Body, class... Params>
  bool add_sync(std::string name, std::vector<std::string> windows, Body body, Params... params) {
    return add(Command{name, Mode::Sync, std::move(windows),
                       make_runner<false>(name, std::move(body), std::make_tuple(std::move(params)...))});
  }
  template <class Body, class... Params>
  bool add_async(std::string name, std::vector<std::string> windows, Body body, Params... params) {
    return add(Command{name, Mode::Async, std::move(windows),
                       make_runner<true>(name, std::move(body), std::make_tuple(std::move(params)...))});
  }

  const Command* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }
  std::vector<std::string> names() const;

 private:
  template <bool Async, class Body, class... Params>
  static rt::Task<shell::CommandResult> run_command(std::string name, std::shared_ptr<Body> body,
                                                    std::shared_ptr<std::tuple<Params...>> params, shell::App app,
                                                    shell::InvokeRequest request) {
    const apis::Json args = detail::args_for_reading(request);
    const CallContext call{app, request, name, args};
    auto taken = detail::take_all(call, *params, std::index_sequence_for<Params...>{});
    if (!taken) co_return tl::unexpected(std::move(taken.error()));
    if constexpr (Async) {
      auto pending = std::apply(*body, std::move(*taken));
      Reply reply = co_await std::move(pending);
      co_return detail::to_result(std::move(reply));
    } else {
      co_return detail::to_result(std::apply(*body, std::move(*taken)));
    }
  }

  template <bool Async, class Body, class... Params>
  static Runner make_runner(std::string name, Body body, std::tuple<Params...> params) {
    auto shared_body = std::make_shared<Body>(std::move(body));
    auto shared_params = std::make_shared<std::tuple<Params...>>(std::move(params));
    return [name = std::move(name), shared_body, shared_params](shell::App app, shell::InvokeRequest request) {
      return run_command<Async>(name, shared_body, shared_params, std::move(app), std::move(request));
    };
  }

  std::vector<Command> commands_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Names the handler looks up: 6 to 39 bytes; anything else is not a
// command without a comparison.
inline constexpr std::size_t kMinNameLength = 6;
inline constexpr std::size_t kMaxNameLength = 39;

// The shell's command handler over `table`: known names run as above;
// any other name gets "Command {} not found".
shell::CommandHandler make_command_handler(std::shared_ptr<const CommandTable> table);

}  // namespace palvren::commands
