// The layer under every tool computer use starts: one child process at a
// time with a hard deadline, capped output and a kill as soon as the
// emergency halt is raised; the halt check itself; the wall clock in Unix
// milliseconds; secure random bytes; and a private temporary file that is
// removed when its guard goes away.
//
// Threads: run on a worker of the blocking pool (a call holds its thread up
// to the deadline); several calls may run at once. The halt flag is only
// read, never set.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orv::desktop {

// The shell's emergency halt flag, shared with the work that reads it.
using HaltHandle = std::shared_ptr<std::atomic<bool>>;

// A halt seen when the tool had already exited with code 0 (its effect, such
// as input, may have happened). Carries the text of an active stop, so the
// caller can tell this case apart by identity.
inline const base::Sentinel kHaltedAfterExit{"computer use: halted after the tool exited"};

// The tool was killed before it ended on its own (a halt while it ran, or
// the deadline): whatever it was doing may be half done.
inline const base::Sentinel kToolKilled{"computer use: the tool was killed before it finished"};

inline constexpr std::chrono::seconds kBoundedCommandDeadline{3};
inline constexpr std::chrono::milliseconds kBoundedCommandTick{25};
inline constexpr std::size_t kBoundedStdoutCap = 262144;
inline constexpr std::size_t kBoundedStderrCap = 16384;

// Milliseconds since the Unix epoch by the wall clock; 0 before the epoch.
uint64_t now_unix_ms();

// Fails with "Computer-Use halted: Emergency Stop is active" when the flag
// is raised (a missing handle counts as not raised).
[[nodiscard]] base::Result<void> check_emergency_stop(const HaltHandle& halt);

// n bytes from the system's secure random source, or its error text.
[[nodiscard]] base::Result<std::string> SecureRandomBytes(std::size_t n);

// Runs program (an absolute path; no shell, no search) with args, the
// shell's environment and working folder, standard input from /dev/null, in
// a process group of its own. Both pipes are read while it runs; the first
// 256 KiB of stdout and 16 KiB of stderr are kept. The halt flag is checked
// before the start, every 25 ms and after the exit; a halt or the 3-second
// deadline kills the whole group and reaps the child; after an exit the
// group is killed too, so nothing it started outlives the call.
//
// Returns stdout (invalid UTF-8 as U+FFFD, untrimmed) on exit code 0, else
// one of the texts: "Computer-Use halted: Emergency Stop is active",
// "failed spawning {program}: {reason}", "Computer-Use halted mid-operation:
// Emergency Stop triggered", "{program} exited with exit status: {n}:
// {trimmed stderr}" ("signal: {n} ({name})" for a signal), "{program} timed
// out after 3s". A halt raised by the time of a clean exit is the first
// text, wrapped as kHaltedAfterExit; the mid-operation and time-out texts
// are wrapped as kToolKilled.
[[nodiscard]] base::Result<std::string> run_bounded_command(std::string_view program,
                                                            std::span<const std::string> args,
                                                            const HaltHandle& halt);
// The same with the child's whole environment given ("KEY=value" entries):
// the tool sees exactly these variables and no others of the shell's.
[[nodiscard]] base::Result<std::string> run_bounded_command(std::string_view program,
                                                            std::span<const std::string> args,
                                                            const HaltHandle& halt,
                                                            std::vector<std::string> env);

// Text as UTF-8, each maximal invalid sequence replaced by one U+FFFD.
std::string LossyUtf8(std::string_view bytes);

// An empty private file (mode 0600, created exclusively) in the temporary
// folder, removed when the guard is destroyed; the guard holds no open
// descriptor.
class TempFileGuard {
 public:
  // "{prefix}-{24 lowercase hex digits}.{extension}" in the temporary folder
  // ($TMPDIR, else /tmp). Errors: "failed generating temp filename
  // randomness: {}", "failed creating secure temp file: {}".
  [[nodiscard]] static base::Result<TempFileGuard> create_secure(std::string_view prefix, std::string_view extension);

  TempFileGuard(TempFileGuard&& other) noexcept;
  TempFileGuard& operator=(TempFileGuard&& other) noexcept;
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard();

  const std::string& path() const { return path_; }

 private:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  void Remove() noexcept;
  std::string path_;  // empty once moved from
};

}  // namespace orv::desktop
