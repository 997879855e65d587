#pragma once
// SIGINT, SIGTERM and SIGHUP turned into a call on an ordinary thread. The signal
// handler only writes the signal number into a pipe (async-signal-safe); a
// watcher thread reads it and calls `on_signal`. One watcher at a time; the
// previous handlers come back when it is destroyed.

#include <functional>
#include <memory>
#include <thread>

namespace palvren::shell {

class SignalWatcher {
 public:
  // nullptr when another watcher is active or the pipe cannot be made.
  static std::unique_ptr<SignalWatcher> start(std::function<void(int signal)> on_signal);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  SignalWatcher() = default;
  std::thread thread_;
};

}  // namespace palvren::shell
