/*
 * Holds pipelines by session id until send_end closes their consumers. Registration wraps a real
 * pipeline in a ClosablePipeline and appends it to the session's list; send_end removes the whole
 * list under the lock and then works on its own copy of the pointers. Shared ownership keeps a
 * pipeline alive while it waits here.
 */
#include "audio/pending_transcription_ends/pending_transcription_ends.hpp"

#include "audio/pipeline.hpp"
#include "logging/log.hpp"

namespace palvren::audio {

namespace {
constexpr std::string_view kTarget = "palvren_desktop::audio::pending_transcription_ends";

class PipelineEntry final : public ClosablePipeline {
 public:
  explicit PipelineEntry(std::shared_ptr<AudioPipeline> pipeline) : pipeline_(std::move(pipeline)) {}
  rt::Task<void> close_consumers() override {
    if (pipeline_) co_await pipeline_->close_consumers();
  }

 private:
  std::shared_ptr<AudioPipeline> pipeline_;
};
}  // namespace

rt::Task<void> PendingTranscriptionEnds::register_pipeline(std::string session_id, std::shared_ptr<AudioPipeline> pipeline) {
  auto entry = std::make_shared<PipelineEntry>(std::move(pipeline));
  co_await register_closable(std::move(session_id), std::move(entry));
}

rt::Task<void> PendingTranscriptionEnds::register_closable(std::string session_id,
                                                           std::shared_ptr<ClosablePipeline> pipeline) {
  // Logged first, because the id is moved into the map below.
  log::info(kTarget, "[PendingTranscriptionEnds] Registered deferred close for session {}", session_id);
  auto guard = co_await entries_.lock();
  (*guard)[std::move(session_id)].push_back(std::move(pipeline));
}

rt::Task<void> PendingTranscriptionEnds::send_end(std::string session_id) {
  std::vector<std::shared_ptr<ClosablePipeline>> pipelines;
  {
    auto guard = co_await entries_.lock();
    auto it = guard->find(session_id);
    if (it == guard->end()) co_return;
    // Taking the list and erasing the entry under one lock means a second send_end for this id
    // finds nothing to close twice.
    pipelines = std::move(it->second);
    guard->erase(it);
  }
  log::info(kTarget, "[PendingTranscriptionEnds] Closing consumers for session {}", session_id);
  for (auto& pipeline : pipelines) {
    auto close = pipeline->close_consumers();
    co_await std::move(close);
    pipeline.reset();
  }
}

rt::Task<std::size_t> PendingTranscriptionEnds::pending_count() {
  auto guard = co_await entries_.lock();
  // Counts sessions, not pipelines: two pipelines under one id give 1.
  co_return guard->size();
}

}  // namespace palvren::audio
