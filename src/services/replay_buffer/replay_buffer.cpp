/*
 * Stores recorded audio chunks as frame folders on disk, and lists, moves and deletes them by
 * group. append turns a FrameRecord into raw samples plus a JSON description in staging, then
 * renames the folder into its group; list_ordered later reads the JSON back through
 * parse_metadata, and StoredFrame loads the samples on demand. File operations on a group first
 * pass checked(), which stops unsafe ids before group_dir builds a path from them. A ReplayBuffer
 * holds just a path and a clock, so the state its methods share is the file tree itself plus one
 * process-wide mutex around changes to group folders.
 */
#include "services/replay_buffer/replay_buffer.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "utils/file_read.hpp"
#include "utils/ids.hpp"

namespace palvren::services::replay_buffer {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "palvren_desktop::services::replay_buffer";
// Making a group folder and moving a frame into it, and removing a group
// folder found empty, exclude each other: otherwise a group emptied by one
// thread can vanish between another thread's mkdir and rename.
std::mutex& group_dirs_mutex() {
  // One mutex serves all ReplayBuffer objects in the process, which is what lets move_frame_to
  // work across two users' folders under a single lock. It is not recursive: a method holding it
  // must not call another that takes it, such as remove_group_if_empty.
  static std::mutex mutex;
  return mutex;
}

using OrderedJson = nlohmann::ordered_json;

std::string path_text(const fs::path& path) { return path.string(); }

// The name of a directory entry, invalid UTF-8 replaced (the JSON writer
// replaces invalid sequences with U+FFFD).
std::string entry_name(const fs::directory_entry& entry) {
  const std::string raw = entry.path().filename().string();
  try {
    // Dumping with the replace handler and parsing the result again yields a string that is valid
    // UTF-8. A name changed this way no longer matches its folder, which is why a listed frame
    // also carries the real path in dir.
    const std::string quoted = nlohmann::json(raw).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(quoted).get<std::string>();
  } catch (const std::exception&) {
    return raw;
  }
}

// A missing path and one that cannot be examined both give false.
bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool create_dirs(const fs::path& path, std::error_code& ec) {
  ec.clear();
  // The return value of create_directories is false when the folder already exists, so success is
  // judged by the error code alone.
  fs::create_directories(path, ec);
  if (ec) return false;
  return true;
}

// Replaces an existing file. On failure the error is handed back as text only, and append compares
// that text to recognise a full disk.
bool write_file(const fs::path& path, const char* data, std::size_t size, std::string& error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    error = std::error_code(errno, std::generic_category()).message();
    return false;
  }
  out.write(data, static_cast<std::streamsize>(size));
  // Without the flush, data could still sit in the stream's buffer when the state is tested, and a
  // failure in the destructor would go unnoticed.
  out.flush();
  if (!out) {
    // An errno of 0 would read as success in the message, so a general I/O error takes its place.
    error = std::error_code(errno ? errno : EIO, std::generic_category()).message();
    return false;
  }
  return true;
}

std::optional<std::string> read_file(const fs::path& path) { return util::read_whole_file(path); }

// RFC 3339: date, "T", time, then "Z" or an offset.
bool looks_like_rfc3339(std::string_view text) {
  // The shortest accepted form, such as 2024-05-01T10:00:00Z, has 20 characters with the T at
  // index 10.
  if (text.size() < 20 || (text[10] != 'T' && text[10] != 't')) return false;
  const char last = text.back();
  if (last == 'Z' || last == 'z') return true;
  const std::size_t n = text.size();
  // With a numeric offset the shortest form is 25 characters: in 2024-05-01T10:00:00+02:00 the
  // sign is at 19 (25 - 6) and the offset's colon at 22 (25 - 3). This tests the shape only;
  // read_time leaves the values to parse_datetime.
  return n >= 25 && (text[n - 6] == '+' || text[n - 6] == '-') && text[n - 3] == ':';
}

std::optional<UtcTime> read_time(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (!looks_like_rfc3339(text)) return std::nullopt;
  return apis::parse_datetime(text);
}

template <class T>
std::optional<T> read_unsigned(const nlohmann::json& value) {
  // Accepts integers of either JSON integer type as long as they are not negative. Fractions,
  // strings and a number written as 48000.0 are refused.
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    return std::nullopt;
  }
  const auto v = value.get<std::uint64_t>();
  // The range is tested before narrowing: 4294967296 read as a 32-bit value gives nullopt, where a
  // bare cast would give 0.
  if (v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(v);
}

// The frame as it is listed when its metadata is of no use: the stored rate and channel defaults,
// and the time of listing as its start. created_at and num_samples stay empty, so read_pcm_bytes
// skips its length test and written_at falls back to the folder's time.
StoredFrame default_frame(std::string frame_id, fs::path dir, UtcTime listed_at) {
  StoredFrame frame;
  frame.frame_id = std::move(frame_id);
  frame.dir = std::move(dir);
  frame.t_start = listed_at;
  return frame;
}

std::optional<UtcTime> folder_time(const fs::path& dir) {
  std::error_code ec;
  const auto written = fs::last_write_time(dir, ec);
  if (ec) return std::nullopt;
  // The file clock may count from another epoch than the system clock, so the time point has to be
  // converted before it can be compared with other UtcTime values.
  const auto sys = std::chrono::file_clock::to_sys(written);
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(sys);
}

// Removes the plain files of `dir`; true when it holds no directory.
bool clear_plain_files(const fs::path& dir) {
  std::error_code ec;
  bool only_files = true;
  // If the folder cannot be opened the loop does not run and the answer is true; the caller's
  // following rmdir then decides the outcome.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      only_files = false;
      continue;
    }
    std::error_code rm_ec;
    // Failures are ignored on purpose of the next step: a file that stays behind makes the rmdir
    // in remove_group_if_empty fail, so the group is kept.
    fs::remove(it->path(), rm_ec);
  }
  return only_files;
}

}  // namespace

UtcTime system_utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

bool is_safe_dir_name(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id == kPendingDirName) return false;
  // The length of 3 is given explicitly because the set contains a NUL, at which a view built from
  // the plain literal would end.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Exceptions from the JSON library become the error text, so callers need no try block. dump
// throws on a string that is not valid UTF-8, for example in a remote name.
tl::expected<std::string, std::string> serialize_metadata(const FrameMetadataJson& m) {
  try {
    // The ordered type writes keys in the order they are assigned, so the order of the statements
    // below is the order in the file.
    OrderedJson j;
    // A missing session id is written as null, whereas a missing recording id or an empty list of
    // remote names leaves its key out. parse_metadata accepts both null and absence for the two
    // ids.
    j["session_id"] = m.session_id ? OrderedJson(*m.session_id) : OrderedJson(nullptr);
    j["frame_id"] = m.frame_id;
    j["sample_rate_hz"] = m.sample_rate_hz;
    j["channels"] = m.channels;
    j["num_samples"] = m.num_samples;
    j["t_start_iso"] = apis::format_datetime(m.t_start);
    j["created_at_iso"] = apis::format_datetime(m.created_at);
    if (m.recording_id) j["recording_id"] = *m.recording_id;
    OrderedJson speakers = OrderedJson::array();
    for (const auto& s : m.speaker_per_second) {
      speakers.push_back(s ? OrderedJson(std::string(audio::json_name(*s))) : OrderedJson(nullptr));
    }
    j["speaker_per_second"] = std::move(speakers);
    if (!m.remote_name_per_second.empty()) {
      OrderedJson names = OrderedJson::array();
      for (const auto& n : m.remote_name_per_second) names.push_back(n ? OrderedJson(*n) : OrderedJson(nullptr));
      j["remote_name_per_second"] = std::move(names);
    }
    return j.dump(2);
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

std::optional<FrameMetadataJson> parse_metadata(std::string_view text) {
  // Repeated keys of the top-level object make the file invalid.
  int depth = 0;
  // The JSON library keeps one value for a repeated key, so the finished object no longer shows
  // the repetition. It has to be noticed through the callback while parsing.
  bool repeated = false;
  std::set<std::string> keys;
  nlohmann::json::parser_callback_t watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    // depth counts open objects, so keys of the outermost object are seen at depth 1. In {"a":
    // {"a": 1}} the inner key arrives at depth 2 and is not compared with the outer one. Returning
    // true keeps each parsed value.
    if (event == E::object_start) ++depth;
    if (event == E::object_end) --depth;
    if (event == E::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second) repeated = true;
    return true;
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end(), watch);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (repeated || !j.is_object()) return std::nullopt;

  FrameMetadataJson m;
  if (auto it = j.find("session_id"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    m.session_id = it->get<std::string>();
  }
  auto frame_id = j.find("frame_id");
  if (frame_id == j.end() || !frame_id->is_string()) return std::nullopt;
  m.frame_id = frame_id->get<std::string>();

  auto rate = j.find("sample_rate_hz");
  auto channels = j.find("channels");
  auto samples = j.find("num_samples");
  if (rate == j.end() || channels == j.end() || samples == j.end()) return std::nullopt;
  const auto rate_v = read_unsigned<std::uint32_t>(*rate);
  const auto channels_v = read_unsigned<std::uint32_t>(*channels);
  const auto samples_v = read_unsigned<std::uint64_t>(*samples);
  // A rate or channel count of 0 has no meaning for the audio: invalid.
  if (!rate_v || !channels_v || !samples_v || *rate_v == 0 || *channels_v == 0) return std::nullopt;
  m.sample_rate_hz = *rate_v;
  m.channels = *channels_v;
  m.num_samples = *samples_v;

  auto t_start = j.find("t_start_iso");
  auto created = j.find("created_at_iso");
  if (t_start == j.end() || created == j.end()) return std::nullopt;
  auto t_start_v = read_time(*t_start);
  auto created_v = read_time(*created);
  if (!t_start_v || !created_v) return std::nullopt;
  m.t_start = *t_start_v;
  m.created_at = *created_v;

  if (auto it = j.find("recording_id"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    m.recording_id = it->get<std::string>();
  }
  if (auto it = j.find("speaker_per_second"); it != j.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& s : *it) {
      // A null entry becomes an empty optional instead of being dropped, so the entries after it
      // keep their positions.
      if (s.is_null()) {
        m.speaker_per_second.emplace_back();
        continue;
      }
      if (!s.is_string()) return std::nullopt;
      auto source = audio::parse_audio_source(s.get_ref<const std::string&>());
      if (!source) return std::nullopt;
      m.speaker_per_second.emplace_back(*source);
    }
  }
  // As with the speakers, a missing key leaves the list empty, while a value of the wrong type
  // rejects the whole metadata.
  if (auto it = j.find("remote_name_per_second"); it != j.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& n : *it) {
      if (n.is_null()) {
        m.remote_name_per_second.emplace_back();
        continue;
      }
      if (!n.is_string()) return std::nullopt;
      m.remote_name_per_second.emplace_back(n.get<std::string>());
    }
  }
  return m;
}

std::optional<std::string> StoredFrame::read_pcm_bytes() const {
  auto bytes = read_file(dir / kPcmFileName);
  if (!bytes) return std::nullopt;
  // num_samples counts 16-bit values over all channels, so the channel count does not enter here.
  // Five seconds at 48000 Hz in two channels are 480000 samples, hence at least 960000 bytes; a
  // longer file is returned whole.
  if (num_samples && bytes->size() < *num_samples * 2) return std::nullopt;
  return bytes;
}

std::optional<UtcTime> StoredFrame::written_at() const {
  if (created_at) return created_at;
  return folder_time(dir);
}

ReplayBuffer::ReplayBuffer(fs::path user_dir, UtcClock clock) : user_dir_(std::move(user_dir)), clock_(std::move(clock)) {}

// The empty path is the marker that usable() tests. Such a buffer returns early from its file
// operations: lists come back empty and append returns nothing.
ReplayBuffer ReplayBuffer::unusable() { return ReplayBuffer(fs::path()); }

// An empty std::function would throw when called, so the system clock stands in for a clock that
// was not given.
UtcTime ReplayBuffer::now() const { return clock_ ? clock_() : system_utc_now(); }

fs::path ReplayBuffer::staging_dir() const {
  if (!usable()) return {};
  // Two steps up from the user folder: AudioFrames/users/u1 leads to AudioFrames/staging. The user
  // path must not end in a separator, since parent_path would then strip only that and the result
  // would be one level too low. All users under one root share this folder.
  return user_dir_.parent_path().parent_path() / kStagingDirName;
}

// An unusable buffer is refused silently; only an unsafe id is logged. Writing the id as a JSON
// string escapes control characters, so a line break in it cannot split the log line.
bool ReplayBuffer::checked(const FrameGroup& group) const {
  if (!usable()) return false;
  if (is_safe_dir_name(group.id)) return true;
  log::warn(kTarget, "[replay_buffer] ignoring unsafe {} id {}",
            group.kind == FrameGroup::Kind::Session ? "session" : "offline",
            nlohmann::json(group.id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return false;
}

fs::path ReplayBuffer::group_dir(const FrameGroup& group) const {
  // Callers must not join a frame id to the empty result, as that would give a path relative to
  // the working directory. The methods here run checked() first for that reason.
  if (!usable() || !is_safe_dir_name(group.id)) return {};
  if (group.kind == FrameGroup::Kind::Session) return user_dir_ / group.id;
  // is_safe_dir_name refuses "pending" as an id, so a session folder can never coincide with this
  // parent of the offline groups.
  return user_dir_ / kPendingDirName / group.id;
}

void ReplayBuffer::ensure_user_dir() const {
  if (!usable()) return;
  std::error_code ec;
  if (!create_dirs(user_dir_, ec)) {
    log::error(kTarget, "[replay_buffer] failed to create user dir {}: {}", path_text(user_dir_), ec.message());
  }
}

std::optional<std::string> ReplayBuffer::append(const FrameGroup& group, const FrameRecord& record,
                                                bool* disk_full) const {
  if (!checked(group)) return std::nullopt;
  const fs::path dir = group_dir(group);
  std::error_code ec;
  // Only sets the flag, never clears it, so the caller has to start with false. The comparison
  // with std::errc also matches the equivalent system-specific codes.
  const auto failed = [disk_full](const std::error_code& error) {
    if (disk_full && error == std::errc::no_space_on_device) *disk_full = true;
    return std::nullopt;
  };
  {
    // The lock covers just the mkdir and is dropped while the audio is written, so a slow disk
    // does not hold up work on other groups. The price is that the group can vanish in between,
    // which the second create_dirs makes good.
    std::lock_guard lock(group_dirs_mutex());
    if (!create_dirs(dir, ec)) {
      log::error(kTarget, "[replay_buffer] create group dir failed: {}", ec.message());
      return failed(ec);
    }
  }
  // The frame is built in the staging folder and renamed into its group
  // once both files are written.
  const std::string frame_id = util::new_uuid_v4();
  // The fresh UUID keeps simultaneous appends apart in the shared staging folder, and the folder
  // keeps this name after the move.
  const fs::path staged = staging_dir() / frame_id;
  if (!create_dirs(staged, ec)) {
    log::error(kTarget, "[replay_buffer] create frame dir failed: {}", ec.message());
    return failed(ec);
  }
  auto discard_staged = [&] {
    std::error_code ignored;
    fs::remove_all(staged, ignored);
  };

  std::string bytes;
  bytes.resize(record.pcm.size() * 2);
  for (std::size_t i = 0; i < record.pcm.size(); ++i) {
    // Samples are stored low byte first whatever the machine's byte order. Going through the
    // unsigned type keeps the sign out of the shift: -2 becomes 0xFFFE and is written as FE, FF.
    const auto v = static_cast<std::uint16_t>(record.pcm[i]);
    bytes[2 * i] = static_cast<char>(v & 0xff);
    bytes[2 * i + 1] = static_cast<char>(v >> 8);
  }
  std::string write_error;
  if (!write_file(staged / kPcmFileName, bytes.data(), bytes.size(), write_error)) {
    log::error(kTarget, "[replay_buffer] write {} failed: {}", kPcmFileName, write_error);
    discard_staged();
    // write_file returns only a message, so the full-disk case is found by comparing it with the
    // message of that error. For other failures an empty code is passed and disk_full stays
    // untouched.
    return failed(write_error == std::make_error_code(std::errc::no_space_on_device).message()
                      ? std::make_error_code(std::errc::no_space_on_device)
                      : std::error_code());
  }

  // Rate and channels keep their defaults, as a FrameRecord does not carry them. The group decides
  // which id is recorded, and a later migration renames the folder without rewriting this, so a
  // migrated frame still names its offline recording.
  FrameMetadataJson metadata;
  if (group.kind == FrameGroup::Kind::Session) metadata.session_id = group.id;
  if (group.kind == FrameGroup::Kind::Offline) metadata.recording_id = group.id;
  metadata.frame_id = frame_id;
  metadata.num_samples = record.pcm.size();
  metadata.t_start = record.t_start;
  metadata.created_at = now();
  metadata.speaker_per_second = record.speaker_per_second;
  metadata.remote_name_per_second = record.remote_name_per_second;
  if (auto text = serialize_metadata(metadata)) {
    std::string ignored;
    (void)write_file(staged / kMetadataFileName, text->data(), text->size(), ignored);
  } else {
    log::error(kTarget, "[replay_buffer] serialize metadata failed: {}", text.error());
  }

  // The group may have been removed as empty meanwhile: make it again.
  {
    std::lock_guard lock(group_dirs_mutex());
    // If the folder cannot be made, ec keeps that error and the rename is skipped. Both steps sit
    // under one lock, so remove_group_if_empty cannot delete the group between them.
    if (create_dirs(dir, ec)) fs::rename(staged, dir / frame_id, ec);
    if (!ec) return frame_id;
  }
  log::error(kTarget, "[replay_buffer] move frame into {} failed: {}", path_text(dir), ec.message());
  discard_staged();
  return failed(ec);
}

std::vector<StoredFrame> ReplayBuffer::list_ordered(const FrameGroup& group) const {
  std::vector<StoredFrame> frames;
  if (!checked(group)) return frames;
  const fs::path dir = group_dir(group);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return frames;
  // Taken once for the whole listing, so frames without usable metadata share one start time. They
  // sort behind frames that started earlier and keep their listing order among themselves.
  const UtcTime listed_at = now();
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;
    StoredFrame frame = default_frame(entry_name(*it), it->path(), listed_at);
    // A frame whose metadata is missing or rejected is still listed, with the defaults from
    // default_frame. The frame id comes from the folder name in either case, not from the JSON.
    if (auto text = read_file(it->path() / kMetadataFileName)) {
      if (auto m = parse_metadata(*text)) {
        frame.t_start = m->t_start;
        frame.sample_rate_hz = m->sample_rate_hz;
        frame.channels = m->channels;
        frame.speaker_per_second = std::move(m->speaker_per_second);
        frame.remote_name_per_second = std::move(m->remote_name_per_second);
        frame.created_at = m->created_at;
        frame.num_samples = m->num_samples;
      }
    }
    frames.push_back(std::move(frame));
  }
  std::stable_sort(frames.begin(), frames.end(),
                   [](const StoredFrame& a, const StoredFrame& b) { return a.t_start < b.t_start; });
  return frames;
}

// Stops at the first folder and reads no metadata, so it is cheaper than list_ordered. A group
// that is missing or cannot be opened counts as having no frames.
bool ReplayBuffer::has_frames(const FrameGroup& group) const {
  if (!checked(group)) return false;
  std::error_code ec;
  fs::directory_iterator it(group_dir(group), ec);
  if (ec) return false;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) return true;
  }
  return false;
}

std::vector<std::string> ReplayBuffer::session_ids() const {
  std::vector<std::string> out;
  if (!usable()) return out;
  std::error_code ec;
  fs::directory_iterator it(user_dir_, ec);
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    std::string name = entry_name(*it);
    // The parent of the offline groups lies beside the session folders and would otherwise be
    // taken for a session.
    if (name != kPendingDirName) out.push_back(std::move(name));
  }
  return out;
}

std::vector<FrameGroup> ReplayBuffer::groups() const {
  std::vector<FrameGroup> out;
  for (std::string& id : session_ids()) out.push_back(FrameGroup::Session(std::move(id)));
  if (!usable()) return out;
  std::error_code ec;
  fs::directory_iterator it(user_dir_ / kPendingDirName, ec);
  // With no offline group ever stored the pending folder may not exist; the session groups found
  // so far are then the answer.
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) out.push_back(FrameGroup::Offline(entry_name(*it)));
  }
  return out;
}

tl::expected<void, std::error_code> ReplayBuffer::remove_frame(const FrameGroup& group,
                                                               std::string_view frame_id) const {
  // The frame id check guards the recursive delete below: an empty id would make the path name the
  // whole group, and ".." the folder above it.
  if (!checked(group) || !is_safe_dir_name(frame_id)) {
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  std::error_code ec;
  // Deleting a frame that is already gone is no error for remove_all, so a repeated call succeeds.
  fs::remove_all(group_dir(group) / std::string(frame_id), ec);
  if (ec) return tl::unexpected(ec);
  return {};
}

void ReplayBuffer::remove_group(const FrameGroup& group) const {
  if (!checked(group)) return;
  const fs::path dir = group_dir(group);
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Warns only if the folder is still there after the error.
  if (ec && is_dir(dir)) {
    log::warn(kTarget, "[replay_buffer] failed to remove group dir {}: {}", path_text(dir), ec.message());
  }
}

bool ReplayBuffer::remove_group_if_empty(const FrameGroup& group) const {
  if (!checked(group)) return false;
  // Held from the first look to the rmdir, so append cannot recreate the folder and move a frame
  // in halfway through.
  std::lock_guard lock(group_dirs_mutex());
  const fs::path dir = group_dir(group);
  // A group that does not exist already meets the goal and counts as removed.
  if (!is_dir(dir)) return true;
  if (!clear_plain_files(dir)) return false;
  std::error_code ec;
  fs::remove(dir, ec);  // rmdir: fails when a frame arrived meanwhile
  return !ec;
}

bool ReplayBuffer::migrate_offline_into_session(std::string_view offline_id, std::string_view session_id) const {
  const FrameGroup from = FrameGroup::Offline(std::string(offline_id));
  const FrameGroup to = FrameGroup::Session(std::string(session_id));
  if (!checked(from) || !checked(to)) return false;
  const fs::path from_dir = group_dir(from);
  if (!is_dir(from_dir)) return false;
  const fs::path to_dir = group_dir(to);
  {
    // The block ends before remove_group_if_empty is called, because that method takes the same
    // mutex and would otherwise deadlock.
    std::lock_guard lock(group_dirs_mutex());
    std::error_code ec;
    create_dirs(to_dir, ec);
    fs::directory_iterator it(from_dir, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      // Plain files are not carried over; they are deleted with the offline group once no frame
      // folder is left in it.
      if (!it->is_directory(type_ec)) continue;
      std::error_code rename_ec;
      fs::rename(it->path(), to_dir / it->path().filename(), rename_ec);
    }
  }
  // A frame whose move failed, or one that arrived meanwhile, keeps the
  // group for the next migration.
  (void)remove_group_if_empty(from);
  // True says that the offline group was there, not that each frame was moved.
  return true;
}

// Both buffers check the group, as it must be valid and both must be usable. The frame keeps its
// id, group and metadata; only the user folder above it changes.
bool ReplayBuffer::move_frame_to(const ReplayBuffer& target, const FrameGroup& group, std::string_view frame_id) const {
  if (!checked(group) || !target.checked(group) || !is_safe_dir_name(frame_id)) return false;
  const fs::path source = group_dir(group) / std::string(frame_id);
  const fs::path to_dir = target.group_dir(group);
  std::lock_guard lock(group_dirs_mutex());
  std::error_code ec;
  if (!create_dirs(to_dir, ec)) return !is_dir(source);
  fs::rename(source, to_dir / std::string(frame_id), ec);
  // A failed rename still counts as done when the source is gone. Calling this twice for one frame
  // gives true both times: the second rename finds nothing, and is_dir(source) is false.
  return !ec || !is_dir(source);
}

// Takes no lock and deletes whatever lies in staging, for all users, so it must not run while an
// append is building a frame there. The staging folder itself stays, and a missing one leaves
// nothing to do.
void clear_staging(const fs::path& frames_dir) {
  const fs::path staging = frames_dir / kStagingDirName;
  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code rm_ec;
    fs::remove_all(it->path(), rm_ec);
  }
}

}  // namespace palvren::services::replay_buffer
