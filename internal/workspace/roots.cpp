#include "internal/workspace/roots.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/workspace/confined.h"
#include "pkg/orvproto/errors.h"

namespace orv::workspace {

namespace {

std::string Canon(const RootConfig& cfg, const std::string& p) {
  return cfg.canonical ? cfg.canonical(p) : DefaultCanonical(p);
}

std::string HomeFolder(const RootConfig& cfg) {
  if (cfg.user_home) return *cfg.user_home;
  const char* h = std::getenv("HOME");
  return h ? std::string(h) : std::string();
}

std::string ResolvedHome(const RootConfig& cfg, const std::string& home) {
  return Canon(cfg, base::ResolvePath(home));
}

}  // namespace

namespace {

void AddUnique(std::vector<std::string>& v, std::string s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(std::move(s));
}

// How far the search for links inside the host secret folders goes: a
// folder such as ~/.kube/cache may hold many files, and the rule must stay
// cheap enough to run on every request.
constexpr std::size_t kMaxScannedEntries = 4096;
constexpr int kMaxScanDepth = 8;

// Adds to out the resolved targets of the links found in folder (a resolved
// path) and below it, and scans the folders they lead to in turn. Links are
// how dotfile managers place secrets: ~/.ssh/authorized_keys may be a link to
// ~/dotfiles/ssh/authorized_keys, whose bytes are then just as secret.
void AddLinkTargets(const std::string& folder, int depth, std::size_t& budget,
                    std::vector<std::string>& out) {
  if (depth > kMaxScanDepth || budget == 0) return;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  std::vector<std::pair<std::string, unsigned char>> names;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    if (budget == 0) break;
    --budget;
    names.emplace_back(std::string(n), de->d_type);
  }
  ::closedir(d);
  for (const auto& [name, type] : names) {
    const std::string p = base::JoinPath(folder, name);
    struct stat st {};
    if (type == DT_DIR) {
      AddLinkTargets(p, depth + 1, budget, out);
      continue;
    }
    if (type != DT_LNK && type != DT_UNKNOWN) continue;
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      AddLinkTargets(p, depth + 1, budget, out);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    const std::string target = base::ResolvePath(p);
    if (std::find(out.begin(), out.end(), target) != out.end()) continue;
    out.push_back(target);
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      AddLinkTargets(target, depth + 1, budget, out);
    }
  }
}

}  // namespace

std::vector<std::string> SensitiveHostDirs(const RootConfig& cfg) {
  // Each folder both as written and with its links resolved: the home as
  // given and resolved, each entry joined to either, and where that entry is
  // itself a link (~/.kube -> dotfiles/kube), its target.
  std::vector<std::string> written;
  const std::string home = HomeFolder(cfg);
  if (!home.empty()) {
    const std::string given = base::CleanPath(base::AbsolutePath(home));
    const std::string rh = base::ResolvePath(home);
    for (const char* name : {".ssh", ".aws", ".gnupg", ".kube"}) {
      AddUnique(written, base::JoinPath(given, name));
      AddUnique(written, base::JoinPath(rh, name));
    }
  }
  for (const char* etc : {"/etc", "/private/etc"}) AddUnique(written, etc);
  std::vector<std::string> out;
  for (const auto& w : written) {
    AddUnique(out, w);
    AddUnique(out, base::ResolvePath(w));
  }
  // Secrets that the folders only link to. /etc is left as it is: its
  // links lead to system files that are not secrets of this user.
  std::size_t budget = kMaxScannedEntries;
  std::vector<std::string> targets;
  for (const auto& f : out) {
    if (f == "/etc" || f.starts_with("/private/etc") || f == base::ResolvePath("/etc")) continue;
    AddLinkTargets(f, 0, budget, targets);
  }
  for (auto& t : targets) AddUnique(out, std::move(t));
  for (auto& f : out) f = Canon(cfg, f);
  return out;
}

std::vector<std::string> PathTrace(std::string_view path) {
  constexpr int kMaxLinks = 40;  // as the kernel allows
  std::vector<std::string> out;
  const std::string written = base::CleanPath(base::AbsolutePath(path));
  out.push_back(written);
  if (written.find('\0') != std::string::npos) return out;
  // Names still to walk, the next one at the back.
  std::vector<std::string> todo;
  auto push_front = [&](std::string_view p) {
    auto parts = base::PathElements(p);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.emplace_back(*it);
  };
  push_front(written);
  auto rest_of = [&] {
    std::string r;
    for (auto it = todo.rbegin(); it != todo.rend(); ++it) {
      if (!r.empty()) r.push_back('/');
      r.append(*it);
    }
    return r;
  };
  std::string cur = "/";  // resolved, free of links
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      cur = base::PathDir(cur);
      continue;
    }
    const std::string next = base::JoinPath(cur, name);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      // Missing: the rest is taken as named.
      cur = base::JoinPath(next, rest_of());
      todo.clear();
      break;
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = next;
      out.push_back(cur);
      continue;
    }
    // The link's own place, with and without the names after it.
    out.push_back(next);
    out.push_back(base::JoinPath(next, rest_of()));
    if (++links > kMaxLinks) return out;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n <= 0) return out;
    target.resize(static_cast<std::size_t>(n));
    // The place the link names, before its own links are followed.
    const bool absolute = target.front() == '/';
    out.push_back(base::JoinPath(absolute ? base::CleanPath(target) : base::JoinPath(cur, target), rest_of()));
    if (absolute) cur.assign(1, '/');
    push_front(target);
  }
  out.push_back(cur);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string DefaultCanonical(const std::string& resolved) {
#if defined(__APPLE__)
  // The stored spelling of the nearest existing ancestor, then the rest.
  std::string p = resolved;
  std::string rest;
  for (;;) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_SYMLINK);
    if (fd >= 0) {
      char buf[PATH_MAX];
      bool ok = ::fcntl(fd, F_GETPATH, buf) == 0;
      ::close(fd);
      if (ok) return rest.empty() ? std::string(buf) : base::JoinPath(buf, rest);
    }
    if (p == "/" || p == ".") return resolved;
    rest = rest.empty() ? base::PathBase(p) : base::JoinPath(base::PathBase(p), rest);
    p = base::PathDir(p);
  }
#else
  return resolved;
#endif
}

base::Result<std::string> WorkspaceRoot(const RootConfig& cfg) {
  if (cfg.workspaces.empty() || base::TrimSpace(cfg.workspaces[0]).empty()) return base::Fail(kNoWorkspace);
  const std::string root = base::ResolvePath(cfg.workspaces[0]);
  if (base::PathsOverlap(Canon(cfg, root), ResolvedHome(cfg, cfg.node_home))) return base::Fail(kOverlapsNodeHome);
  return root;
}

bool IsSensitiveHostDir(std::string_view folder, const RootConfig& cfg) {
  const std::vector<std::string> dirs = SensitiveHostDirs(cfg);
  const std::string f = Canon(cfg, base::ResolvePath(folder));
  for (const auto& s : dirs) {
    if (base::PathsOverlap(f, s)) return true;
  }
  return InsideSensitiveHostDir(folder, cfg, dirs);
}

std::vector<std::string> SensitiveHostDirsUnder(const RootConfig& cfg, std::string_view root) {
  const std::string r = Canon(cfg, base::ResolvePath(root));
  std::vector<std::string> out;
  for (const auto& s : SensitiveHostDirs(cfg)) {
    auto rel = base::RelativePath(r, s);
    if (rel && *rel != "." && *rel != ".." && !rel->starts_with("../")) out.push_back(*rel);
  }
  return out;
}

bool InsideSensitiveHostDir(std::string_view path, const RootConfig& cfg) {
  return InsideSensitiveHostDir(path, cfg, SensitiveHostDirs(cfg));
}

bool InsideSensitiveHostDir(std::string_view path, const RootConfig& cfg,
                            const std::vector<std::string>& dirs) {
  std::vector<std::string> forms = PathTrace(path);
  forms.push_back(base::ResolvePath(path));
  for (const auto& form : forms) {
    const std::string f = Canon(cfg, form);
    for (const auto& s : dirs) {
      if (base::PathInside(s, f)) return true;
    }
  }
  return false;
}

base::Result<std::string> ResolveProjectRoot(const RootConfig& cfg, std::string_view id,
                                             const ProjectRootLookup& lookup) {
  const std::string trimmed(base::TrimSpace(id));
  if (trimmed.empty()) return WorkspaceRoot(cfg);
  if (!lookup) return base::FailText("runtime: no project store");
  auto root = lookup(trimmed);
  if (!root) return base::Fail(root.error());
  if (base::PathsOverlap(Canon(cfg, base::ResolvePath(*root)), ResolvedHome(cfg, cfg.node_home))) {
    return base::Fail(kOverlapsNodeHome);
  }
  return *root;
}

base::Result<std::string> EnsureProjectID(
    const RootConfig& cfg, std::string_view id,
    const std::function<base::Result<>(const std::string& id)>& exists,
    const std::function<base::Result<std::string>(const std::string& name, const std::string& root,
                                                  const std::string& branch)>& add) {
  const std::string trimmed(base::TrimSpace(id));
  if (!trimmed.empty()) {
    if (auto e = exists(trimmed); !e) return base::Fail(e.error());
    return trimmed;
  }
  auto root = WorkspaceRoot(cfg);
  if (!root) return base::Fail(root.error());
  return add(base::PathBase(*root), *root, "main");
}

base::Result<> VerifyRemoteProjectRoot(
    const RootConfig& cfg, std::string_view folder,
    const std::function<base::Result<std::string>(const std::string& folder)>& validate) {
  auto resolved = validate(std::string(folder));
  if (!resolved) return base::Fail(resolved.error());
  if (IsSensitiveHostDir(*resolved, cfg)) return base::Fail(kOverlapsNodeHome);
  if (cfg.workspaces.empty()) return base::Fail(kNoWorkspace);
  const std::string home = ResolvedHome(cfg, cfg.node_home);
  for (const auto& w : cfg.workspaces) {
    if (base::TrimSpace(w).empty()) continue;
    const std::string rw = base::ResolvePath(w);
    if (base::PathsOverlap(Canon(cfg, rw), home)) continue;
    if (ValidateWorkdir(rw, *resolved)) return {};
  }
  return base::Fail(orvproto::kWorkdirEscapesRoot);
}

}  // namespace orv::workspace
