#include "desktop/core/worker_pool.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace orv::desktop {

WorkerPool::WorkerPool(std::size_t threads, std::string name) {
  if (name.size() > 12) name.resize(12);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { Loop(); });
    const std::string thread_name = name + "-" + std::to_string(i);
    pthread_setname_np(threads_.back().native_handle(), thread_name.c_str());
  }
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Post(std::function<void()> job) {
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
