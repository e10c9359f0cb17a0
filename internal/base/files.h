// Node-home file helpers: atomic private writes and short advisory locks.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orv::base {

inline const Sentinel kFileIO{"file: i/o error"};
inline const Sentinel kLocked{"file: locked by another process"};
inline const Sentinel kFileExists{"file: already exists"};

// Replaces path with data atomically: temporary file (prefix, same folder,
// O_CLOEXEC, 0600) → write → fsync → rename → fsync the folder. After a
// failure the old file is intact and no temporary file remains (only a failed
// sync of the folder, after the rename, leaves the new file in place).
// Failures are kFileIO naming the path (never the temporary file).
[[nodiscard]] Result<> Write0600(const std::filesystem::path& path, std::string_view data,
                   std::string_view temp_prefix = ".orv-");

// Like Write0600, but never replaces a file: the complete file appears under
// its name (hard link of the synced temporary) only when nothing is there
// yet; otherwise kFileExists naming the path, and nothing changes.
[[nodiscard]] Result<> Create0600(const std::filesystem::path& path, std::string_view data,
                    std::string_view temp_prefix = ".orv-");

// Removes, from folder, the regular files named temp_prefix followed by 16
// lowercase hex digits (the temporaries of Write0600 and Create0600) whose
// last change is older than max_age: leftovers of a writer that was killed.
// No writer keeps its temporary for long, so a minute is a safe age. Returns
// how many were removed; failures are skipped.
std::size_t RemoveStaleTemporaries(const std::filesystem::path& folder,
                                   std::string_view temp_prefix = ".orv-",
                                   std::chrono::seconds max_age = std::chrono::seconds(60));
// The temporary prefixes a writer in the node home uses or has used:
// ".orv-" now, ".auth-" by the pairing store of earlier versions. The home's
// start-up sweep removes stale temporaries of each.
inline constexpr std::string_view kHomeTempPrefixes[] = {".orv-", ".auth-"};
// mkdir -p: creates path and every missing parent with mode (before the
// umask); folders that exist keep their mode. A non-folder on the way is
// kFileIO naming it.
[[nodiscard]] Result<> MakeAll(const std::filesystem::path& path, unsigned mode);

[[nodiscard]] Result<std::string> ReadFile(const std::filesystem::path& path);
// Like ReadFile, but a missing file is an empty optional rather than an error.
[[nodiscard]] Result<std::optional<std::string>> ReadFileIfExists(const std::filesystem::path& path);

// An exclusive flock(2) on a lock file, released on destruction.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  // Blocks until the lock is held (for read-modify-write of a shared file).
  [[nodiscard]] static Result<FileLock> Acquire(const std::filesystem::path& lock_path);
  // Fails with kLocked at once when another process holds it.
  [[nodiscard]] static Result<FileLock> TryAcquire(const std::filesystem::path& lock_path);
  bool held() const { return fd_ >= 0; }
  // Whether some open lock on lock_path holds it now (this process's own
  // FileLock included). A missing file is not held. Finds out by taking and
  // at once dropping a shared lock; never creates the file. Errors (an
  // unreadable file) are returned: callers decide which way to fail.
  [[nodiscard]] static Result<bool> IsHeld(const std::filesystem::path& lock_path);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  [[nodiscard]] static Result<FileLock> Open(const std::filesystem::path& lock_path, bool wait);
  int fd_ = -1;
};

}  // namespace orv::base
