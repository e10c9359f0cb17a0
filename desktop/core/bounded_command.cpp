#include "desktop/core/bounded_command.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "internal/base/codec.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace orv::desktop {
namespace {

constexpr std::string_view kHaltedText = "Computer-Use halted: Emergency Stop is active";
constexpr std::string_view kHaltedMidText = "Computer-Use halted mid-operation: Emergency Stop triggered";

// "exit status: N", or "signal: N (SIGNAME)".
std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    std::string t = "signal: " + std::to_string(sig);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    if (const char* name = ::sigabbrev_np(sig)) t += std::string(" (SIG") + name + ")";
#endif
#ifdef WCOREDUMP
    if (WCOREDUMP(status)) t += " (core dumped)";
#endif
    return t;
  }
  return "unknown wait status " + std::to_string(status);
}

// The system's reason of a start failure, without the process module's
// own wording around it.
std::string StartFailureReason(const base::Error& err, const std::string& program) {
  const std::string& m = err.message();
  const std::string prefix = std::string(base::kStartFailed.text()) + ": " + program + ": ";
  if (m.starts_with(prefix)) return m.substr(prefix.size());
  return m;
}

}  // namespace

uint64_t now_unix_ms() {
  struct timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

base::Result<void> check_emergency_stop(const HaltHandle& halt) {
  if (halt && halt->load(std::memory_order_seq_cst)) return base::FailText(std::string(kHaltedText));
  return {};
}

base::Result<std::string> SecureRandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::FailText(std::strerror(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string LossyUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // The length of the sequence and the range its second byte must lie in.
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (need == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // The longest valid prefix of the sequence; a cut one is one U+FFFD.
    std::size_t len = 1;
    while (len < need && i + len < s.size()) {
      const unsigned char c = byte(i + len);
      const unsigned char min = len == 1 ? lo : 0x80;
      const unsigned char max = len == 1 ? hi : 0xBF;
      if (c < min || c > max) break;
      ++len;
    }
    if (len == need) {
      out.append(s.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    i += len;
  }
  return out;
}

base::Result<std::string> run_bounded_command(std::string_view program, std::span<const std::string> args,
                                              const HaltHandle& halt) {
  return run_bounded_command(program, args, halt, base::ChildEnvironment());
}

base::Result<std::string> run_bounded_command(std::string_view program, std::span<const std::string> args,
                                              const HaltHandle& halt, std::vector<std::string> env) {
  ORV_RETURN_IF_ERROR(check_emergency_stop(halt));
  const std::string prog(program);
  // Only a full path: never a search that a changed PATH or folder could
  // redirect to another program.
  if (prog.empty() || prog.front() != '/') {
    return base::FailText("failed spawning " + prog + ": program path is not absolute");
  }

  base::RunOptions o;
  o.process.argv.reserve(args.size() + 1);
  o.process.argv.push_back(prog);
  o.process.argv.insert(o.process.argv.end(), args.begin(), args.end());
  o.process.env = std::move(env);
  o.process.new_process_group = true;
  o.timeout = kBoundedCommandDeadline;
  o.max_stdout = kBoundedStdoutCap;
  o.max_stderr = kBoundedStderrCap;
  o.halt = [halt] { return halt && halt->load(std::memory_order_seq_cst); };
  o.halt_every = kBoundedCommandTick;
  o.kill_grace = std::chrono::milliseconds(0);
  o.kill_group_on_exit = true;
  auto ran = base::Run(std::move(o));
  if (!ran) return base::FailText("failed spawning " + prog + ": " + StartFailureReason(ran.error(), prog));
  const base::RunResult& r = *ran;
  if (r.halted) {
    // Raised between the first check and the start: nothing ran.
    if (r.wait_status == -1) return base::FailText(std::string(kHaltedText));
    return base::Fail(base::Error(kToolKilled).WithText(std::string(kHaltedMidText)));
  }
  if (r.timed_out) {
    return base::Fail(base::Error(kToolKilled).WithText(
        prog + " timed out after " + std::to_string(kBoundedCommandDeadline.count()) + "s"));
  }
  if (WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) {
    // The tool may have done its work; a stop raised meanwhile still wins,
    // and the caller can tell this case by its identity.
    if (auto stop = check_emergency_stop(halt); !stop) {
      return base::Fail(base::Error(kHaltedAfterExit).WithText(std::string(kHaltedText)));
    }
    return LossyUtf8(r.out);
  }
  const std::string err = LossyUtf8(r.err);
  return base::FailText(prog + " exited with " + WaitStatusText(r.wait_status) + ": " +
                        std::string(base::TrimSpace(err)));
}

// ---- TempFileGuard ---------------------------------------------------------------

base::Result<TempFileGuard> TempFileGuard::create_secure(std::string_view prefix, std::string_view extension) {
  auto random = SecureRandomBytes(12);
  if (!random) return base::FailText("failed generating temp filename randomness: " + random.error().message());
  // The folder the system designates ($TMPDIR, else /tmp); one that is
  // missing fails the creation rather than sending the file elsewhere.
  const char* env_dir = ::getenv("TMPDIR");
  std::string path = env_dir != nullptr && *env_dir != '\0' ? env_dir : "/tmp";
  if (path.back() != '/') path += '/';
  path += std::string(prefix) + "-" + base::Hex(*random) + "." + std::string(extension);
  // Exclusive: nothing that already sits at the path (a file, a link planted
  // by someone else) is ever opened.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::FailText(std::string("failed creating secure temp file: ") + std::strerror(errno));
  // The mode is 0600 whatever the umask says.
  if (::fchmod(fd, 0600) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return base::FailText(std::string("failed creating secure temp file: ") + std::strerror(e));
  }
  ::close(fd);
  return TempFileGuard(std::move(path));
}

TempFileGuard::TempFileGuard(TempFileGuard&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}

TempFileGuard& TempFileGuard::operator=(TempFileGuard&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, std::string());
  }
  return *this;
}

TempFileGuard::~TempFileGuard() { Remove(); }

void TempFileGuard::Remove() noexcept {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace orv::desktop
