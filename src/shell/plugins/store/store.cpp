/*
 * Loads JSON object files into in-memory stores and writes them back whole. A name is checked, its
 * file is read under a size limit and parsed, and the resulting object is laid over the defaults;
 * from then on reads and changes touch memory alone until a save or reload. Within a store the
 * file lock is taken first and held across disk work, while the content lock is taken inside it
 * just for memory access, so readers do not wait for the disk. A corrupt file is moved aside
 * during the read, and the notice about it travels out as a value, to be reported once the locks
 * are released.
 */
#include "shell/plugins/store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <system_error>

#include "apis/json_reader.hpp"
#include "logging/log.hpp"

namespace palvren::shell::plugins::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "shell::store";

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Carries the notice of a corrupt file from the read, made under locks, to ReporterSlot::report.
// `message` is the short text for the reporter; `problem` is the size or parse detail, which the
// log line adds in brackets and `context` repeats under "error".
struct Quarantine {
  std::string message;
  std::string problem;
  nlohmann::json context;
};

// At most one of `missing` and `quarantine` is set. In both cases `object` stays an empty object,
// so open() can merge it with the defaults without a special case.
struct FileRead {
  bool missing = false;
  Value object = Value::object();
  DuplicateKeys duplicates;
  std::optional<Quarantine> quarantine;  // the file was corrupt and moved aside
};

// The keys `text` gives twice in one object: a parsed value has lost them.
// None for a text the strict reader refuses.
DuplicateKeys duplicate_keys_of(std::string_view text) {
  auto doc = apis::parse_json_document(text);
  return doc ? std::move(doc->duplicates) : DuplicateKeys{};
}

// Owns one descriptor and closes it at scope exit. A negative value means none, so the result of a
// failed open can be wrapped directly and tested through get().
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind so the destructor does not close the descriptor a second time; used where
  // close() must come before an unlink or its result must be checked.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// What a store file holds: nothing (no file), its bytes, or only its size
// when it is larger than a store may be.
struct FileBytes {
  // An empty file gives an empty string here, not nullopt: it fails to parse and counts as
  // corrupt, whereas a missing file is a normal first start.
  std::optional<std::string> content;
  std::optional<std::uint64_t> oversized;
};

tl::expected<FileBytes, std::string> read_whole_file(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return FileBytes{};
    return tl::make_unexpected("failed to read store " + file.string() + ": " + errno_text(errno));
  }
  struct stat st {};
  // Checking the size first avoids loading a huge file. A failed fstat is not fatal, because the
  // loop below applies the same limit. The limit is inclusive: 8388608 bytes are accepted, 8388609
  // are not.
  if (::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMaxStoreFileBytes) {
    return FileBytes{std::nullopt, static_cast<std::uint64_t>(st.st_size)};
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected("failed to read store " + file.string() + ": " + errno_text(errno));
    }
    // The limit is checked after the append, so the buffer can pass it by at most one chunk of
    // 65536 bytes. The size then returned is what was read so far, not the file's final size.
    content.append(buffer, static_cast<std::size_t>(n));
    // A file that grows while it is read is held to the same limit.
    if (content.size() > kMaxStoreFileBytes) return FileBytes{std::nullopt, content.size()};
  }
  return FileBytes{std::move(content), std::nullopt};
}

// Places `file` under a ".corrupt-" name beside it that no earlier copy
// holds, with `place` (which fails with EEXIST when the name is taken).
tl::expected<fs::path, std::string> to_corrupt_name(const fs::path& file,
                                                    const std::function<int(const fs::path&)>& place) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // For "a.json" at 1700000000000 ms the first name tried is "a.json.corrupt-1700000000000", then
  // the same with "-1", "-2" and so on up to "-999".
  const std::string base = file.filename().string() + ".corrupt-" + std::to_string(ms);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    fs::path target = file.parent_path() / (attempt == 0 ? base : base + "-" + std::to_string(attempt));
    if (place(target) == 0) return target;
    // Reads the errno left by `place`, so a callback must return with the errno of its own
    // failure. Any value but EEXIST ends the search, since another name would not help.
    if (errno != EEXIST) return tl::make_unexpected(errno_text(errno));
  }
  return tl::make_unexpected(std::string("no free name to move it to"));
}

// Moves a corrupt file aside under a name no earlier quarantine holds.
tl::expected<fs::path, std::string> move_aside(const fs::path& file) {
  // link() never replaces an existing file, unlike rename().
  auto target = to_corrupt_name(file, [&](const fs::path& t) { return ::link(file.c_str(), t.c_str()); });
  // Both names now refer to the same file, and removing the old one completes the move. If that
  // fails the new name is dropped again, so the file stays under its old name alone.
  if (target && ::unlink(file.c_str()) != 0) {
    int error = errno;
    ::unlink(target->c_str());
    return tl::make_unexpected(errno_text(error));
  }
  return target;
}

// Copies `file` beside it under a name no earlier quarantine holds.
tl::expected<fs::path, std::string> copy_aside(const fs::path& file) {
  // The bytes are read before any name is tried, so an unreadable, missing or oversized file
  // leaves no partial copy behind.
  auto bytes = read_whole_file(file);
  if (!bytes) return tl::make_unexpected(bytes.error());
  if (!bytes->content) return tl::make_unexpected(std::string(bytes->oversized ? "the file is too large" : "no file"));
  auto target = to_corrupt_name(file, [&](const fs::path& t) {
    // O_EXCL makes the open fail with EEXIST when the name is taken, which is the signal
    // to_corrupt_name needs to try the next one.
    Fd fd(::open(t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return -1;
    const std::string& text = *bytes->content;
    for (std::size_t written = 0; written < text.size();) {
      const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int error = errno;
        ::unlink(t.c_str());
        // EEXIST from a write must not reach to_corrupt_name, which would take it for a used name
        // and try again.
        errno = error == EEXIST ? EIO : error;
        return -1;
      }
      written += static_cast<std::size_t>(n);
    }
    return 0;
  });
  return target;
}

// Sorts a file into one of four results: missing, a usable object, a quarantined file with an
// empty object, or an error. The error covers a failed read, a corrupt file that may not be moved,
// and a move that failed. Nothing is logged here because the callers hold locks; they pass the
// quarantine on themselves.
tl::expected<FileRead, std::string> read_store_file(const std::string& name, const fs::path& file,
                                                    bool set_aside_corrupt = true) {
  auto bytes = read_whole_file(file);
  if (!bytes) return tl::make_unexpected(bytes.error());
  FileRead result;
  if (!bytes->content && !bytes->oversized) {
    result.missing = true;
    return result;
  }
  std::string problem;
  std::uint64_t size = 0;
  if (bytes->oversized) {
    size = *bytes->oversized;
    problem = "the file holds " + std::to_string(size) + " bytes, more than the " +
              std::to_string(kMaxStoreFileBytes) + " a store may hold";
  } else {
    size = bytes->content->size();
    try {
      Value parsed = Value::parse(*bytes->content);
      // Valid JSON is not enough: a file with [1,2] gives "the file holds a JSON array, not an
      // object" and is handled like broken text.
      if (parsed.is_object()) {
        result.object = std::move(parsed);
        // Taken from the text, not from the parsed value: {"a":1,"a":2} parses to a = 2, and only
        // the text still shows that "a" came twice.
        result.duplicates = duplicate_keys_of(*bytes->content);
        return result;
      }
      problem = std::string("the file holds a JSON ") + parsed.type_name() + ", not an object";
    } catch (const nlohmann::json::exception& e) {
      problem = e.what();
    }
  }

  if (!set_aside_corrupt) {
    return tl::make_unexpected("store " + file.string() + " cannot be read as a store (" + problem +
                               "); it is left as it is");
  }
  auto moved = move_aside(file);
  if (!moved) {
    return tl::make_unexpected("store " + file.string() + " is corrupt (" + problem +
                               ") and could not be moved aside: " + moved.error());
  }
  std::string message = "[store] " + file.string() + " is corrupt; moved it to " + moved->filename().string() +
                        " and started empty";
  result.quarantine = Quarantine{
      std::move(message),
      problem,
      nlohmann::json{{"store", name},
                     {"path", file.string()},
                     {"moved_to", moved->string()},
                     {"size", size},
                     {"error", problem}},
  };
  return result;
}

// Lays the file's entries over the defaults, at the top level only. Defaults
// {"theme":"dark","zoom":1} and a file {"zoom":2,"tab":3} give {"theme":"dark","zoom":2,"tab":3}:
// default keys come first, and new ones follow in file order. A nested object in the file replaces
// the default one whole.
Value merged(const Value& defaults, Value file) {
  if (defaults.empty()) return file;
  Value content = defaults;
  for (auto& [key, value] : file.items()) content[key] = std::move(value);
  return content;
}

// Fills a temporary file, syncs it, then renames it over the target. Each failure up to and
// including the rename leaves the old file untouched and removes the temporary one if it was
// created.
tl::expected<void, std::string> write_atomically(const fs::path& file, const std::string& text) {
  static std::atomic<unsigned long> counter{0};
  const fs::path dir = file.parent_path();
  auto fail = [&](const std::string& what) -> tl::expected<void, std::string> {
    return tl::make_unexpected("failed to save store " + file.string() + ": " + what);
  };

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());

  // The process id and the counter keep concurrent writers apart, as in ".a.json.tmp-4242-0". The
  // file sits in the target's own folder because rename() cannot cross file systems.
  const fs::path temp = dir / ("." + file.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                               std::to_string(counter.fetch_add(1)));
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(errno_text(errno));
  // Takes the error by value, since close() and unlink() may overwrite errno before the text is
  // built.
  auto abandon = [&](int error) {
    ::close(fd.release());
    ::unlink(temp.c_str());
    return fail(errno_text(error));
  };

  std::size_t written = 0;
  // write() may take fewer bytes than asked, so each pass goes on from `written`.
  while (written < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // empty or partial file.
  if (::fsync(fd.get()) != 0) return abandon(errno);
  // close() can report a late write error, so it is checked before the old file is replaced. The
  // descriptor is released first and so is not closed again, even on failure.
  if (::close(fd.release()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return fail(errno_text(error));
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return fail(errno_text(error));
  }
  // The rename is durable only once the folder is synced.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The result is ignored: the new file is already in place, so the save counts as done even if
  // the folder cannot be synced.
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

}  // namespace

namespace detail {

// Shared by the collection and its stores through one pointer, so a reporter set later also
// reaches stores that are already open, and a store may outlive its collection.
struct ReporterSlot {
  std::mutex mutex;
  ErrorReporter reporter;

  void report(std::optional<Quarantine> quarantine) {
    if (!quarantine) return;
    // Called with no lock of the store held: the log outputs and the
    // reporter may reach back into stores.
    log::error(kTarget, "{} ({})", quarantine->message, quarantine->problem);
    // The reporter is copied under the mutex and called outside it, so it may itself call
    // set_error_reporter() without deadlock, and replacing it meanwhile does not destroy the
    // function being run.
    ErrorReporter copy;
    {
      std::lock_guard lock(mutex);
      copy = reporter;
    }
    if (copy) copy(std::move(quarantine->message), std::move(quarantine->context));
  }
};

}  // namespace detail

tl::expected<void, std::string> validate_store_name(std::string_view name) {
  auto refuse = [&](const char* why) -> tl::expected<void, std::string> {
    return tl::make_unexpected("invalid store name \"" + std::string(name) + "\": " + why);
  };
  if (name.empty()) return refuse("empty");
  if (name == "." || name == "..") return refuse("not a file name");
  // The length 3 is given explicitly so that the NUL belongs to the set; without it the view would
  // end just before it.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return refuse("must be a plain file name");
  }
  return {};
}

// ---- Store ------------------------------------------------------------------

Store::Store(std::string name, fs::path file, Value defaults, Value content,
             std::shared_ptr<detail::ReporterSlot> reporter, DuplicateKeys duplicates)
    : name_(std::move(name)),
      file_(std::move(file)),
      defaults_(std::move(defaults)),
      reporter_(std::move(reporter)),
      content_(std::move(content)),
      duplicates_(std::move(duplicates)) {}

DuplicateKeys Store::duplicate_keys() const {
  std::lock_guard lock(mutex_);
  return duplicates_;
}

std::optional<Value> Store::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = content_.find(std::string(key));
  if (it == content_.end()) return std::nullopt;
  // The copy is made while the lock is held; a reference could dangle as soon as another thread
  // changed the content.
  return *it;
}

std::optional<Value> Store::get_member(std::string_view key, std::string_view member) const {
  std::lock_guard lock(mutex_);
  auto it = content_.find(std::string(key));
  if (it == content_.end() || !it->is_object()) return std::nullopt;
  auto found = it->find(std::string(member));
  if (found == it->end()) return std::nullopt;
  return *found;
}

void Store::set(std::string key, Value value) {
  std::lock_guard lock(mutex_);
  // Relies on `content_` being an object, which open(), reload(), clear() and the restore after a
  // refused save all keep true; a string key on an array would throw. A new key goes to the end.
  content_[std::move(key)] = std::move(value);
}

bool Store::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  return content_.erase(std::string(key)) > 0;
}

bool Store::has(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return content_.contains(std::string(key));
}

std::vector<std::string> Store::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(content_.size());
  for (const auto& item : content_.items()) out.push_back(item.key());
  return out;
}

std::vector<Value> Store::values() const {
  std::lock_guard lock(mutex_);
  std::vector<Value> out;
  out.reserve(content_.size());
  for (const auto& item : content_.items()) out.push_back(item.value());
  return out;
}

// Takes keys and values under one lock. Separate calls to keys() and values() may not match when
// another thread changes the store between them.
std::vector<std::pair<std::string, Value>> Store::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, Value>> out;
  out.reserve(content_.size());
  for (const auto& item : content_.items()) out.emplace_back(item.key(), item.value());
  return out;
}

std::size_t Store::length() const {
  std::lock_guard lock(mutex_);
  return content_.size();
}

Value Store::snapshot() const {
  std::lock_guard lock(mutex_);
  return content_;
}

void Store::clear() {
  std::lock_guard lock(mutex_);
  // The defaults disappear as well, until reset() or a successful reload() brings them back. The
  // value is an empty object rather than null, so it still saves as "{}".
  content_ = Value::object();
}

void Store::reset() {
  std::lock_guard lock(mutex_);
  content_ = defaults_;
}

tl::expected<void, std::string> Store::save() const {
  // Held from taking the text to the end of the write, so of two concurrent saves the later text
  // is also written last. Changes made during the write wait for the next save.
  std::lock_guard file_lock(file_mutex_);
  std::string text;
  {
    std::lock_guard lock(mutex_);
    // Text that is not valid UTF-8 is written with replacement characters
    // rather than failing every later save of the file.
    text = content_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  text.push_back('\n');
  // The count includes the final newline, so what is compared is exactly the size the next read
  // will see.
  if (text.size() > kMaxStoreFileBytes) {
    // Written, the file would be set aside at the next open with everything
    // in it: the change is refused and the store goes back to its file.
    restore_from_file();
    return tl::make_unexpected("failed to save store " + file_.string() + ": it would hold " +
                               std::to_string(text.size()) + " bytes, more than the " +
                               std::to_string(kMaxStoreFileBytes) + " a store may hold; the store keeps what it held");
  }
  auto written = write_atomically(file_, text);
  // Cleared on success only: after a failed write the old file still stands, with its duplicates.
  if (written) {
    std::lock_guard lock(mutex_);
    duplicates_.clear();  // a written object has each key once
  }
  return written;
}

// Builds the result in locals and assigns it at the end, so each early return leaves the content
// unchanged. On success all unsaved changes are dropped, not just the one that made the text too
// large.
void Store::restore_from_file() const {
  auto bytes = read_whole_file(file_);
  if (!bytes || bytes->oversized) return;
  // With no file yet, this is the whole result: the store goes back to its defaults.
  Value content = defaults_;
  DuplicateKeys duplicates;
  if (bytes->content) {
    // Without exceptions, broken text gives a discarded value, which is not an object, so the one
    // test below covers both bad syntax and a wrong top-level type.
    Value parsed = Value::parse(*bytes->content, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return;  // left for the next open to set aside
    content = merged(defaults_, std::move(parsed));
    duplicates = duplicate_keys_of(*bytes->content);
  }
  std::lock_guard lock(mutex_);
  content_ = std::move(content);
  duplicates_ = std::move(duplicates);
}

tl::expected<void, std::string> Store::reload() {
  tl::expected<FileRead, std::string> read;
  {
    std::lock_guard file_lock(file_mutex_);
    read = read_store_file(name_, file_);
    if (read && !read->missing && !read->quarantine) {
      // The merge is finished before the content lock is taken, so other threads see either the
      // old content or the complete new one.
      Value content = merged(defaults_, std::move(read->object));
      std::lock_guard lock(mutex_);
      content_ = std::move(content);
      duplicates_ = std::move(read->duplicates);
      return {};
    }
    std::lock_guard lock(mutex_);
    duplicates_.clear();
  }
  if (!read) return tl::make_unexpected(read.error());
  if (read->missing) return tl::make_unexpected("store file " + file_.string() + " does not exist");
  // Both locks were released at the end of the block above, so the reporter may call back into
  // this store, for instance to save the kept content.
  reporter_->report(std::move(read->quarantine));
  return tl::make_unexpected("store file " + file_.string() + " was corrupt and has been moved aside");
}

tl::expected<fs::path, std::string> Store::keep_corrupt_copy() const {
  // Keeps this store's own saves and reloads from replacing or moving the file during the copy.
  // The content lock is not taken, so reads and changes go on meanwhile.
  std::lock_guard file_lock(file_mutex_);
  auto copied = copy_aside(file_);
  if (!copied) return tl::make_unexpected("could not copy store " + file_.string() + " aside: " + copied.error());
  return copied;
}

// ---- StoreCollection ----------------------------------------------------------

StoreCollection::StoreCollection(tl::expected<fs::path, std::string> data_dir)
    : data_dir_(std::move(data_dir)), reporter_(std::make_shared<detail::ReporterSlot>()) {}

tl::expected<std::shared_ptr<Store>, std::string> StoreCollection::open(std::string_view name,
                                                                         StoreOptions options) {
  if (auto valid = validate_store_name(name); !valid) return tl::make_unexpected(valid.error());
  if (!data_dir_) return tl::make_unexpected(data_dir_.error());
  std::optional<Quarantine> quarantine;
  std::shared_ptr<Store> store;
  {
    // Held across the search, the file read and the registration. Otherwise two first opens of one
    // name could each create a store, and their saves would overwrite each other.
    std::lock_guard lock(mutex_);
    for (const auto& open : stores_) {
      if (open->name() == name) return open;
    }
    const fs::path file = *data_dir_ / std::string(name);
    auto read = read_store_file(std::string(name), file, options.set_aside_corrupt);
    if (!read) return tl::make_unexpected(read.error());
    // Defaults of another type count as none; with a non-empty array, merged() would throw on its
    // first string key.
    if (!options.defaults.is_object()) options.defaults = Value::object();
    Value content = merged(options.defaults, std::move(read->object));
    // merged() has already made its copy, so the defaults can be moved into the store here, where
    // reset() and reload() use them.
    store = std::make_shared<Store>(std::string(name), file, std::move(options.defaults), std::move(content),
                                    reporter_, std::move(read->duplicates));
    stores_.push_back(store);
    quarantine = std::move(read->quarantine);
  }
  // Runs after the store is registered and the lock released: a reporter that opens the same name
  // gets this store instead of a deadlock.
  reporter_->report(std::move(quarantine));
  return store;
}

// Never touches the disk itself, but waits while an open() is reading a file, since both use the
// collection's lock.
std::shared_ptr<Store> StoreCollection::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& open : stores_) {
    if (open->name() == name) return open;
  }
  return nullptr;
}

void StoreCollection::set_error_reporter(ErrorReporter reporter) {
  std::lock_guard lock(reporter_->mutex);
  reporter_->reporter = std::move(reporter);
}

}  // namespace palvren::shell::plugins::store
