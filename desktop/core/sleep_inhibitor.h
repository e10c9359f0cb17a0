// The sleep inhibitor: one child process that keeps the machine awake for
// exactly as long as it runs. On macOS it is `caffeinate -i -w <shell pid>`;
// on Linux `systemd-inhibit` holding a sleep and idle lock of the login
// manager around `tail --pid=<shell pid> -f /dev/null`. Both end by
// themselves when the shell's process ends, however it ends.
//
// Threads: not thread-safe; the owner holds it behind its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace orv::desktop {

// What the sleep inhibitor reports. Every key is written.
struct SleepInhibitorStatus {
  bool active = false;
  std::string backend;
  std::optional<uint32_t> pid;
  std::string ToJson() const;
};

// How a platform keeps the machine awake.
struct SleepInhibitorBackend {
  // Reported in the status: "macos-caffeinate" or "systemd-inhibit".
  std::string name;
  // The child's whole argv for the shell's process id.
  std::function<std::vector<std::string>(int shell_pid)> argv;
  // The start failure's text before the system's reason.
  std::string start_failure;
  // A child that ends within this time after its start did not take hold
  // (systemd-inhibit ends at once when no login manager answers); its
  // standard error then gives the reason. Zero: no such wait.
  std::chrono::milliseconds settle{0};
};

// `tool -i -w <pid>`; tool is /usr/bin/caffeinate outside tests.
SleepInhibitorBackend caffeinate_backend(std::string tool = "/usr/bin/caffeinate");
// `tool --what=sleep:idle --who=... --why=... --mode=block tail
// --pid=<pid> -f /dev/null`; tool is /usr/bin/systemd-inhibit outside tests.
SleepInhibitorBackend systemd_inhibit_backend(std::string tool = "/usr/bin/systemd-inhibit",
                                              std::string tail = "/usr/bin/tail");
// The backend of the platform this program was built for.
SleepInhibitorBackend platform_sleep_backend();

class SleepInhibitor {
 public:
  explicit SleepInhibitor(SleepInhibitorBackend backend = platform_sleep_backend());
  // Releases the child.
  ~SleepInhibitor();
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;
  // Takes over the other's child; an assignment releases its own first.
  SleepInhibitor(SleepInhibitor&& other) noexcept;
  SleepInhibitor& operator=(SleepInhibitor&& other) noexcept;

  // Nothing when unchanged. On: starts the child (its own process group, the
  // three standard streams on the null device, no blocked signal); a failed
  // start changes nothing and fails with the backend's text and the reason.
  // Off: release.
  base::Result<SleepInhibitorStatus> set_enabled(bool on);
  // Kills the child's group, reaps the child, switches off. Never fails.
  void release();
  SleepInhibitorStatus status() const;

 private:
  SleepInhibitorBackend backend_;
  std::optional<int> child_;
  bool enabled_ = false;
};

}  // namespace orv::desktop
