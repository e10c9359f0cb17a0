// Tracking every process a child starts: a cgroup v2 per child where this
// process may make one, and always a marker in the environment (a variable
// named for this node, valued for the child) that descendants inherit
// whatever session or process group they move to. Members are found by
// reading /proc: only processes of this user whose environment holds the
// exact marker entry are ever signalled, through a pidfd opened before the
// check so that a reused process id cannot be hit.
#include "internal/base/process_tracking.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/json.hpp>

#include "internal/base/codec.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/random.h"

namespace orv::base {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kMarkerPrefix = "ORV_JOB_";
constexpr std::string_view kCgroupPrefix = "orv-";
constexpr milliseconds kEndLimit{5000};

struct Global {
  std::mutex mu;
  std::string marker;      // ORV_JOB_<16 hex>
  // The cgroup folder the job cgroups ("orv-<id>-<job>") are made in: this
  // process's own; empty = none.
  std::string cgroup_dir;
};

Global& G() {
  static Global* g = new Global();  // never destroyed: children may outlive static destruction
  return *g;
}

std::atomic<bool> g_subreaper{false};

std::string MarkerLocked() {
  Global& g = G();
  if (g.marker.empty()) g.marker = std::string(kMarkerPrefix) + Hex(RandomBytes(8));
  return g.marker;
}

bool ValidMarker(std::string_view m) {
  if (!m.starts_with(kMarkerPrefix) || m.size() != kMarkerPrefix.size() + 16) return false;
  for (char c : m.substr(kMarkerPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A whole small file (a /proc or cgroup entry); nullopt when unreadable.
std::optional<std::string> ReadEntry(const std::string& path, std::size_t cap = std::size_t{8} << 20) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() >= cap) break;
  }
  ::close(fd);
  return out;
}

bool WriteEntry(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(data.size());
}

void ForEachPid(const std::function<void(pid_t)>& fn) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || v <= 0) continue;
    fn(static_cast<pid_t>(v));
  }
  ::closedir(d);
}

// Whether the process's real and effective user are this process's.
bool SameUser(pid_t pid) {
  auto st = ReadEntry("/proc/" + std::to_string(pid) + "/status", 65536);
  if (!st) return false;
  auto at = st->find("\nUid:");
  if (at == std::string::npos) return false;
  unsigned long real = 0, eff = 0;
  if (std::sscanf(st->c_str() + at + 5, "%lu %lu", &real, &eff) != 2) return false;
  return real == ::getuid() && eff == ::geteuid();
}

// Whether the environment of pid holds name=value (value empty: any value
// of name).
bool CarriesMarker(pid_t pid, std::string_view name, std::string_view value) {
  auto env = ReadEntry("/proc/" + std::to_string(pid) + "/environ");
  if (!env || env->empty()) return false;  // gone, someone else's, or a zombie
  std::string_view rest(*env);
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    std::string_view entry = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    if (entry.size() <= name.size() || !entry.starts_with(name) || entry[name.size()] != '=') continue;
    if (value.empty() || entry.substr(name.size() + 1) == value) return true;
  }
  return false;
}

int PidfdOpen(pid_t pid) {
#if defined(SYS_pidfd_open)
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// One pass over every process: sig to each of this user's that carries the
// marker. Returns how many were signalled.
int SignalByMarker(std::string_view name, std::string_view value, int sig) {
  const pid_t self = ::getpid();
  int count = 0;
  ForEachPid([&](pid_t pid) {
    if (pid == self) return;
    // The pidfd first: should the process end and its id be reused after
    // the checks, the signal goes nowhere rather than to a stranger.
    int pidfd = PidfdOpen(pid);
    if (pidfd < 0 && errno != ENOSYS) return;
    if (SameUser(pid) && CarriesMarker(pid, name, value)) {
      int rc;
#if defined(SYS_pidfd_send_signal)
      rc = pidfd >= 0 ? static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)) : ::kill(pid, sig);
#else
      rc = ::kill(pid, sig);
#endif
      if (rc == 0) ++count;
    }
    if (pidfd >= 0) ::close(pidfd);
  });
  return count;
}

// ---- cgroups ----

// The cgroup v2 folder of this process, or empty.
std::string OwnCgroupDir() {
  auto cg = ReadEntry("/proc/self/cgroup", 65536);
  auto mi = ReadEntry("/proc/self/mountinfo");
  if (!cg || !mi) return {};
  std::string rel;
  for (std::string_view rest(*cg); !rest.empty();) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.starts_with("0::")) rel = std::string(line.substr(3));
  }
  if (rel.empty() || rel.find("(deleted)") != std::string::npos) return {};
  // mountinfo: "id parent major:minor root mountpoint opts... - fstype source opts"
  for (std::string_view rest(*mi); !rest.empty();) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    auto dash = line.find(" - ");
    if (dash == std::string_view::npos || !line.substr(dash + 3).starts_with("cgroup2 ")) continue;
    std::vector<std::string_view> f;
    for (std::string_view l = line.substr(0, dash); !l.empty();) {
      auto sp = l.find(' ');
      f.push_back(l.substr(0, sp));
      l = sp == std::string_view::npos ? std::string_view{} : l.substr(sp + 1);
    }
    if (f.size() < 5 || f[3] != "/" || f[4].find('\\') != std::string_view::npos) continue;
    std::string dir(f[4]);
    if (rel != "/") dir += rel;
    return dir;
  }
  return {};
}

bool Populated(const std::string& dir) {
  auto ev = ReadEntry(dir + "/cgroup.events", 4096);
  return ev && ev->find("populated 1") != std::string::npos;
}

// sig to every process of the cgroup and the cgroups below it.
void SignalCgroupTree(const std::string& dir, int sig) {
  if (auto procs = ReadEntry(dir + "/cgroup.procs")) {
    for (std::string_view rest(*procs); !rest.empty();) {
      auto nl = rest.find('\n');
      std::string line(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      long pid = std::strtol(line.c_str(), nullptr, 10);
      if (pid > 0 && pid != ::getpid()) ::kill(static_cast<pid_t>(pid), sig);
    }
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_directory(ec)) SignalCgroupTree(e.path().string(), sig);
  }
}

// SIGKILL to the whole cgroup tree: cgroup.kill where the kernel has it (it
// also catches processes forked meanwhile), else each listed process.
void KillCgroup(const std::string& dir) {
  if (!WriteEntry(dir + "/cgroup.kill", "1")) SignalCgroupTree(dir, SIGKILL);
}

bool RemoveCgroupTree(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_directory(ec)) RemoveCgroupTree(e.path().string());
  }
  return ::rmdir(dir.c_str()) == 0 || errno == ENOENT;
}

void PollStep(milliseconds& step) {
  std::this_thread::sleep_for(step);
  step = std::min(step * 2, milliseconds(20));
}

// The name prefix of the job cgroups of a marker: "orv-<id>-".
std::string JobCgroupPrefix(std::string_view marker) {
  return std::string(kCgroupPrefix) + std::string(marker.substr(kMarkerPrefix.size())) + "-";
}

// The job cgroups of a marker in parent.
std::vector<std::string> JobCgroups(const std::string& parent, std::string_view marker) {
  std::vector<std::string> out;
  if (parent.empty()) return out;
  const std::string prefix = JobCgroupPrefix(marker);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(parent, ec)) {
    if (e.path().filename().string().starts_with(prefix) && e.is_directory(ec)) out.push_back(e.path().string());
  }
  return out;
}

// Ends every process carrying the marker (any value) and every job cgroup
// of it in parent, and removes those. Returns how many the first pass found.
int EndAll(const std::string& marker, const std::string& parent) {
  const auto until = SteadyClock::now() + kEndLimit;
  milliseconds step{1};
  int first = -1;
  const std::vector<std::string> dirs = JobCgroups(parent, marker);
  for (;;) {
    int found = SignalByMarker(marker, "", SIGKILL);
    for (const auto& dir : dirs) {
      if (!Populated(dir)) continue;
      ++found;
      KillCgroup(dir);
    }
    ReapOrphans();
    if (first < 0) first = found;
    if (found == 0 || SteadyClock::now() >= until) break;
    PollStep(step);
  }
  for (const auto& dir : dirs) {
    while (!RemoveCgroupTree(dir) && SteadyClock::now() < until) PollStep(step);
  }
  return first;
}

}  // namespace

namespace tracking {

std::unique_ptr<Job> NewJob() {
  auto job = std::make_unique<Job>();
  std::string parent;
  {
    std::lock_guard lk(G().mu);
    job->marker_name = MarkerLocked();
    parent = G().cgroup_dir;
  }
  job->marker_value = Hex(RandomBytes(8));
  if (!parent.empty()) {
    std::string dir = parent + "/" + JobCgroupPrefix(job->marker_name) + job->marker_value;
    if (::mkdir(dir.c_str(), 0755) == 0) job->cgroup = std::move(dir);
  }
  return job;
}

void Adopt(Job& job, pid_t pid) {
  if (job.cgroup.empty()) return;
  if (!WriteEntry(job.cgroup + "/cgroup.procs", std::to_string(pid))) {
    ::rmdir(job.cgroup.c_str());
    job.cgroup.clear();
  }
}

int SignalJob(const Job& job, int sig) {
  if (!job.cgroup.empty()) SignalCgroupTree(job.cgroup, sig);
  return SignalByMarker(job.marker_name, job.marker_value, sig);
}

void KillJob(const Job& job, milliseconds limit) {
  const auto until = SteadyClock::now() + limit;
  milliseconds step{1};
  for (;;) {
    int found = 0;
    if (!job.cgroup.empty() && Populated(job.cgroup)) {
      ++found;
      KillCgroup(job.cgroup);
    }
    found += SignalByMarker(job.marker_name, job.marker_value, SIGKILL);
    ReapOrphans();
    if (found == 0 || SteadyClock::now() >= until) return;
    PollStep(step);
  }
}

void RemoveJob(Job& job, milliseconds limit) {
  if (job.cgroup.empty()) return;
  const auto until = SteadyClock::now() + limit;
  milliseconds step{1};
  while (::rmdir(job.cgroup.c_str()) != 0 && errno == EBUSY && SteadyClock::now() < until) {
    KillCgroup(job.cgroup);
    PollStep(step);
  }
  job.cgroup.clear();
}

namespace {
std::unordered_map<pid_t, int>& Owned() {
  static auto* m = new std::unordered_map<pid_t, int>();
  return *m;
}
}  // namespace

std::mutex& OwnedMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

void AddOwnedLocked(pid_t pid) { ++Owned()[pid]; }

void DropOwned(pid_t pid) {
  std::lock_guard lk(OwnedMutex());
  auto it = Owned().find(pid);
  if (it != Owned().end() && --it->second <= 0) Owned().erase(it);
}

}  // namespace tracking

int ReapOrphans() {
  if (!g_subreaper.load()) return 0;
  // The registry's lock is held throughout: no Process can start (and so
  // no owned child appear unregistered) while the children are looked at.
  std::lock_guard lk(tracking::OwnedMutex());
  std::vector<pid_t> children;
  bool listed = false;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      auto kids = ReadEntry(std::string("/proc/self/task/") + e->d_name + "/children", 1 << 20);
      if (!kids) continue;
      listed = true;
      const char* p = kids->c_str();
      char* end = nullptr;
      for (long v = std::strtol(p, &end, 10); end != p; v = std::strtol(p, &end, 10)) {
        children.push_back(static_cast<pid_t>(v));
        p = end;
      }
    }
    ::closedir(d);
  }
  if (!listed) {
    // Without the children lists: every process whose parent is this one.
    const pid_t self = ::getpid();
    ForEachPid([&](pid_t pid) {
      auto st = ReadEntry("/proc/" + std::to_string(pid) + "/stat", 4096);
      if (!st) return;
      auto close = st->rfind(')');
      if (close == std::string::npos) return;
      char state = 0;
      long ppid = 0;
      if (std::sscanf(st->c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self) children.push_back(pid);
    });
  }
  int reaped = 0;
  for (pid_t pid : children) {
    if (tracking::Owned().contains(pid)) continue;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == pid) ++reaped;
  }
  return reaped;
}

Result<TrackingInfo> SetUpProcessTracking(const TrackingOptions& opts) {
  Global& g = G();
  std::lock_guard lk(g.mu);
  TrackingInfo info;
  if (!opts.state_file.empty()) {
    auto text = ReadFileIfExists(opts.state_file);
    if (!text) return Fail(text.error());
    if (*text) {
      // What the previous process recorded; a damaged record is replaced.
      if (auto v = ParseJson(**text); v && v->is_object()) {
        auto marker = GetString(v->as_object(), "marker");
        auto cgroup = GetString(v->as_object(), "cgroup");
        if (marker && *marker && ValidMarker(**marker)) {
          g.marker = **marker;
          // Only cgroups named for this marker are ever touched.
          std::string parent;
          if (cgroup && *cgroup && !(*cgroup)->empty()) {
            std::filesystem::path p(**cgroup);
            struct stat st{};
            if (p.is_absolute() && ::stat((p / "cgroup.procs").c_str(), &st) == 0) parent = p.string();
          }
          info.ended_leftovers = EndAll(g.marker, parent);
        }
      }
    }
  }
  const std::string marker = MarkerLocked();
  info.marker = marker;
  if (opts.subreaper && !g_subreaper.load()) {
#if defined(PR_SET_CHILD_SUBREAPER)
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) g_subreaper.store(true);
#endif
  }
  if (opts.cgroup && g.cgroup_dir.empty()) {
    // Usable when a cgroup can be made beside this process's own and a
    // child moved out of it into that one.
    if (std::string own = OwnCgroupDir(); !own.empty()) {
      const std::string probe = own + "/" + JobCgroupPrefix(marker) + "probe";
      if (::mkdir(probe.c_str(), 0755) == 0) {
        if (::access((probe + "/cgroup.procs").c_str(), W_OK) == 0 &&
            ::access((own + "/cgroup.procs").c_str(), W_OK) == 0) {
          g.cgroup_dir = own;
        }
        ::rmdir(probe.c_str());
      }
    }
  }
  info.cgroup = g.cgroup_dir;
  if (!opts.state_file.empty()) {
    JsonWriter w(JsonMode::kPlain);
    w.BeginObject().Field("cgroup", g.cgroup_dir).Field("marker", marker).EndObject();
    auto body = w.Take();
    if (!body) return Fail(body.error());
    if (auto r = Write0600(opts.state_file, *body); !r) return Fail(r.error());
  }
  return info;
}

void EndProcessTracking() {
  Global& g = G();
  std::lock_guard lk(g.mu);
  if (g.marker.empty()) return;
  EndAll(g.marker, g.cgroup_dir);
  g.cgroup_dir.clear();
}

}  // namespace orv::base
