#pragma once
// Stopped pipelines whose live-transcription streams stay open until the
// upload queue has dealt with their session.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace palvren::audio {

class AudioPipeline;

// What send_end closes: the pipeline itself, or a stand-in in tests.
class ClosablePipeline {
 public:
  virtual ~ClosablePipeline() = default;
  virtual rt::Task<void> close_consumers() = 0;
};

class PendingTranscriptionEnds {
 public:
  // Keeps every pipeline registered under a session, in registration order
  // (a resumed recording adds a second one); none is released unclosed.
  rt::Task<void> register_pipeline(std::string session_id, std::shared_ptr<AudioPipeline> pipeline);
  rt::Task<void> register_closable(std::string session_id, std::shared_ptr<ClosablePipeline> pipeline);
  // Takes the session's pipelines out and, with the lock released, closes
  // their consumers, first registered first. Safe for any id at any time.
  rt::Task<void> send_end(std::string session_id);

  // Sessions waiting (for diagnostics and tests).
  rt::Task<std::size_t> pending_count();

 private:
  rt::Mutex<std::map<std::string, std::vector<std::shared_ptr<ClosablePipeline>>>> entries_;
};

}  // namespace palvren::audio
