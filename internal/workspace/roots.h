// Which folder a request acts in: the node's workspace root (the first
// configured workspace), a stored project's root, and where a remote device
// may add a project. Folders that overlap the node home or hold host secrets
// (~/.ssh, ~/.aws, ~/.gnupg, ~/.kube, /etc) are refused. Nothing is cached:
// every call re-resolves the folders.
//
// Comparisons use each folder's canonical on-disk spelling (Canonicalizer),
// so that on a case-insensitive volume ".SSH" or a differently spelled node
// home is still recognised.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orv::workspace {

inline const base::Sentinel kNoWorkspace{"runtime: no workspace configured"};
inline const base::Sentinel kOverlapsNodeHome{"runtime: workspace overlaps node home"};

// Maps an absolute, resolved path to its canonical spelling on disk. The
// default keeps the path on case-sensitive systems and asks the file system
// for the stored spelling on macOS (the nearest existing ancestor when the
// path does not exist).
using Canonicalizer = std::function<std::string(const std::string&)>;
std::string DefaultCanonical(const std::string& resolved);

// The configuration the folder rules read.
struct RootConfig {
  std::vector<std::string> workspaces;   // "workspaces" of config.json
  std::string node_home;                 // the node home folder
  std::optional<std::string> user_home;  // nullopt: $HOME; empty: unknown
  Canonicalizer canonical;               // empty: DefaultCanonical
};

// The resolved first workspace. kNoWorkspace when there is none or it is
// blank (later entries are never used); kOverlapsNodeHome when it contains or
// lies inside the node home.
[[nodiscard]] base::Result<std::string> WorkspaceRoot(const RootConfig& cfg);

// True when folder overlaps (contains or lies inside) a host secret folder.
bool IsSensitiveHostDir(std::string_view folder, const RootConfig& cfg);
// True when path lies inside or is a host secret folder as it is named, at
// any link on the way, or after its links are followed (PathTrace); used to
// keep such paths from callers that are not local.
bool InsideSensitiveHostDir(std::string_view path, const RootConfig& cfg);
// The same test against a list made once by SensitiveHostDirs.
bool InsideSensitiveHostDir(std::string_view path, const RootConfig& cfg,
                            const std::vector<std::string>& dirs);
// The host secret folders in canonical spelling: each as written (joined to
// the home as given and to the resolved home) and resolved, plus the resolved
// targets of the links found inside them (a bounded scan), so that a secret
// kept elsewhere by a dotfile manager and linked into ~/.ssh is one too.
std::vector<std::string> SensitiveHostDirs(const RootConfig& cfg);
// Every place a path passes through on its way to its target: the path as
// named (absolute, cleaned), each folder walked, each link met (alone and
// with the names after it), the place each link's text names, and the final
// target (a missing rest appended as named). At most 40 links are followed.
std::vector<std::string> PathTrace(std::string_view path);
// The host secret folders that lie inside root (a resolved folder), as
// relative paths from root; whole-tree operations leave them out for callers
// that are not local.
std::vector<std::string> SensitiveHostDirsUnder(const RootConfig& cfg, std::string_view root);

// (trimmed project id) -> the project's root, validated by the store
// (GetProject, then ValidateProjectRoot); errors returned unchanged.
using ProjectRootLookup = std::function<base::Result<std::string>(const std::string& id)>;

// The workspace root for a blank id, else the stored project's root; either
// must not overlap the node home.
[[nodiscard]] base::Result<std::string> ResolveProjectRoot(const RootConfig& cfg, std::string_view id,
                                             const ProjectRootLookup& lookup);

// The id of the project a request means: a non-blank id must exist (exists
// returns the store's error); a blank one is the workspace root's project,
// added as (last path element, root, "main") when missing (add returns the
// stored or new project's id).
[[nodiscard]] base::Result<std::string> EnsureProjectID(
    const RootConfig& cfg, std::string_view id,
    const std::function<base::Result<>(const std::string& id)>& exists,
    const std::function<base::Result<std::string>(const std::string& name, const std::string& root,
                                                  const std::string& branch)>& add);

// Whether a remote device may add a project at folder: validated by the store
// (validate returns the resolved folder), not a host secret folder, inside a
// configured workspace that does not overlap the node home.
[[nodiscard]] base::Result<> VerifyRemoteProjectRoot(
    const RootConfig& cfg, std::string_view folder,
    const std::function<base::Result<std::string>(const std::string& folder)>& validate);

}  // namespace orv::workspace
