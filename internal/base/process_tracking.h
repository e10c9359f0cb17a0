// Private to the child-process module: the tracking of every process a child
// starts (its cgroup, or the marker its descendants inherit), and the
// registry of the children a Process owns, which the orphan reaper leaves
// alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace orv::base::tracking {

// One tracked child and everything it starts.
struct Job {
  std::string marker_name;   // the environment variable every member carries
  std::string marker_value;  // this job's own value of it
  std::string cgroup;        // the job's cgroup folder; empty when it has none
};

// A new job: a marker of its own and, where this process can make one, a
// cgroup of its own.
std::unique_ptr<Job> NewJob();
// Moves the just started child into the job's cgroup; without success the
// job goes on with its marker alone.
void Adopt(Job& job, pid_t pid);
// Sends sig once to every live member of the job (never to this process).
// Returns how many were found.
int SignalJob(const Job& job, int sig);
// SIGKILL to every member until none is left (or the limit has passed),
// reaping adopted orphans on the way.
void KillJob(const Job& job, std::chrono::milliseconds limit);
// Removes the job's cgroup folder once it is empty.
void RemoveJob(Job& job, std::chrono::milliseconds limit);

// The children a Process owns: the orphan reaper never waits for them.
// Start holds the lock from the spawn until the child is registered.
std::mutex& OwnedMutex();
void AddOwnedLocked(pid_t pid);
void DropOwned(pid_t pid);

}  // namespace orv::base::tracking
