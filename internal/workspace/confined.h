// Confined access to one folder tree (a project root): lexical path helpers
// and a root handle through which neither ".." nor symbolic links can leave
// the tree. Every component is opened relative to its parent's descriptor with
// O_NOFOLLOW; symbolic links are read with readlinkat and followed only while
// their targets stay inside the root. Used by the workspace file, git and test
// operations, and by terminals and session import for their working folders.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "pkg/orvproto/errors.h"

namespace orv::workspace {

// The one refusal of every path that leaves its root (or cannot be checked).
inline const base::Sentinel& kEscapesRoot = orvproto::kWorkdirEscapesRoot;

// ---- Lexical helpers (no file-system access) ----

// The lexical path helpers (cleaning, joining, relative paths, containment)
// are base/path.h's.
// True when a "/"-separated segment of the cleaned path is ".git" in any case.
bool HasGitSegment(std::string_view path);

// ---- Resolving helpers (read the file system, never write) ----

// Every symbolic link of the cleaned absolute path resolved; every component
// must exist.
[[nodiscard]] base::Result<std::string> EvalSymlinks(std::string_view path);
// ValidateWorkdir of the wire package: the folder dir resolved and confined
// to root (both resolved through links).
// Errors: kEscapesRoot bare for blank, NUL, a relative root, a target that is
// no folder or lies outside; kEscapesRoot wrapped with the cause when a path
// cannot be resolved.
[[nodiscard]] base::Result<std::string> ValidateWorkdir(std::string_view root, std::string_view dir);
// ValidateWorkdir(base::AbsolutePath(root), folder), a blank folder meaning ".".
[[nodiscard]] base::Result<std::string> DirInside(std::string_view root, std::string_view folder);
// path as a clean relative path inside folder (an absolute path inside folder
// is made relative); blank, NUL, ".", ".." and escaping paths are refused.
[[nodiscard]] base::Result<std::string> RelInside(std::string_view folder, std::string_view path);
// An absolute path inside the resolved root whose nearest existing ancestor
// (itself included) resolves inside the root; with must_exist the path itself
// must exist. Returns the candidate unresolved.
[[nodiscard]] base::Result<std::string> FileInside(std::string_view root, std::string_view path, bool must_exist);

// ---- Descriptors ----

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// "<op> <path>: <system message>" for a failed system call.
base::Error PathError(std::string_view op, std::string_view path, int err);

// ---- The confined root ----

// One opened root folder. Every lookup walks from the root's descriptor one
// component at a time (openat + O_NOFOLLOW), so a link or folder swapped in
// while the walk runs cannot redirect it outside the tree. Links met on the
// way are followed (at most 40) as long as they stay inside.
class ConfinedRoot {
 public:
  // Opens an absolute, already resolved folder (ValidateWorkdir's result).
  [[nodiscard]] static base::Result<ConfinedRoot> Open(std::string_view resolved_root);

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // Where a relative path leads: the parent folder's descriptor, the final
  // name ("" only for the root itself), the canonical relative path ("." for
  // the root), whether the final entry exists (then st holds its lstat), and
  // whether a symbolic link was followed for the final entry.
  struct Location {
    UniqueFd dir;
    std::string name;
    std::string rel;
    bool exists = false;
    bool via_link = false;
    struct stat st {};
  };

  // Walks rel (a relative path; "..", ".", and links are handled inside the
  // root). With follow_final a final link is followed too; the final entry
  // need not exist, every folder on the way must. Leaving the root gives
  // kEscapesRoot; a missing folder on the way its "no such file" error.
  [[nodiscard]] base::Result<Location> Locate(std::string_view rel, bool follow_final) const;

  // Opens the file or folder at rel (links followed inside the root) with
  // flags | O_NOFOLLOW | O_CLOEXEC. A link swapped in after the walk makes
  // the open fail rather than follow it.
  [[nodiscard]] base::Result<UniqueFd> OpenAt(std::string_view rel, int flags) const;

  // The absolute path of a canonical relative path under this root.
  std::string Absolute(std::string_view rel) const;

 private:
  ConfinedRoot(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
};

}  // namespace orv::workspace
