#include "internal/workspace/roots.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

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

std::vector<std::string> SensitiveHostDirs(const RootConfig& cfg) {
  std::vector<std::string> out;
  const std::string home = HomeFolder(cfg);
  if (!home.empty()) {
    const std::string rh = base::ResolvePath(home);
    for (const char* name : {".ssh", ".aws", ".gnupg", ".kube"}) {
      out.push_back(Canon(cfg, Join(rh, name)));
    }
  }
  for (const char* etc : {"/etc", "/private/etc"}) out.push_back(Canon(cfg, base::ResolvePath(etc)));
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
      if (ok) return rest.empty() ? std::string(buf) : Join(buf, rest);
    }
    if (p == "/" || p == ".") return resolved;
    rest = rest.empty() ? BaseName(p) : Join(BaseName(p), rest);
    p = DirName(p);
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
  const std::string f = Canon(cfg, base::ResolvePath(folder));
  for (const auto& s : SensitiveHostDirs(cfg)) {
    if (base::PathsOverlap(f, s)) return true;
  }
  return false;
}

std::vector<std::string> SensitiveHostDirsUnder(const RootConfig& cfg, std::string_view root) {
  const std::string r = Canon(cfg, base::ResolvePath(root));
  std::vector<std::string> out;
  for (const auto& s : SensitiveHostDirs(cfg)) {
    auto rel = Rel(r, s);
    if (rel && *rel != "." && *rel != ".." && !rel->starts_with("../")) out.push_back(*rel);
  }
  return out;
}

bool InsideSensitiveHostDir(std::string_view path, const RootConfig& cfg) {
  return InsideSensitiveHostDir(path, cfg, SensitiveHostDirs(cfg));
}

bool InsideSensitiveHostDir(std::string_view path, const RootConfig& cfg,
                            const std::vector<std::string>& dirs) {
  const std::string f = Canon(cfg, base::ResolvePath(path));
  for (const auto& s : dirs) {
    if (base::PathInside(s, f)) return true;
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
  return add(BaseName(*root), *root, "main");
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
