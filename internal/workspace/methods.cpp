#include "internal/workspace/methods.h"

#include <boost/json.hpp>
#include <array>

#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/workspace/annotations.h"
#include "internal/workspace/confined.h"
#include "internal/workspace/files.h"
#include "internal/workspace/testrun.h"

namespace orv::workspace {

namespace {

namespace json = boost::json;
using Result = base::Result<std::string>;

base::Result<std::string> Str(const json::object& o, std::string_view key) {
  auto v = base::GetString(o, key);
  if (!v) return base::Fail(v.error());
  return v->value_or("");
}
base::Result<bool> Bool(const json::object& o, std::string_view key) {
  auto v = base::GetBool(o, key);
  if (!v) return base::Fail(v.error());
  return v->value_or(false);
}
base::Result<std::int64_t> Int(const json::object& o, std::string_view key) {
  auto v = base::GetInt(o, key);
  if (!v) return base::Fail(v.error());
  return v->value_or(0);
}
base::Result<std::vector<std::string>> Strings(const json::object& o, std::string_view key) {
  auto v = base::GetStringList(o, key);
  if (!v) return base::Fail(v.error());
  return v->value_or(std::vector<std::string>{});
}

base::Result<std::vector<Annotation>> Annotations(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::vector<Annotation>{};
  auto notes = AnnotationsFromJson(it->value());
  if (!notes) return base::Fail(notes.error().Prefix(key));
  return notes;
}

template <class T>
Result Encode(const T& v) {
  base::JsonWriter w(base::JsonMode::kPlain);
  WriteJson(w, v);
  return w.Take();
}

// A list, or null when empty (null_when_empty) or [] otherwise.
template <class T>
Result EncodeList(const std::vector<T>& v, bool null_when_empty) {
  base::JsonWriter w(base::JsonMode::kPlain);
  if (v.empty() && null_when_empty) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& x : v) WriteJson(w, x);
    w.EndArray();
  }
  return w.Take();
}

Result Ok() { return std::string(R"({"ok":true})"); }

// The filter for a caller that is not local: a path is kept back when it
// names, passes through or leads to a host secret folder.
PathFilter HideFor(const MethodEnv& env) {
  if (env.local) return {};
  return [roots = env.roots, dirs = SensitiveHostDirs(env.roots)](const std::string& p) {
    return InsideSensitiveHostDir(p, roots, dirs);
  };
}

// The absolute place a caller's path names: relative paths from root.
std::string Place(const std::string& root, std::string_view path) {
  if (!path.empty() && path.front() == '/') return base::CleanPath(path);
  return base::JoinPath(root, path);
}

// Leaves out of a result the entries whose path (relative to root) lies in
// a host secret folder.
template <class T, class PathOf>
void DropHidden(const PathFilter& hide, const std::string& root, std::vector<T>& items,
                PathOf path_of) {
  if (!hide) return;
  std::erase_if(items, [&](const T& item) {
    const std::string& p = path_of(item);
    return !p.empty() && hide(Place(root, p));
  });
}

// ---- Workspace-root methods: the root first, then the params ----

Result TreeList(const base::Context&, const MethodEnv& env, const std::string& root,
                const json::object& p) {
  auto path = Str(p, "path");
  if (!path) return base::Fail(path.error());
  const PathFilter hide = HideFor(env);
  if (hide && hide(Place(root, *path))) return base::Fail(kSensitivePath);
  auto entries = List(root, *path, hide);
  if (!entries) return base::Fail(entries.error());
  return EncodeList(*entries, true);
}

Result FileRead(const base::Context&, const MethodEnv& env, const std::string& root,
                const json::object& p) {
  auto path = Str(p, "path");
  if (!path) return base::Fail(path.error());
  const PathFilter hide = HideFor(env);
  if (hide && hide(Place(root, *path))) return base::Fail(kSensitivePath);
  auto data = ReadFile(root, *path, hide);
  if (!data) return base::Fail(data.error());
  base::JsonWriter w(base::JsonMode::kPlain);
  w.Reserve(base::Base64StdLen(data->size()) + 16);
  w.BeginObject().Key("data").Base64(*data).EndObject();
  return w.Take();
}

Result FileWrite(const base::Context& ctx, const MethodEnv& env, const std::string& root,
                 const json::object& p) {
  auto path = Str(p, "path");
  if (!path) return base::Fail(path.error());
  auto data = Str(p, "data");
  if (!data) return base::Fail(data.error());
  auto bytes = base::DecodeBase64Std(*data, kFileDataBase64);
  if (!bytes) return base::Fail(bytes.error());
  if (auto g = GuardWorkdirBranch(ctx, root, env.allow_main_write); !g) return base::Fail(g.error());
  const PathFilter hide = HideFor(env);
  if (hide && hide(Place(root, *path))) return base::Fail(kSensitivePath);
  if (auto w = WriteFile(root, *path, *bytes, hide); !w) return base::Fail(w.error());
  return Ok();
}

Result GitDiff(const base::Context& ctx, const MethodEnv& env, const std::string& root,
               const json::object&) {
  auto files = Diff(ctx, root);
  if (!files) return base::Fail(files.error());
  DropHidden(HideFor(env), root, *files, [](const FileDiff& f) -> const std::string& { return f.path; });
  for (auto& f : *files) {
    auto notes = LoadAnnotations(env.annotations_file, f.path);
    if (notes) f.annotations = std::move(*notes);
  }
  return EncodeList(*files, true);
}

Result WorktreeList(const base::Context& ctx, const MethodEnv& env, const std::string& root,
                    const json::object&) {
  auto list = ListWorktrees(ctx, root);
  if (!list) return base::Fail(list.error());
  DropHidden(HideFor(env), root, *list, [](const Worktree& t) -> const std::string& { return t.path; });
  return EncodeList(*list, false);
}

Result WorktreeCreate(const base::Context& ctx, const MethodEnv& env, const std::string& root,
                      const json::object& p) {
  auto branch = Str(p, "branch");
  if (!branch) return base::Fail(branch.error());
  auto path = Str(p, "path");
  if (!path) return base::Fail(path.error());
  if (auto hide = HideFor(env); hide && hide(Place(root, *path))) return base::Fail(kSensitivePath);
  if (auto r = CreateWorktree(ctx, root, *branch, *path, env.allow_main_write); !r) return base::Fail(r.error());
  return Ok();
}

Result WorktreeRemove(const base::Context& ctx, const MethodEnv& env, const std::string& root,
                      const json::object& p) {
  auto path = Str(p, "path");
  if (!path) return base::Fail(path.error());
  if (auto hide = HideFor(env); hide && hide(Place(root, *path))) return base::Fail(kSensitivePath);
  if (auto r = RemoveWorktree(ctx, root, *path); !r) return base::Fail(r.error());
  return Ok();
}

Result GitAnnotate(const base::Context&, const MethodEnv& env, std::string_view params) {
  auto p = base::ParseParamsObject(params);
  if (!p) return base::Fail(p.error());
  auto path = Str(*p, "path");
  if (!path) return base::Fail(path.error());
  auto notes = Annotations(*p, "annotations");
  if (!notes) return base::Fail(notes.error());
  // Notes are kept per path of the workspace root; a device may not name a
  // path in a host secret folder there either.
  if (auto hide = HideFor(env)) {
    if (auto root = WorkspaceRoot(env.roots); root && hide(Place(*root, *path))) {
      return base::Fail(kSensitivePath);
    }
  }
  if (auto r = SaveAnnotations(env.annotations_file, *path, *notes); !r) return base::Fail(r.error());
  return Ok();
}

// ---- Project methods: the params first, then the project's root ----

// One request on a project: its params and project_id are read; Root()
// resolves the project's root when the method has read its own params.
struct ProjectCall {
  const MethodEnv& env;
  const json::object& p;
  std::string id;
  PathFilter hide;

  // The project's root for this caller: one inside a host secret folder is
  // kept from devices as a whole.
  base::Result<std::string> Root() const {
    auto root = ResolveProjectRoot(env.roots, id, env.project_root);
    if (!root) return base::Fail(root.error());
    if (hide && hide(*root)) return base::Fail(kSensitivePath);
    return root;
  }
};

using ProjectHandler = Result (*)(const base::Context& ctx, const ProjectCall& c);

Result StatusOf(const base::Context& ctx, const ProjectCall& c) {
  auto root = c.Root();
  if (!root) return base::Fail(root.error());
  auto st = GitStatus(ctx, *root);
  if (!st) return base::Fail(st.error());
  if (c.hide) {
    auto name = [](const std::string& n) -> const std::string& { return n; };
    DropHidden(c.hide, *root, st->staged, name);
    DropHidden(c.hide, *root, st->unstaged, name);
    DropHidden(c.hide, *root, st->untracked, name);
    const auto before = static_cast<std::int64_t>(st->conflicted.size());
    DropHidden(c.hide, *root, st->conflicted, name);
    st->conflict_count -= before - static_cast<std::int64_t>(st->conflicted.size());
  }
  return Encode(*st);
}

Result ConflictsOf(const base::Context& ctx, const ProjectCall& c) {
  auto root = c.Root();
  if (!root) return base::Fail(root.error());
  auto files = GitConflicts(ctx, *root);
  if (!files) return base::Fail(files.error());
  DropHidden(c.hide, *root, *files, [](const ConflictFile& f) -> const std::string& { return f.path; });
  return EncodeList(*files, false);
}

Result Commit(const base::Context& ctx, const ProjectCall& c) {
  auto message = Str(c.p, "message");
  if (!message) return base::Fail(message.error());
  auto paths = Strings(c.p, "paths");
  if (!paths) return base::Fail(paths.error());
  auto root = c.Root();
  if (!root) return base::Fail(root.error());
  HiddenPaths hidden;
  if (c.hide) hidden = HiddenPaths{c.hide, SensitiveHostDirsUnder(c.env.roots, *root)};
  auto r = GitCommit(ctx, *root, *message, *paths, c.env.allow_main_write, hidden);
  if (!r) return base::Fail(r.error());
  return Encode(*r);
}

Result Push(const base::Context& ctx, const ProjectCall& c) {
  auto remote = Str(c.p, "remote");
  if (!remote) return base::Fail(remote.error());
  auto branch = Str(c.p, "branch");
  if (!branch) return base::Fail(branch.error());
  auto up = Bool(c.p, "set_upstream");
  if (!up) return base::Fail(up.error());
  auto force = Bool(c.p, "force");
  if (!force) return base::Fail(force.error());
  auto root = c.Root();
  if (!root) return base::Fail(root.error());
  auto r = GitPush(ctx, *root, *remote, *branch, *up, *force);
  if (!r) return base::Fail(r.error());
  return Encode(*r);
}

Result CreatePR(const base::Context& ctx, const ProjectCall& c) {
  auto title = Str(c.p, "title");
  if (!title) return base::Fail(title.error());
  auto body = Str(c.p, "body");
  if (!body) return base::Fail(body.error());
  auto base_branch = Str(c.p, "base");
  if (!base_branch) return base::Fail(base_branch.error());
  auto head = Str(c.p, "head");
  if (!head) return base::Fail(head.error());
  auto draft = Bool(c.p, "draft");
  if (!draft) return base::Fail(draft.error());
  auto root = c.Root();
  if (!root) return base::Fail(root.error());
  auto r = GitCreatePR(ctx, *root, *title, *body, *base_branch, *head, *draft, c.env.gh);
  if (!r) return base::Fail(r.error());
  return Encode(*r);
}

Result TestRun(const base::Context& ctx, const ProjectCall& c) {
  auto dir = Str(c.p, "dir");
  if (!dir) return base::Fail(dir.error());
  auto argv = Strings(c.p, "argv");
  if (!argv) return base::Fail(argv.error());
  auto timeout = Int(c.p, "timeout_seconds");
  if (!timeout) return base::Fail(timeout.error());
  auto cap = Int(c.p, "max_output_bytes");
  if (!cap) return base::Fail(cap.error());
  auto root = c.Root();
  if (!root) return base::Fail(root.error());
  if (c.hide && c.hide(Place(*root, *dir))) return base::Fail(kSensitivePath);
  auto r = RunTests(ctx, *root, *dir, *argv, *timeout, *cap);
  if (!r) return base::Fail(r.error());
  return Encode(*r);
}

// The row handler of a project method: params and project_id first.
template <ProjectHandler F>
Result OnProject(const base::Context& ctx, const MethodEnv& env, std::string_view params) {
  auto p = base::ParseParamsObject(params);
  if (!p) return base::Fail(p.error());
  auto id = Str(*p, "project_id");
  if (!id) return base::Fail(id.error());
  return F(ctx, ProjectCall{env, *p, std::move(*id), HideFor(env)});
}

using RootHandler = Result (*)(const base::Context& ctx, const MethodEnv& env, const std::string& root,
                               const json::object& p);

// The row handler of a workspace-root method: the root (kept from devices
// when inside a host secret folder) before the params; a method that takes
// none does not read them.
template <RootHandler F, bool kReadsParams = true>
Result OnWorkspaceRoot(const base::Context& ctx, const MethodEnv& env, std::string_view params) {
  auto root = WorkspaceRoot(env.roots);
  if (!root) return base::Fail(root.error());
  if (auto hide = HideFor(env); hide && hide(*root)) return base::Fail(kSensitivePath);
  if constexpr (!kReadsParams) {
    static const json::object kNone;
    return F(ctx, env, *root, kNone);
  } else {
    auto p = base::ParseParamsObject(params);
    if (!p) return base::Fail(p.error());
    return F(ctx, env, *root, *p);
  }
}

constexpr std::array<Method, 14> kMethods{{
    {{"tree.list", "workspace.read"}, OnWorkspaceRoot<TreeList>},
    {{"file.read", "workspace.read"}, OnWorkspaceRoot<FileRead>},
    {{"file.write", "workspace.write"}, OnWorkspaceRoot<FileWrite>},
    {{"git.diff", "git.diff"}, OnWorkspaceRoot<GitDiff, false>},
    {{"git.annotate", "git.diff"}, GitAnnotate},
    {{"git.status", "git.diff"}, OnProject<StatusOf>},
    {{"git.conflicts", "git.diff"}, OnProject<ConflictsOf>},
    {{"git.commit", "workspace.write"}, OnProject<Commit>},
    {{"git.push", "workspace.write"}, OnProject<Push>},
    {{"git.pr.create", "workspace.write"}, OnProject<CreatePR>},
    {{"worktree.list", "workspace.read"}, OnWorkspaceRoot<WorktreeList, false>},
    {{"worktree.create", "workspace.write"}, OnWorkspaceRoot<WorktreeCreate>},
    {{"worktree.remove", "workspace.write"}, OnWorkspaceRoot<WorktreeRemove>},
    {{"test.run", "pty"}, OnProject<TestRun>},
}};

}  // namespace

std::span<const Method> Methods() { return kMethods; }

bool IsWorkspaceMethod(std::string_view method) {
  return orvproto::FindRow(Methods(), method) != nullptr;
}

base::Result<std::string> HandleMethod(const base::Context& ctx, const MethodEnv& env,
                                       std::string_view method, std::string_view params) {
  const Method* row = orvproto::FindRow(Methods(), method);
  if (row == nullptr) return base::Fail(kUnknownMethod);
  return row->handler(ctx, env, params);
}

}  // namespace orv::workspace
