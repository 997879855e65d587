// Around an upload: joining the segments, the salvaged-recording event, and
// the completion that keeps or deletes a finished recording; the file
// utilities of the queue.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "audio/macos/m4a_concatenator.hpp"
#include "audio/macos/m4a_writer.hpp"
#include "auth/error_reporter.hpp"
#include "logging/log.hpp"
#include "mixpanel/mixpanel.hpp"
#include "runtime/runtime.hpp"
#include "shared/app_settings.hpp"
#include "upload_queue/file_names.hpp"
#include "upload_queue/records_json.hpp"
#include "upload_queue/stored_upload_queue.hpp"

namespace palvren::upload_queue {

namespace fs = std::filesystem;
using apis::Json;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// A path that cannot be examined counts as absent, because the error is dropped and exists() then
// gives false. An empty path is absent too.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

tl::expected<void, std::string> fsync_path(const fs::path& path, int flags) {
  // The parent path of a bare file name is empty, and "." stands for it here, so a file in the
  // working directory gets its directory flushed as well.
  const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return tl::unexpected(errno_text(errno));
  const int rc = ::fsync(fd);
  // Saved before close(), which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return tl::unexpected(errno_text(err));
  return {};
}

tl::expected<void, std::string> fsync_dir(const fs::path& dir) { return fsync_path(dir, O_DIRECTORY); }

// Copies `from` into a new file `to` (refused when `to` exists) and flushes it.
tl::expected<void, int> copy_new_file(const fs::path& from, const fs::path& to) {
  // The error is the raw errno, because the caller tells EEXIST, which means trying the next name,
  // from real failures.
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return tl::unexpected(errno);
  struct stat st {};
  ::fstat(in, &st);
  // O_EXCL makes the test for an existing file and the creation one step, so a file that appears
  // in between is not overwritten. The new file takes the permission bits of the source, less the
  // umask.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return tl::unexpected(err);
  }
  char buffer[1 << 16];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    ssize_t done = 0;
    // write() may take less than it was given: of 65,536 bytes it might accept 40,000, and the
    // next round then sends the remaining 25,536 from offset 40,000.
    while (done < n) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w <= 0) {
        if (w < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno, so EIO stands in; otherwise err would stay 0 and
        // the cut-off copy would pass as complete.
        err = w < 0 ? errno : EIO;
        break;
      }
      done += w;
    }
    // The break above leaves only the inner loop; this one ends the copying.
    if (err) break;
  }
  // Flushed before success is reported, since the caller removes the original next.
  if (!err && ::fsync(out) != 0) err = errno;
  ::close(out);
  ::close(in);
  if (err) {
    ::unlink(to.c_str());
    return tl::unexpected(err);
  }
  return {};
}

// rename(2) that fails with EEXIST instead of replacing.
int rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two errors lead to the fallback. Others go back as they are, among them EEXIST and
  // EXDEV, which move_without_replacing() handles itself.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: a hard link refuses an existing
  // name as well.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// For leftovers whose removal must not stop the work; a file that is already gone is no error
// either.
void delete_ignoring(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

// Puts the number before the last extension: "Talk.m4a" with 2 becomes "Talk (2).m4a", and
// "a.b.m4a" becomes "a.b (2).m4a".
fs::path numbered_name(const fs::path& path, int n) {
  fs::path out = path;
  out.replace_filename(fmt::format("{} ({}){}", path.stem().string(), n, path.extension().string()));
  return out;
}

tl::expected<void, std::string> fsync_file(const fs::path& path) { return fsync_path(path, 0); }

// Returns the path the file really got, which may be a numbered one, so callers must go on with
// the result and not with `to`. The wanted name is tried first, then " (2)" up to " (9999)". Each
// try is the move itself, not a check followed by a move, so a name taken in the meantime just
// leads to the next number.
tl::expected<fs::path, std::string> move_without_replacing(const fs::path& from, const fs::path& to) {
  for (int n = 1; n < 10'000; ++n) {
    const fs::path candidate = n == 1 ? to : numbered_name(to, n);
    const int err = rename_noreplace(from, candidate);
    if (err == 0) {
      (void)fsync_dir(candidate.parent_path());
      return candidate;
    }
    if (err == EEXIST) continue;
    if (err != EXDEV) return tl::unexpected(errno_text(err));
    // Another volume: copy, flush, then let go of the original.
    auto copied = copy_new_file(from, candidate);
    if (!copied) {
      // The copy can meet a taken name as the rename can, and goes on to the next number in the
      // same way.
      if (copied.error() == EEXIST) continue;
      return tl::unexpected(errno_text(copied.error()));
    }
    (void)fsync_dir(candidate.parent_path());
    // The flushed copy is in place by now, so an original that cannot be removed is only logged:
    // the move counts as done and both files remain.
    if (::unlink(from.c_str()) != 0) {
      log::warn(kUtilsTarget, "[upload_queue] copied {} to {} but could not remove the original: {}", from.string(),
                candidate.string(), errno_text(errno));
    }
    return candidate;
  }
  return tl::unexpected(std::string("no free file name"));
}

// Returns where the recording lies afterwards: the new path, or the old one when nothing had to
// change or the rename failed. A failure is reported but does not stop the caller.
fs::path rename_recording_file(const shell::App& app, const fs::path& path, const std::string& title) {
  const std::string base = sanitize_filename_component(title);
  const std::string ext = path.extension().string();
  // An extension that is only a dot, or is not valid UTF-8, is left off the new name.
  const bool keep_ext = ext.size() > 1 && is_valid_utf8(ext);
  const std::string name = keep_ext ? base + ext : base;
  fs::path target = path;
  target.replace_filename(name);
  if (target == path) return path;
  // Already renamed by an earlier attempt (maybe numbered beside a namesake).
  const std::string current = path.filename().string();
  const std::string stem = path.stem().string();
  if (keep_ext && path.extension() == ext && stem.starts_with(base + " (") && stem.ends_with(")")) {
    // For the base "Talk" and the stem "Talk (2)" this takes 8 - 4 - 3 = 1 character from position
    // 6, the "2". Only digits count as a number from an earlier attempt; "Talk (old)" is renamed.
    // Without this test each retry would move the file on to another number.
    const std::string digits = stem.substr(base.size() + 2, stem.size() - base.size() - 3);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) return path;
  }
  (void)current;
  auto moved = move_without_replacing(path, target);
  if (!moved) {
    reporting::report_failure(app, kUtilsTarget, kUtilsTarget, "failed to rename recording file",
                              reporting::error_context(moved.error()));
    return path;
  }
  return *moved;
}

tl::expected<fs::path, std::string> move_recording_and_index(const fs::path& from, const fs::path& to,
                                                             const std::optional<std::string>& session_id,
                                                             SavedRecordingsIndex& index) {
  auto moved = move_without_replacing(from, to);
  // The index learns the path the file actually got, and only after the move succeeded. A
  // recording without a session id is moved but not indexed; an earlier entry of the same session
  // is replaced.
  if (moved && session_id) {
    std::lock_guard lock(index.mutex);
    index.entries[*session_id] = *moved;
  }
  return moved;
}

tl::expected<std::optional<fs::path>, std::string> delete_indexed_recording(SavedRecordingsIndex& index,
                                                                           const std::string& session_id) {
  std::optional<fs::path> path;
  {
    std::lock_guard lock(index.mutex);
    auto it = index.entries.find(session_id);
    // No entry gives an empty optional, which is a success with nothing deleted and not an error.
    if (it == index.entries.end()) return std::optional<fs::path>{};
    path = it->second;
    // The path is copied and the entry erased under one lock, so two callers cannot both take the
    // same recording; the disk is touched after the lock is released.
    index.entries.erase(it);
  }
  std::error_code ec;
  fs::remove(*path, ec);
  // A file that is already gone sets no error, so its path is returned as if it had been deleted
  // now.
  if (ec) return tl::unexpected(ec.message());
  return path;
}

// Splits the items into those of the session, first, and all others, second. Both keep their
// order, and an item without a session id goes to the second list.
std::pair<std::vector<QueueItem>, std::vector<QueueItem>> partition_items_by_session(std::vector<QueueItem> items,
                                                                                     const std::string& session_id) {
  std::vector<QueueItem> mine, rest;
  for (auto& item : items) {
    if (item.metadata.session_id && *item.metadata.session_id == session_id) {
      mine.push_back(std::move(item));
    } else {
      rest.push_back(std::move(item));
    }
  }
  return {std::move(mine), std::move(rest)};
}

// ---- joining ---------------------------------------------------------------------

rt::Task<tl::expected<std::string, UploadQueueError>> StoredUploadQueue::stitch_segments_if_present(const QueueItem& item) {
  // Gives the path to upload. A single file needs no join, and an item without segments yields an
  // empty path, not an error.
  if (const auto* c = std::get_if<Consolidated>(&item.source)) co_return c->path;
  // A reference into `item`, used after the awaits below, so the caller must keep the item alive
  // and unchanged until this task ends.
  const auto& segments = std::get<Segmented>(item.source).paths;
  if (segments.empty()) co_return std::string();
  const fs::path last = segments.back();
  // The name is derived from the last segment alone, so a later attempt on the same item looks for
  // the same merged file and can adopt it.
  const fs::path merged = merged_file_name(last);
  fs::path partial = merged;
  partial += ".partial";

  // What the writers could not keep, placed as the join places the segments.
  std::vector<fs::path> inputs(segments.begin(), segments.end());
  // The listing runs on a blocking thread because it works on files; the lambda holds its own copy
  // of the paths.
  auto listing = rt::spawn_blocking([inputs] { return audio::macos::joined_gaps(inputs); });
  auto listed = co_await listing.join();
  auto missing_of = [](const std::vector<audio::macos::JoinedGap>& gaps) {
    std::vector<MissingAudio> missing;
    for (const auto& gap : gaps) missing.push_back({gap.at_ms, gap.duration_ms, gap.silent});
    return missing;
  };
  // If the listing task fails, the list is empty and the join goes on: missing audio is
  // information for the item, not a condition for uploading.
  std::vector<MissingAudio> missing = listed ? missing_of(*listed) : std::vector<MissingAudio>{};
  auto log_missing = [](const fs::path& file, const std::vector<MissingAudio>& stretches) {
    for (const auto& m : stretches) {
      log::warn(kQueueTarget, "[upload_queue] {} misses {:.1f}s of audio at {:.1f}s ({}): the disk was full while it was recorded",
                file.string(), m.duration_ms / 1000.0, m.at_ms / 1000.0,
                m.silent ? "silence in its place" : "not in the file");
    }
  };
  // To be called only once the merged file stands under its final name, because it deletes the
  // segments and their gap lists for good.
  auto done_with_segments = [&] {
    for (const auto& s : segments) {
      delete_ignoring(s);
      delete_ignoring(audio::macos::gaps_file_name(s));
    }
  };

  // The merged name appears only by a rename after a complete, flushed join,
  // so a file under it is whole.
  if (path_exists(merged)) {
    // An earlier run got as far as the rename but may have stopped before storing the result or
    // clearing up. Both steps are done again here, with the gaps listed above, and no new join is
    // made.
    log::info(kQueueTarget, "[upload_queue] adopting existing merged file {}", merged.string());
    (void)persist_stitch_result(item, merged.string(), missing);
    done_with_segments();
    co_return merged.string();
  }
  delete_ignoring(partial);  // left by a join that did not finish

  const auto started = std::chrono::steady_clock::now();
  auto join = audio::macos::combine_recording_segments(inputs, partial);
  auto joined = co_await std::move(join);
  if (joined) {
    // A failed flush is turned into a failed join, so the rename below is skipped and the final
    // name is not given to data that may not be on disk.
    if (auto flushed = fsync_file(partial); !flushed) joined = tl::unexpected("[upload_queue] flush failed: " + flushed.error());
  }
  if (joined) {
    std::error_code ec;
    // Both names lie in the same directory, so the rename swaps the whole file in at once; the
    // directory is then flushed to make the new name last.
    fs::rename(partial, merged, ec);
    if (ec) {
      joined = tl::unexpected("[upload_queue] rename of the merged file failed: " + ec.message());
    } else {
      (void)fsync_dir(merged.parent_path());
    }
  }
  if (joined) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    log::info(kQueueTarget, "[upload_queue] merged {} segments in {:.1f}s", segments.size(), seconds);
    // Logged before the next step moves the list away. The result is stored before the segments
    // are deleted, so a stop in between leaves extra files, not an item without audio.
    log_missing(merged, missing);
    (void)persist_stitch_result(item, merged.string(), std::move(missing));
    done_with_segments();
    co_return merged.string();
  }
  // From here on the join has failed, in reading, flushing or renaming. What is left is to decide
  // whether the last segment can go up alone.
  delete_ignoring(partial);
  // A segment that the join cannot read (even cut back to its last whole
  // fragment) is never uploaded in its place: the list would show a finished
  // meeting without audio. The item fails with the reason and keeps its files.
  // The last segment's own list of missing audio goes with it.
  auto check = rt::spawn_blocking([last] {
    auto failure = audio::macos::segment_failure(last);
    // The gaps are listed anew for this one file, because the earlier list gives positions within
    // the whole join. With segments of 60 s and 30 s, a gap 5 s into the second lies at 65 s there
    // and at 5 s here. An unreadable segment gets no list.
    return std::pair{failure, failure ? std::vector<audio::macos::JoinedGap>{} : audio::macos::joined_gaps({last})};
  });
  auto checked = co_await check.join();
  // Two cases end here: the check itself broke down, or it ran and gave a reason. The pair is read
  // only in the second.
  if (!checked || checked->first) {
    const std::string why = checked ? *checked->first : "[M4aConcatenator] task panicked: " + checked.error().message;
    reporting::report_failure(app_, kQueueTarget, kQueueTarget, "[upload_queue] m4a merge failed, no readable segment to upload",
                              nlohmann::json{{"error", debug_quote(joined.error())}, {"last_segment", debug_quote(why)}});
    co_return tl::unexpected(UploadQueueError{UploadQueueErrorType::FailedToReadRecordingFile,
                                              fmt::format("failed to read file {}: {}", last.string(), why), now_seconds(),
                                              std::nullopt});
  }
  reporting::report_failure(app_, kQueueTarget, kQueueTarget, "[upload_queue] m4a merge failed, uploading last segment only",
                            nlohmann::json{{"error", debug_quote(joined.error())}});
  // Nothing is deleted: the earlier segments stay on disk and in the item.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    // Reached for each segment but the last, so the log names the files whose audio is not part of
    // this upload.
    log::warn(kQueueTarget, "[upload_queue] segment kept after a failed join: {}", segments[i]);
  }
  auto last_missing = missing_of(checked->second);
  // Comes before the update below, whose lambda moves the list into the stored item.
  log_missing(last, last_missing);
  (void)update_stored_item(item, [&](QueueItem& stored) { stored.missing_audio = std::move(last_missing); });
  co_return last.string();
}

// ---- events and completion --------------------------------------------------------------

void StoredUploadQueue::track_salvaged_outcome(const QueueItem& item, std::string_view outcome,
                                               std::optional<UploadQueueErrorType> error_type) const {
  // Only items whose origin is an orphan recovery are tracked; for others the call does nothing,
  // so callers need not test first.
  if (!item.metadata.origin) return;
  const auto* orphan = std::get_if<OrphanRecovery>(&*item.metadata.origin);
  if (!orphan) return;
  nlohmann::ordered_json props = nlohmann::ordered_json::object();
  props["outcome"] = std::string(outcome);
  // Absent values are sent as null, so each event has the same set of keys.
  props["stop_reason"] = orphan->stop_reason ? nlohmann::ordered_json(*orphan->stop_reason) : nlohmann::ordered_json(nullptr);
  props["session_id"] = item.metadata.session_id ? nlohmann::ordered_json(*item.metadata.session_id) : nlohmann::ordered_json(nullptr);
  props["error_type"] = error_type ? nlohmann::ordered_json(std::string(error_type_name(*error_type))) : nlohmann::ordered_json(nullptr);
  props["retry_count"] = item.retry_count;
  props["recording_uploaded"] = item.recording_uploaded;
  // Seconds since the item was created: created at 400 and settled at 1000 gives 600.
  props["age_seconds"] = now_seconds() - item.created_at;
  mixpanel::track_mixpanel_event(app_, mixpanel::native_event("desktop_salvaged_recording_settled"),
                                 to_utf8_json(props));
}

// Settles the files of a finished item one by one: each is moved to the user's folder, deleted, or
// left in place with a note in the log. A failure on one file does not stop the others.
void StoredUploadQueue::cleanup_completed_item(const QueueItem& item) {
  std::vector<std::string> paths;
  std::string chosen;
  if (const auto* c = std::get_if<Consolidated>(&item.source)) {
    chosen = c->path;
    paths.push_back(chosen);
  } else {
    const auto& segments = std::get<Segmented>(item.source).paths;
    if (segments.empty()) return;
    // The last segment is the one that stitch_segments_if_present() falls back to when the join
    // fails, so it stands for the uploaded file here. It goes first in the list: segments a, b, c
    // give c, a, b.
    chosen = segments.back();
    paths.push_back(chosen);
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) paths.push_back(segments[i]);
  }
  auto settings = shared::get_persisted_settings(app_);
  // False both when the setting is off and when the settings cannot be read; the deletion below
  // therefore tests `settings` once more to tell the two apart.
  const bool keep_all = settings && settings->save_recordings_to_computer;

  for (const auto& path_text : paths) {
    const fs::path path = path_text;
    // Files already moved or deleted are passed over, so running this again for the same item does
    // no harm to them.
    if (!path_exists(path)) continue;
    // Only the file that went to storage, and only with the setting read as
    // off, may be deleted.
    const bool uploaded = item.recording_uploaded && path_text == chosen;
    if (keep_all) {
      // A folder that cannot take the recording leaves it where it is, and
      // the log says where that is.
      auto kept_here = [&](const std::string& why) {
        log::warn(kQueueTarget, "[upload_queue] the recording folder {} cannot take the recording ({}); it is kept at {}",
                  settings->recording_location.string(), why, path_text);
      };
      std::error_code ec;
      fs::create_directories(settings->recording_location, ec);
      if (ec) {
        kept_here(ec.message());
        reporting::report_failure(app_, kQueueTarget, kQueueTarget, "failed to create recording location directory",
                                  reporting::error_context(ec.message()));
        continue;
      }
      // Only the chosen file carries the session id. Otherwise each earlier segment, coming later
      // in the list, would replace the session's index entry, and deleting by session would hit
      // the wrong file.
      const std::optional<std::string> session = path_text == chosen ? item.metadata.session_id : std::nullopt;
      auto moved = move_recording_and_index(path, settings->recording_location / path.filename(), session, saved_);
      if (moved) {
        log::info(kQueueTarget, "recording saved to: {}", moved->string());
        if (path_text == chosen) delete_ignoring(audio::macos::gaps_file_name(path));  // the item carried it
      } else {
        kept_here(moved.error());
        reporting::report_failure(app_, kQueueTarget, kQueueTarget, "failed to copy recording to save location",
                                  reporting::error_context(moved.error()));
      }
      // Ends this file whether the move worked or not, so with the keep setting on no recording
      // reaches the deletion below.
      continue;
    }
    if (uploaded && settings) {
      std::error_code ec;
      fs::remove(path, ec);
      if (ec) {
        reporting::report_failure(app_, kQueueTarget, kQueueTarget, "failed to delete recording",
                                  reporting::error_context(ec.message()));
      } else {
        log::info(kQueueTarget, "recording deleted");
        delete_ignoring(audio::macos::gaps_file_name(path));  // what was missing of it, if listed
      }
      continue;
    }
    // Nothing below deletes. A file that did not go up is reported as a failure, since its audio
    // exists only here; an uploaded one gets here only when the settings could not be read, and is
    // just logged.
    if (!uploaded) {
      reporting::report_failure(app_, kQueueTarget, kQueueTarget, "[upload_queue] kept a recording that was never uploaded",
                                nlohmann::json{{"error", fmt::format("file kept at {}", path_text)}, {"path", path_text}});
    } else {
      log::warn(kQueueTarget, "[upload_queue] settings unreadable, recording kept at {}", path_text);
    }
  }
}

// Unlike cleanup_completed_item(), this deletes the sources whatever the upload state or the keep
// setting, so it fits only where the recording itself is to go.
void StoredUploadQueue::delete_source_files(const QueueItem& item) const {
  for (const auto& p : source_paths(item.source)) {
    if (p.empty()) continue;
    std::error_code ec;
    // remove() also returns false for a file that is not there, but then sets no error, so only
    // real failures are logged.
    if (!fs::remove(p, ec) && ec) {
      log::warn(kQueueTarget, "[upload_queue] failed to delete recording file {}: {}", p, ec.message());
    }
    delete_ignoring(audio::macos::gaps_file_name(p));  // what was missing of it, if listed
  }
}

}  // namespace palvren::upload_queue
