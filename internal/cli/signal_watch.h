// Turns SIGINT and SIGTERM into the cancellation of a context for as long as
// a foreground command (serve, relay serve) runs; with on_child, SIGCHLD
// calls it (on the watch's thread).
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

#include "internal/base/cancel.h"
#include "internal/base/thread.h"

namespace orv::cli {

// The signals are blocked in every thread (threads started later inherit the
// mask) and taken by one waiting thread, which cancels the context at the
// first; later ones are absorbed until the watch is released. Without a thread
// for it (the system had none to give) the signals keep their default
// action: they still end the process, only not cleanly.
class SignalWatch {
 public:
  explicit SignalWatch(base::Context ctx, std::function<void()> on_child = nullptr) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    if (on_child) sigaddset(&set_, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    auto started = base::StartThread("signal watch", [this, ctx, on_child = std::move(on_child)] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        if (released_.load()) return;
        if (sig == SIGCHLD) {
          on_child();
          continue;
        }
        ctx.Cancel();
      }
    });
    if (started) {
      thread_ = std::move(*started);
    } else {
      pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
  }
  ~SignalWatch() {
    if (!thread_.joinable()) return;
    released_.store(true);
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
  std::atomic<bool> released_{false};
  std::thread thread_;
};

}  // namespace orv::cli
