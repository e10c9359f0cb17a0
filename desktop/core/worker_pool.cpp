#include "desktop/core/worker_pool.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

#include "internal/base/thread.h"

namespace orv::desktop {

WorkerPool::WorkerPool(std::size_t threads, std::string name) {
  if (name.size() > 12) name.resize(12);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    // Fewer threads than asked serve the same queue; with none at all a job
    // runs on the thread that posts it.
    auto started = base::StartThread("desktop worker", [this] { Loop(); });
    if (!started) {
      std::fprintf(stderr, "[orv-desktop] %s\n", started.error().message().c_str());
      break;
    }
    threads_.push_back(std::move(*started));
    const std::string thread_name = name + "-" + std::to_string(i);
    pthread_setname_np(threads_.back().native_handle(), thread_name.c_str());
  }
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Post(std::function<void()> job) {
  if (threads_.empty()) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return false;
    }
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[orv-desktop] background job failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[orv-desktop] background job failed\n");
    }
    return true;
  }
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    jobs_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::Loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[orv-desktop] background job failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[orv-desktop] background job failed\n");
    }
  }
}

}  // namespace orv::desktop
