// The workspace methods of the node's JSON-RPC dispatcher: files, git,
// worktrees, pull requests and test runs of a root folder. The dispatcher
// applies its local-only rule and permission table first, then calls the
// handler of the method's row in Methods().
//
//   method           folder          params
//   tree.list        workspace root  path
//   file.read        workspace root  path                      -> {"data": base64}
//   file.write       workspace root  path, data (base64)       -> {"ok": true}
//   git.diff         workspace root  -                         -> [FileDiff] or null
//   git.annotate     none            path, annotations         -> {"ok": true}
//   worktree.list    workspace root  -                         -> [Worktree]
//   worktree.create  workspace root  branch, path              -> {"ok": true}
//   worktree.remove  workspace root  path                      -> {"ok": true}
//   git.status       project root    project_id                -> GitStatusResult
//   git.conflicts    project root    project_id                -> [ConflictFile]
//   git.commit       project root    project_id, message, paths
//   git.push         project root    project_id, remote, branch, set_upstream, force
//   git.pr.create    project root    project_id, title, body, base, head, draft
//   test.run         project root    project_id, dir, argv, timeout_seconds, max_output_bytes
//
// Workspace-root methods resolve the root before reading params; project
// methods read params first. Params: absent or null mean {}; unknown keys are
// ignored; a wrong JSON type fails with the JSON reader's error; integers
// take integer literals only. Results are compact JSON text (plain mode).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/base/cancel.h"
#include "internal/base/codec.h"
#include "internal/base/error.h"
#include "internal/workspace/git.h"
#include "internal/workspace/roots.h"
#include "pkg/orvproto/errors.h"
#include "pkg/orvproto/methods.h"

namespace orv::workspace {

inline const base::Sentinel& kUnknownMethod = orvproto::kUnknownMethod;

// What the handlers need from the runtime and the caller for one request.
struct MethodEnv {
  RootConfig roots;                 // workspaces, node home, user home
  bool allow_main_write = false;    // "allow_main_write" of config.json
  std::string annotations_file;     // <node home>/annotations.json
  ProjectRootLookup project_root;   // GetProject + ValidateProjectRoot
  GHRunner gh;                      // empty: the default `gh` runner
  // False for paired devices: paths inside host secret folders are then
  // refused (kSensitivePath) and left out of listings.
  bool local = true;
};

// A row's handler: runs its one method with the request's raw params and
// returns the result as JSON text, or the method's error (the dispatcher's
// answer text).
using MethodHandler = base::Result<std::string> (*)(const base::Context& ctx, const MethodEnv& env,
                                                    std::string_view params);
using Method = orvproto::MethodRowOf<MethodHandler>;

// The fourteen methods above with their permissions and handlers: this
// package's rows of the dispatcher's method table.
std::span<const Method> Methods();
// True for the fourteen method names above (exact, case-sensitive).
bool IsWorkspaceMethod(std::string_view method);

// The handler of method's row; kUnknownMethod for a name without a row.
[[nodiscard]] base::Result<std::string> HandleMethod(const base::Context& ctx, const MethodEnv& env,
                                       std::string_view method, std::string_view params);

// How file.write reads its standard padded Base64 data, as clients send it:
// CR and LF are skipped and non-zero trailing bits accepted.
inline constexpr base::Base64Leniency kFileDataBase64{.skip_line_breaks = true, .any_trailing_bits = true};

}  // namespace orv::workspace
