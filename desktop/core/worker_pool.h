// A small fixed pool of long-lived threads for the shell's blocking work
// (node start, restart, mode changes, status questions), so the event loop
// never waits on them. The node child is started from one of these threads,
// which live until the pool is stopped.
//
// Threads: Post may be called from any thread; Stop and the destructor from
// the owner only. Work still queued at Stop, or posted after it, is dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::desktop {

class WorkerPool {
 public:
  // name: the threads' name prefix (at most 12 characters are kept).
  WorkerPool(std::size_t threads, std::string name);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues one job; false when the pool is stopped. A job that throws is
  // caught at the thread boundary and dropped.
  bool Post(std::function<void()> job);
  // Drops the queued jobs, waits for the running ones and joins the
  // threads. Safe to repeat.
  void Stop();

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orv::desktop
