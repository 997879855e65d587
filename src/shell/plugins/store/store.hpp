#pragma once
// Key-value stores: one JSON object per file in the application data folder.
//
// A StoreCollection (registered in the app state by the store plugin) hands
// out one shared Store per file name. A Store keeps the file's object in
// memory; changes touch the disk only on save(). Saves are atomic (temporary
// file in the same folder, fsync, rename, fsync of the folder), so a crash
// leaves either the old or the new file, never a part of one. Keys keep their
// insertion order, in memory and in the file, so a saved file is
// deterministic.
//
// Files that cannot be used are never lost and never crash the caller:
// - a missing file opens as an empty store (the file appears on first save);
// - a file that is not JSON, is JSON but not an object, or is larger than
//   kMaxStoreFileBytes (such a file would slow every start), is moved aside as
//   "<name>.corrupt-<unix ms>", logged at error level and handed to the error
//   reporter; the store opens empty;
// - a file that cannot be read (permissions, I/O error) fails the open with
//   an error text, and nothing is moved or written.
//
// Store names are plain file names ("app_settings.json", "uploads.dat"):
// empty names, "." and "..", and names with a path separator or a NUL are
// refused, so no name reaches outside the data folder.
//
// Every operation is thread-safe.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace palvren::shell::plugins::store {

// The largest store file that is read; these stores hold settings and small
// records, far below it.
inline constexpr std::uint64_t kMaxStoreFileBytes = 8ull * 1024 * 1024;

// Values keep the key order of objects. nlohmann::json converts to and from
// it implicitly (objects then come back sorted by key).
using Value = nlohmann::ordered_json;

// Keys a file gives more than once in one object, per object (the JSON
// pointer of the object, "" for the top level), in the order they come.
using DuplicateKeys = std::map<std::string, std::vector<std::string>>;

// Receives a message and a JSON context object for every quarantined file.
using ErrorReporter = std::function<void(std::string message, nlohmann::json context)>;

namespace detail {
struct ReporterSlot;
}

struct StoreOptions {
  // Entries a new store starts with; the file's entries override them, and
  // reset() returns to them. Used only by the open that creates the store.
  Value defaults = Value::object();
  // When the file is corrupt: true moves it aside and opens the store empty
  // (see above); false fails the open and leaves the file as it is, for
  // callers that must never move a file (a page names any file it likes).
  bool set_aside_corrupt = true;
};

class Store {
 public:
  Store(std::string name, std::filesystem::path file, Value defaults, Value content,
        std::shared_ptr<detail::ReporterSlot> reporter, DuplicateKeys duplicates = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& name() const { return name_; }
  const std::filesystem::path& path() const { return file_; }

  // A copy of the value under `key`.
  std::optional<Value> get(std::string_view key) const;
  // A copy of `member` of the object under `key`: nothing when `key` is
  // missing or holds no object, or the object has no such member.
  std::optional<Value> get_member(std::string_view key, std::string_view member) const;
  // Stores `value` under `key` (an existing key keeps its place).
  void set(std::string key, Value value);
  // Removes `key`; false when it was not there.
  bool remove(std::string_view key);
  bool has(std::string_view key) const;
  std::vector<std::string> keys() const;
  std::vector<Value> values() const;
  std::vector<std::pair<std::string, Value>> entries() const;
  std::size_t length() const;
  // The whole object.
  Value snapshot() const;
  // Removes every entry.
  void clear();
  // Back to the defaults (empty when the store has none).
  void reset();

  // Writes the whole object to the file atomically; creates the data folder
  // when it is missing. When the write fails the in-memory content stays as
  // it is. A content larger than kMaxStoreFileBytes is never written: the
  // save fails and the store goes back to what its file holds, so one
  // oversized change cannot cost the file.
  tl::expected<void, std::string> save() const;
  // Reads the file again and replaces the in-memory content with it (over
  // the defaults). When the file is missing, unreadable or corrupt, the
  // in-memory content is kept and an error is returned; a corrupt file is
  // also quarantined and reported as on open, so the next save writes the
  // kept content back in its place.
  tl::expected<void, std::string> reload();
  // The keys that the file, as last read (by the open, reload() or a
  // refused save) or written, gives twice in one object; the content keeps
  // only the last of each, so readers that refuse such records ask here.
  // Empty when that read found no usable file or failed: on a failed
  // reload the kept content is no longer the file's.
  DuplicateKeys duplicate_keys() const;
  // Copies the file, as it is on disk, to "<name>.corrupt-<unix ms>" beside
  // it (a name no earlier copy holds), for content that is well-formed JSON
  // but not what its reader expects; the store itself is left as it is. The
  // copy's path.
  tl::expected<std::filesystem::path, std::string> keep_corrupt_copy() const;

 private:
  const std::string name_;
  const std::filesystem::path file_;
  const Value defaults_;
  std::shared_ptr<detail::ReporterSlot> reporter_;
  mutable std::mutex mutex_;       // guards content_
  mutable std::mutex file_mutex_;  // orders saves and reloads of the file
  // Changed by save() only to undo a change the file cannot take.
  mutable Value content_;
  mutable DuplicateKeys duplicates_;  // guarded by mutex_

  // With file_mutex_ held: the content back to the file's (over the
  // defaults); left as it is when the file cannot be read or is corrupt.
  void restore_from_file() const;
};

class StoreCollection {
 public:
  // `data_dir` is where the files live; an error (the shell could not tell
  // the folder) makes every open fail with that text.
  explicit StoreCollection(tl::expected<std::filesystem::path, std::string> data_dir);

  // The one shared store of `name`, loading the file on first open.
  tl::expected<std::shared_ptr<Store>, std::string> open(std::string_view name, StoreOptions options = {});
  // The store of `name` when it is open, else nullptr.
  std::shared_ptr<Store> find(std::string_view name) const;

  // Settable at any time, from any thread; an empty function removes it.
  void set_error_reporter(ErrorReporter reporter);

  const tl::expected<std::filesystem::path, std::string>& data_dir() const { return data_dir_; }

 private:
  tl::expected<std::filesystem::path, std::string> data_dir_;
  std::shared_ptr<detail::ReporterSlot> reporter_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Store>> stores_;
};

// Empty when `name` is a plain file name, else why it is refused.
tl::expected<void, std::string> validate_store_name(std::string_view name);

}  // namespace palvren::shell::plugins::store
