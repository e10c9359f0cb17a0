#include "internal/base/thread.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <system_error>

namespace orv::base {
namespace {

// Starts still allowed while a fault is armed; negative: no fault.
std::atomic<int> fault_allow{-1};

bool FaultFires() {
  int n = fault_allow.load();
  while (n >= 0) {
    if (n == 0) return true;
    if (fault_allow.compare_exchange_weak(n, n - 1)) return false;
  }
  return false;
}

}  // namespace

Result<std::thread> StartThread(std::string_view what, std::function<void()> fn) {
  std::string reason;
  if (FaultFires()) {
    reason = std::strerror(EAGAIN);
  } else {
    try {
      // Named by what it is for, so a thread list (top -H, /proc, a
      // debugger) says whose each thread is; the kernel keeps 15 bytes.
      return std::thread([name = std::string(what.substr(0, 15)), fn = std::move(fn)] {
        pthread_setname_np(pthread_self(), name.c_str());
        fn();
      });
    } catch (const std::system_error& e) {
      reason = e.code().message();
    } catch (const std::bad_alloc&) {
      reason = "out of memory";
    }
  }
  std::string detail(what);
  detail += ": ";
  detail += reason;
  return Fail(Error(kNoThread).Wrap(detail));
}

ThreadStartFault::ThreadStartFault(int allow) { fault_allow.store(allow < 0 ? 0 : allow); }
ThreadStartFault::~ThreadStartFault() { fault_allow.store(-1); }

}  // namespace orv::base
