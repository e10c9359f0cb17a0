#include "internal/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/base/codec.h"
#include "internal/base/random.h"

namespace orv::base {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

Error IoError(std::string_view op, const std::filesystem::path& p, int err) {
  std::string d(op);
  d += ' ';
  d += p.string();
  d += ": ";
  d += ErrnoText(err);
  return Error(kFileIO).Wrap(d);
}

// Writes all of data to fd, retrying short writes and interrupts.
int WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Flushes fd to stable storage. On macOS fsync leaves data in the drive's
// cache; F_FULLFSYNC does not.
int SyncFd(int fd) {
#if defined(__APPLE__) && defined(F_FULLFSYNC)
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

std::string HexSuffix() {
  return Hex(RandomBytes(8));
}

}  // namespace

namespace {

// Writes data into a new temporary file of path's folder and puts it in place
// with rename (replace) or link (create only). Every error names path: a
// full disk is reported for the file being written, not for the temporary.
Result<> WriteAtomic(const std::filesystem::path& path, std::string_view data,
                     std::string_view temp_prefix, bool replace) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  if (path.filename().empty()) return Fail(kFileIO, "write " + path.string() + ": not a file name");

  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = folder / (std::string(temp_prefix) + HexSuffix());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST && errno != EINTR) return Fail(IoError("create", path, errno));
  }
  if (fd < 0) return Fail(IoError("create", path, EEXIST));

  auto abandon = [&](std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return Fail(IoError(op, path, err));
  };

  // The umask may have narrowed the mode further; the file is exactly 0600.
  if (::fchmod(fd, 0600) != 0) return abandon("chmod", errno);
  if (int err = WriteAll(fd, data); err != 0) return abandon("write", err);
  if (SyncFd(fd) != 0) return abandon("sync", errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0 && errno != EINTR) return abandon("close", errno);
  if (replace) {
    if (::rename(temp.c_str(), path.c_str()) != 0) return abandon("rename", errno);
  } else {
    if (::link(temp.c_str(), path.c_str()) != 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      if (err == EEXIST) return Fail(Error(kFileExists).Wrap("create " + path.string()));
      return Fail(IoError("create", path, err));
    }
    ::unlink(temp.c_str());
  }

  // Make the rename (or link) itself durable.
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(IoError("open", folder, errno));
  int serr = 0;
  if (SyncFd(dfd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EBADF) serr = errno;
  ::close(dfd);
  if (serr != 0) return Fail(IoError("sync", folder, serr));
  return {};
}

bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<> Write0600(const std::filesystem::path& path, std::string_view data,
                   std::string_view temp_prefix) {
  return WriteAtomic(path, data, temp_prefix, true);
}

Result<> Create0600(const std::filesystem::path& path, std::string_view data,
                    std::string_view temp_prefix) {
  return WriteAtomic(path, data, temp_prefix, false);
}

std::size_t RemoveStaleTemporaries(const std::filesystem::path& folder,
                                   std::string_view temp_prefix, std::chrono::seconds max_age) {
  constexpr std::size_t kHexDigits = 16;  // HexSuffix: 8 random bytes
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dfd < 0) return 0;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return 0;
  }
  const auto now = std::chrono::system_clock::now();
  std::size_t removed = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() != temp_prefix.size() + kHexDigits || !name.starts_with(temp_prefix) ||
        !IsLowerHex(name.substr(temp_prefix.size()))) {
      continue;
    }
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now - changed < max_age) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

Result<> MakeAll(const std::filesystem::path& path, unsigned mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(IoError("mkdir", path, ENOTDIR));
  }
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto r = MakeAll(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int e = errno;
    // Lost a race with another creator, or the path ends in "." or "..".
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(IoError("mkdir", path, e));
  }
  return {};
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  auto r = ReadFileIfExists(path);
  if (!r) return Fail(r.error());
  if (!r->has_value()) return Fail(IoError("open", path, ENOENT));
  return std::move(**r);
}

Result<std::optional<std::string>> ReadFileIfExists(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(IoError("open", path, errno));
  }
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(IoError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

FileLock::FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the only descriptor of the open file releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

Result<FileLock> FileLock::Acquire(const std::filesystem::path& lock_path) {
  return Open(lock_path, true);
}

Result<FileLock> FileLock::TryAcquire(const std::filesystem::path& lock_path) {
  return Open(lock_path, false);
}

Result<bool> FileLock::IsHeld(const std::filesystem::path& lock_path) {
  int fd = -1;
  do {
    fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return Fail(IoError("open", lock_path, errno));
  }
  for (;;) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
      ::flock(fd, LOCK_UN);
      ::close(fd);
      return false;
    }
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return true;
    return Fail(IoError("lock", lock_path, err));
  }
}

Result<FileLock> FileLock::Open(const std::filesystem::path& lock_path, bool wait) {
  int fd = -1;
  do {
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(IoError("open", lock_path, errno));
  for (;;) {
    if (::flock(fd, wait ? LOCK_EX : (LOCK_EX | LOCK_NB)) == 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Fail(kLocked, lock_path.string());
    return Fail(IoError("lock", lock_path, err));
  }
  return FileLock(fd);
}

}  // namespace orv::base
