/*
 * Checks a registry that keeps pipelines by session id until that session's end is sent, then
 * closes them. The fake pipeline appends its name to a vector owned by the test once its close has
 * run to the end, so the vector shows which closes finished and in what order. The vector has to
 * outlive every close, because the pipelines hold a reference to it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "audio/audio_test_support.hpp"
#include "audio/pending_transcription_ends/pending_transcription_ends.hpp"
#include "runtime/channel.hpp"
#include "runtime/time.hpp"
#include "support/test_runtime.hpp"

namespace palvren::audio {
namespace {

class FakePipeline final : public ClosablePipeline {
 public:
  FakePipeline(std::vector<std::string>& log, std::string name, std::chrono::seconds delay = {})
      : log_(log), name_(std::move(name)), delay_(delay) {}
  rt::Task<void> close_consumers() override {
    // The name is added after the sleep, so a close still in progress leaves nothing in the log.
    if (delay_.count() > 0) co_await rt::sleep(delay_);
    log_.push_back(name_);
  }

 private:
  std::vector<std::string>& log_;
  std::string name_;
  std::chrono::seconds delay_;
};

TEST(PendingTranscriptionEndsTest, EndsEveryPipelineOfASessionOnceInOrder) {
  palvren::testing::TestRuntime runtime;
  audio::testing::ScopedLogCapture logs;
  PendingTranscriptionEnds ends;
  std::vector<std::string> closed;

  runtime.run_value(ends.send_end("unknown"));
  EXPECT_TRUE(logs->lines().empty());

  // "first" needs two seconds and "second" none. The order first, second therefore shows that
  // closes run one after another in registration order; run side by side, "second" would finish
  // first.
  runtime.run_value(ends.register_closable("s", std::make_shared<FakePipeline>(closed, "first", std::chrono::seconds(2))));
  runtime.run_value(ends.register_closable("s", std::make_shared<FakePipeline>(closed, "second")));
  runtime.run_value(ends.register_closable("other", std::make_shared<FakePipeline>(closed, "other")));
  EXPECT_EQ(logs->count("[PendingTranscriptionEnds] Registered deferred close for session s"), 2u);

  runtime.run_value(ends.send_end("s"));
  EXPECT_EQ(closed, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(logs->count("[PendingTranscriptionEnds] Closing consumers for session s"), 1u);

  runtime.run_value(ends.send_end("s"));
  EXPECT_EQ(closed.size(), 2u);
  EXPECT_EQ(logs->count("[PendingTranscriptionEnds] Closing consumers for session s"), 1u);
  // The one entry left is "other": ending "s" leaves other sessions registered.
  EXPECT_EQ(runtime.run_value(ends.pending_count()), 1u);
}

TEST(PendingTranscriptionEndsTest, ASlowCloseHoldsNoLock) {
  palvren::testing::TestRuntime runtime;
  PendingTranscriptionEnds ends;
  std::vector<std::string> closed;
  runtime.run_value(ends.register_closable("s", std::make_shared<FakePipeline>(closed, "slow", std::chrono::seconds(60))));
  auto ending = runtime.spawn(ends.send_end("s"));
  runtime.poll();
  ASSERT_FALSE(ending.is_finished());
  // Registration and another session's end go through while the close waits.
  auto reg = runtime.spawn(ends.register_closable("t", std::make_shared<FakePipeline>(closed, "t")));
  // Both tasks run in the same poll, and this end has to find the registration spawned just before
  // it.
  auto other = runtime.spawn(ends.send_end("t"));
  runtime.poll();
  EXPECT_TRUE(reg.is_finished());
  EXPECT_TRUE(other.is_finished());
  EXPECT_EQ(closed, (std::vector<std::string>{"t"}));
  runtime.advance(std::chrono::seconds(60));
  EXPECT_TRUE(ending.is_finished());
  EXPECT_EQ(closed, (std::vector<std::string>{"t", "slow"}));
}

}  // namespace
}  // namespace palvren::audio
