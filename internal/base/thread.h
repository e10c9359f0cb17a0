// Starting a thread as a value: a system with no thread to give (a task or
// process limit reached) is an error the caller handles, never an exception
// that escapes and ends the process. Every thread the node starts goes
// through StartThread.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "internal/base/error.h"

namespace orv::base {

// Wrapped with what the thread was for and the system's reason.
inline const Sentinel kNoThread{"no thread available"};

// Starts fn on a new thread named by what (its first 15 bytes, the most a
// thread name holds). On failure nothing runs, fn is destroyed on the
// calling thread, and the error says what the thread was for ("terminal
// closer") and why it could not start.
[[nodiscard]] Result<std::thread> StartThread(std::string_view what, std::function<void()> fn);

// For tests: while an instance lives, every StartThread of the process
// fails as if the system had no thread left, after the first `allow` starts.
class ThreadStartFault {
 public:
  explicit ThreadStartFault(int allow = 0);
  ~ThreadStartFault();
  ThreadStartFault(const ThreadStartFault&) = delete;
  ThreadStartFault& operator=(const ThreadStartFault&) = delete;
};

}  // namespace orv::base
