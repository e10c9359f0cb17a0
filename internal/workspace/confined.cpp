#include "internal/workspace/confined.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "internal/base/path.h"
#include "internal/base/text.h"
#include "pkg/orvproto/validate.h"

namespace orv::workspace {

namespace {

constexpr int kMaxLinkHops = 40;

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::string SystemMessage(int err) {
  std::string m = std::strerror(err);
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error PathError(std::string_view op, std::string_view path, int err) {
  std::string t(op);
  t += ' ';
  t += path;
  t += ": ";
  t += SystemMessage(err);
  return base::Error::Text(std::move(t));
}

bool HasGitSegment(std::string_view path) {
  std::string c = base::CleanPath(path);
  for (std::string_view seg : base::PathElements(c)) {
    if (base::AsciiLower(seg) == ".git") return true;
  }
  return false;
}

base::Result<std::string> EvalSymlinks(std::string_view path) {
  if (HasNul(path)) return base::Fail(PathError("lstat", "", EINVAL));
  std::string c = base::CleanPath(base::AbsolutePath(path));
  char buf[PATH_MAX];
  if (::realpath(c.c_str(), buf) == nullptr) {
    return base::Fail(PathError("lstat", c, errno));
  }
  return std::string(buf);
}

base::Result<std::string> ValidateWorkdir(std::string_view root, std::string_view dir) {
  return orvproto::ValidateWorkdir(root, dir);
}

base::Result<std::string> DirInside(std::string_view root, std::string_view folder) {
  return ValidateWorkdir(base::AbsolutePath(root), Blank(folder) ? std::string_view(".") : folder);
}

base::Result<std::string> RelInside(std::string_view folder, std::string_view path) {
  if (HasNul(path) || Blank(path)) return base::Fail(kEscapesRoot);
  std::string c = base::CleanPath(path);
  if (c[0] == '/') {
    auto r = base::RelativePath(folder, c);
    if (!r || *r == ".." || r->starts_with("../")) return base::Fail(kEscapesRoot);
    c = *r;
  }
  if (c == "." || c == ".." || c.starts_with("../") || c.starts_with("/")) {
    return base::Fail(kEscapesRoot);
  }
  return c;
}

base::Result<std::string> FileInside(std::string_view root, std::string_view path, bool must_exist) {
  auto base_dir = ValidateWorkdir(base::AbsolutePath(root), ".");
  if (!base_dir) return base::Fail(base_dir.error());
  if (HasNul(path) || Blank(path)) return base::Fail(kEscapesRoot);
  std::string c = base::CleanPath(path);
  std::string candidate;
  if (c[0] == '/') {
    candidate = c;
  } else if (c == ".." || c.starts_with("../")) {
    return base::Fail(kEscapesRoot);
  } else {
    candidate = base::JoinPath(*base_dir, c);
  }
  if (!base::PathInside(*base_dir, candidate)) return base::Fail(kEscapesRoot);
  std::string p = candidate;
  for (;;) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) {
      auto r = EvalSymlinks(p);
      if (!r || !base::PathInside(*base_dir, *r)) return base::Fail(kEscapesRoot);
      if (p != candidate && must_exist) return base::Fail(kEscapesRoot);
      return candidate;
    }
    if (p == "/") return base::Fail(kEscapesRoot);
    p = base::PathDir(p);
  }
}

// ---- ConfinedRoot ----

base::Result<ConfinedRoot> ConfinedRoot::Open(std::string_view resolved_root) {
  std::string p = base::CleanPath(resolved_root);
  if (p.empty() || p[0] != '/' || HasNul(p)) return base::Fail(kEscapesRoot);
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(kEscapesRoot, PathError("open", p, errno).message());
  return ConfinedRoot(std::move(p), UniqueFd(fd));
}

std::string ConfinedRoot::Absolute(std::string_view rel) const { return base::JoinPath(path_, rel); }

namespace {

// True when walking the relative link target from a folder `depth` levels
// below the root goes above the root at some point.
bool ClimbsAbove(std::string_view target, std::size_t depth) {
  long level = static_cast<long>(depth);
  for (auto seg : base::PathElements(target)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (--level < 0) return true;
    } else {
      ++level;
    }
  }
  return false;
}

}  // namespace

base::Result<ConfinedRoot::Location> ConfinedRoot::Locate(std::string_view rel_in,
                                                          bool follow_final) const {
  if (HasNul(rel_in)) return base::Fail(kEscapesRoot);
  std::string rel_clean = base::CleanPath(rel_in);
  if (!rel_clean.empty() && rel_clean[0] == '/') {
    auto r = base::RelativePath(path_, rel_clean);
    if (!r || *r == ".." || r->starts_with("../")) return base::Fail(kEscapesRoot);
    rel_clean = *r;
  }
  std::deque<std::string> todo;
  for (auto seg : base::PathElements(rel_clean)) todo.emplace_back(seg);

  std::vector<std::string> stack;  // canonical components of the current folder
  std::vector<UniqueFd> fds;       // their descriptors (the root is fd_)
  int hops = 0;
  bool via_link = false;
  auto cur = [&]() { return fds.empty() ? fd_.get() : fds.back().get(); };
  auto joined = [&](std::string_view last) {
    std::string r;
    for (const auto& s : stack) {
      if (!r.empty()) r += '/';
      r += s;
    }
    if (!last.empty()) {
      if (!r.empty()) r += '/';
      r += last;
    }
    return r.empty() ? std::string(".") : r;
  };

  Location loc;
  bool have_final = false;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (stack.empty()) return base::Fail(kEscapesRoot);
      stack.pop_back();
      fds.pop_back();
      continue;
    }
    const bool final = todo.empty();
    struct stat st {};
    if (::fstatat(cur(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int e = errno;
      if (e == ENOENT && final) {
        loc.name = c;
        loc.exists = false;
        have_final = true;
        break;
      }
      return base::Fail(PathError("lstat", joined(c), e));
    }
    if (S_ISLNK(st.st_mode) && (!final || follow_final)) {
      if (++hops > kMaxLinkHops) return base::Fail(kEscapesRoot, "too many links");
      char buf[PATH_MAX];
      ssize_t n = ::readlinkat(cur(), c.c_str(), buf, sizeof buf - 1);
      if (n <= 0) return base::Fail(kEscapesRoot);
      std::string target(buf, static_cast<std::size_t>(n));
      std::vector<std::string> parts;
      if (target[0] != '/' && ClimbsAbove(target, stack.size())) {
        // A relative target that climbs above the root may come back into it
        // ("../ws/a.txt" in root "ws"): it is made absolute from the link's
        // folder and judged like an absolute target.
        std::string folder = path_;
        for (const auto& seg : stack) folder += "/" + seg;
        target = base::CleanPath(folder + "/" + target);
      }
      if (target[0] == '/') {
        // An absolute target counts only when it names a place in this root;
        // the target is compared resolved so that a root reached through a
        // link (/tmp on some systems) is still recognised.
        std::string t = base::CleanPath(target);
        auto r = base::RelativePath(path_, t);
        if (!r || *r == ".." || r->starts_with("../")) {
          auto resolved = EvalSymlinks(t);
          if (!resolved) return base::Fail(kEscapesRoot);
          r = base::RelativePath(path_, *resolved);
          if (!r || *r == ".." || r->starts_with("../")) return base::Fail(kEscapesRoot);
        }
        stack.clear();
        fds.clear();
        for (auto seg : base::PathElements(*r)) {
          if (seg != ".") parts.emplace_back(seg);
        }
      } else {
        for (auto seg : base::PathElements(target)) parts.emplace_back(seg);
      }
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_front(*it);
      if (final) via_link = true;
      continue;
    }
    if (final) {
      loc.name = c;
      loc.exists = true;
      loc.st = st;
      have_final = true;
      break;
    }
    if (!S_ISDIR(st.st_mode)) return base::Fail(PathError("open", joined(c), ENOTDIR));
    int fd = ::openat(cur(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == ELOOP || e == ENOTDIR) return base::Fail(kEscapesRoot, "path changed during lookup");
      return base::Fail(PathError("open", joined(c), e));
    }
    stack.push_back(c);
    fds.emplace_back(fd);
  }
  if (!have_final) {
    // The walk ended on a folder (the root itself, or one reached by "..").
    if (stack.empty()) {
      loc.name.clear();
      loc.exists = true;
      if (::fstat(fd_.get(), &loc.st) != 0) return base::Fail(PathError("stat", ".", errno));
    } else {
      loc.name = stack.back();
      stack.pop_back();
      fds.pop_back();
      loc.exists = true;
      if (::fstatat(cur(), loc.name.c_str(), &loc.st, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::Fail(PathError("lstat", joined(loc.name), errno));
      }
    }
  }
  loc.via_link = via_link;
  loc.rel = joined(loc.name);
  int d = ::fcntl(cur(), F_DUPFD_CLOEXEC, 0);
  if (d < 0) return base::Fail(PathError("dup", loc.rel, errno));
  loc.dir = UniqueFd(d);
  return loc;
}

base::Result<UniqueFd> ConfinedRoot::OpenAt(std::string_view rel, int flags) const {
  auto loc = Locate(rel, true);
  if (!loc) return base::Fail(loc.error());
  if (!loc->exists) {
    if (loc->via_link) return base::Fail(kEscapesRoot);
    return base::Fail(PathError("open", loc->rel, ENOENT));
  }
  const char* name = loc->name.empty() ? "." : loc->name.c_str();
  int fd = ::openat(loc->dir.get(), name, flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) return base::Fail(kEscapesRoot, "path changed during lookup");
    return base::Fail(PathError("open", loc->rel, e));
  }
  return UniqueFd(fd);
}

}  // namespace orv::workspace
