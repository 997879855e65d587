/*
 * Forms the error texts, reads the UUID, URL and title arguments, and keeps the table in which an
 * invocation finds its command. CommandTable::add settles a command's windows and records its
 * position; find and names read the same two members. The handler checks the length of the
 * requested name, looks it up, checks the calling window and only then passes the app and the
 * request to the command's runner. Registration has to be finished before the handler serves,
 * because find returns pointers into a vector that add may reallocate.
 */
#include "commands/frame.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "commands/windows.hpp"
#include "definition/authority.hpp"
#include "definition/page_calls.hpp"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair where one coroutine's call of another is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace palvren::commands {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view inner) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

// Takes the command first and the key second, the reverse of invalid_args; all are string views,
// so a swapped call still compiles.
std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string state_not_managed(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
      command);
}

std::string not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

apis::ReadResult<Uuid> read_uuid(const apis::Json& value, const apis::ReadContext& ctx) {
  // The type is checked first because get_ref throws when the value is not a string.
  if (!value.is_string()) return tl::unexpected(apis::invalid_type(value, "UUID parsable string", ctx));
  auto parsed = util::parse_uuid(value.get_ref<const std::string&>());
  if (!parsed) return tl::unexpected(apis::invalid_value(value, "UUID parsable string", ctx));
  return Uuid{*parsed};
}

apis::ReadResult<Url> read_url(const apis::Json& value, const apis::ReadContext& ctx) {
  if (!value.is_string()) return tl::unexpected(apis::invalid_type(value, "a string representing an URL", ctx));
  const std::string& text = value.get_ref<const std::string&>();
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return tl::unexpected(apis::invalid_value(value, "a string representing an URL", ctx));
  return Url{text};
}

apis::ReadResult<Title> read_title(const apis::Json& value, const apis::ReadContext& ctx) {
  static const std::string expected = fmt::format("a title of at most {} bytes", kMaxTitleBytes);
  if (!value.is_string()) return tl::unexpected(apis::invalid_type(value, "a string", ctx));
  const std::string& text = value.get_ref<const std::string&>();
  // Counts bytes, not characters: 1024 pass and 1025 fail, so 513 letters of two UTF-8 bytes each
  // (1026) are refused.
  if (text.size() > kMaxTitleBytes) {
    // The text itself stays out of the error.
    return tl::unexpected(fmt::format("invalid value: a text of {} bytes, expected {}{}", text.size(), expected, ctx.location()));
  }
  return Title{text};
}

namespace detail {

// A null result alone does not tell a byte payload from a missing key, so callers test `bytes`
// first. The pointer leads into call.args and lasts no longer than it.
const apis::Json* find_arg(const CallContext& call, std::string_view key, bool& bytes) {
  bytes = call.request.args.is_binary();
  if (bytes || !call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

// Arguments that are a list, a text or a number become null here, so find_arg reports each key as
// missing.
apis::Json args_for_reading(const shell::InvokeRequest& request) {
  if (!request.args.is_object()) return apis::Json();
  return request.args;
}

}  // namespace detail

bool CommandTable::add(Command command) {
  if (index_.count(command.name) > 0) return false;
  if (command.windows.empty()) command.windows = {kMainWindow};
  // Runs after the default above, so an empty list from page_windows stays empty and then admits
  // no page window.
  if (command.windows == kCallingPages) command.windows = definition::page_windows(command.name);
  // The size before the push is the position the command will take: the third one gets 2. The name
  // is copied here because the next line moves the command away.
  index_.emplace(command.name, commands_.size());
  commands_.push_back(std::move(command));
  return true;
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &commands_[it->second];
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const Command& c : commands_) out.push_back(c.name);
  return out;
}

namespace {

// Takes the text by value so that the coroutine's frame owns it however late the task runs.
rt::Task<shell::CommandResult> answer(std::string text) { co_return tl::unexpected(std::move(text)); }

}  // namespace

shell::CommandHandler make_command_handler(std::shared_ptr<const CommandTable> table) {
  return [table](shell::App app, shell::InvokeRequest request) -> rt::Task<shell::CommandResult> {
    const std::size_t length = request.command.size();
    const Command* command = nullptr;
    // Both limits are inclusive. A command registered under a name of 40 bytes would sit in the
    // table and still be answered as not found, so a longer name needs a higher limit.
    if (length >= kMinNameLength && length <= kMaxNameLength) command = table->find(request.command);
    if (command == nullptr) return answer(not_found(request.command));
    // A page may invoke the command only from the windows it names.
    if (!request.window_label.empty() &&
        std::find(command->windows.begin(), command->windows.end(), request.window_label) == command->windows.end()) {
      return answer(definition::not_allowed_by_acl(request.command));
    }
    return command->run(std::move(app), std::move(request));
  };
}

}  // namespace palvren::commands
