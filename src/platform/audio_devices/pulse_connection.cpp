/*
 * Brings up one libpulse context on its own loop thread and lets other threads block until it has
 * moved on. connect() builds the loop and the context, starts the thread, then sleeps until the
 * state callback reports ready before it subscribes and runs the first read. A waiting thread
 * sleeps in pa_threaded_mainloop_wait() and is woken by signal() from a callback. close() stops
 * the thread before it frees either object.
 */
#include "platform/audio_devices/pulse_connection.hpp"

namespace palvren::platform::audio_devices {

tl::expected<void, std::string> PulseConnection::connect(const std::string& application, pa_subscription_mask_t mask,
                                                         pa_context_subscribe_cb_t on_event, void* data,
                                                         const std::function<bool()>& first_read) {
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) return tl::make_unexpected(std::string("cannot create the PulseAudio main loop"));
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, application.c_str());
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), application.c_str(), props);
  pa_proplist_free(props);
  if (context_ == nullptr) return tl::make_unexpected(std::string("cannot create a PulseAudio context"));
  // The wait loop further down relies on this callback to wake it, so it is set before the
  // connection can change state.
  pa_context_set_state_callback(context_, &PulseConnection::on_state, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return tl::make_unexpected(std::string(pa_strerror(pa_context_errno(context_))));
  }
  if (pa_threaded_mainloop_start(loop_) < 0) return tl::make_unexpected(std::string("cannot start the main loop"));
  // From here the loop thread runs, so the context is touched only under the lock;
  // pa_threaded_mainloop_wait() lets go of it while asleep.
  LoopLock lock(loop_);
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) return tl::make_unexpected(std::string(pa_strerror(pa_context_errno(context_))));
    pa_threaded_mainloop_wait(loop_);
  }
  pa_context_set_subscribe_callback(context_, on_event, data);
  wait(pa_context_subscribe(context_, mask, &PulseConnection::on_success, this));
  if (first_read && !first_read()) {
    return tl::make_unexpected(std::string("cannot read the sources of the PulseAudio server"));
  }
  return {};
}

void PulseConnection::close() {
  if (loop_ == nullptr) return;
  // The loop lock must not be held here: the stop joins the loop thread, which may need the lock
  // to finish.
  pa_threaded_mainloop_stop(loop_);
  if (context_ != nullptr) {
    // Disconnecting changes the context's state, which would otherwise call on_state during
    // teardown.
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
}

void PulseConnection::wait(pa_operation* op) {
  if (op == nullptr) return;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
  pa_operation_unref(op);
}

bool PulseConnection::wait_until(const std::function<bool()>& done) {
  while (!done() && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) pa_threaded_mainloop_wait(loop_);
  return done();
}

void PulseConnection::on_state(pa_context*, void* self) { static_cast<PulseConnection*>(self)->signal(); }
void PulseConnection::on_success(pa_context*, int, void* self) { static_cast<PulseConnection*>(self)->signal(); }

}  // namespace palvren::platform::audio_devices
