/*
 * Tests the root rules and the JSON-RPC workspace methods against real folders, links and git
 * repositories in temporary directories. The first tests call the root functions and the Base64
 * reader directly, with a RootConfig and callbacks built on the spot. The MethodsOnRepo tests send
 * JSON text through HandleMethod and check the JSON or the exact error that comes back, often
 * together with the files and the git index on disk. They share one MethodEnv per test, and its
 * fields (workspaces, homes, local, allow_main_write) are changed between calls, so the order of
 * steps within a test matters. HandleMethod is called without the dispatcher, so its local-only
 * rule and permission table play no part here.
 */
#include "internal/workspace/methods.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/workspace/confined.h"
#include "internal/workspace/files.h"
#include "internal/workspace/testutil.h"

namespace orv::workspace {
namespace {

using testing::ReadText;
using testing::Sh;
using testing::TempDir;
using testing::WriteText;
namespace fs = std::filesystem;

// Serves as RootConfig::canonical. The root functions apply it to both sides of a comparison, so
// /HOME/.ORV and /home/.orv come out equal on whatever volume the test runs.
std::string Lower(const std::string& s) { return base::AsciiLower(s); }

// WorkspaceRoot looks at the first workspace only, resolves its links and refuses it when it
// overlaps the node home in either direction.
TEST(Roots, WorkspaceRootRules) {
  TempDir t;
  fs::create_directories(t / "home/.orv");
  fs::create_directories(t / "ws");
  ::symlink((t / "ws").c_str(), (t / "ws-link").c_str());
  RootConfig cfg;
  cfg.node_home = t / "home/.orv";
  cfg.user_home = "";
  // A null err means the call must succeed and return want. The blank first entry fails although a
  // usable one follows, t/home fails because it contains the node home, and ws-link comes back as
  // its target ws.
  struct {
    std::vector<std::string> ws;
    const base::Sentinel* err;
    std::string want;
  } cases[] = {
      {{}, &kNoWorkspace, ""},
      {{"  ", t / "ws"}, &kNoWorkspace, ""},
      {{t / "home/.orv"}, &kOverlapsNodeHome, ""},
      {{t / "home/.orv/inner"}, &kOverlapsNodeHome, ""},
      {{t / "home"}, &kOverlapsNodeHome, ""},
      {{t / "ws-link", "ignored"}, nullptr, t / "ws"},
  };
  for (auto& c : cases) {
    cfg.workspaces = c.ws;
    auto r = WorkspaceRoot(cfg);
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::IsExactly(r.error(), *c.err)) << r.error().message();
    } else {
      ASSERT_TRUE(r) << r.error().message();
      // The result is a resolved path, so this comparison needs a TempDir whose own path contains
      // no links.
      EXPECT_EQ(*r, c.want);
    }
  }
  // On a case-insensitive volume a differently spelled node home is the same
  // folder; the canonical spelling decides.
  cfg.canonical = Lower;
  // The folder does not have to exist under this spelling: after Lower it reads as home/.orv/x,
  // which lies inside the node home.
  cfg.workspaces = {base::CleanPath(t.path() + "/HOME/.ORV/x")};
  EXPECT_TRUE(base::IsExactly(WorkspaceRoot(cfg).error(), kOverlapsNodeHome));
}

// Two rules are told apart here. IsSensitiveHostDir also refuses a folder that contains a secret
// folder, while InsideSensitiveHostDir refuses only paths at or below one.
TEST(Roots, SensitiveFoldersAndRemoteProjects) {
  TempDir t;
  fs::create_directories(t / "home/.ssh/keys");
  fs::create_directories(t / "home/code/app");
  fs::create_directories(t / "other");
  RootConfig cfg;
  cfg.user_home = t / "home";
  cfg.node_home = t / "home/.orv";
  // The home and / are listed because they contain .ssh and /etc. The .aws folder is never
  // created: the secret folders are known by name, so a path below a missing one counts as well.
  for (const std::string& s : {t / "home", t / "home/.ssh", t / "home/.ssh/keys", t / "home/.aws/x",
                               std::string("/"), std::string("/etc"), std::string("/etc/ssl")}) {
    EXPECT_TRUE(IsSensitiveHostDir(s, cfg)) << s;
  }
  EXPECT_FALSE(IsSensitiveHostDir(t / "home/code", cfg));
  // The same home was sensitive above. It must not count as inside, or a workspace that is the
  // home folder could serve no file to a remote caller.
  EXPECT_FALSE(InsideSensitiveHostDir(t / "home", cfg));
  EXPECT_TRUE(InsideSensitiveHostDir(t / "home/.ssh/id", cfg));
  // Paths are compared by whole names, so .sshx is not taken for something below .ssh.
  EXPECT_FALSE(InsideSensitiveHostDir(t / "home/.sshx", cfg));
  cfg.canonical = Lower;
  EXPECT_TRUE(InsideSensitiveHostDir(Lower(t / "home") + "/.SSH/id", cfg));
  // With no function set, Canon goes back to DefaultCanonical for the checks below.
  cfg.canonical = {};

  // Plays the store's validation: it resolves links and fails for a folder that does not exist.
  // VerifyRemoteProjectRoot runs it first and goes on with the resolved path.
  auto validate = [](const std::string& f) -> base::Result<std::string> {
    auto r = EvalSymlinks(f);
    if (!r) return base::FailText("store: bad root");
    return *r;
  };
  // Unlike WorkspaceRoot, the remote check tries each workspace and skips blank ones, so the blank
  // first entry does no harm.
  cfg.workspaces = {" ", t / "home/code"};
  EXPECT_TRUE(VerifyRemoteProjectRoot(cfg, t / "home/code/app", validate));
  EXPECT_TRUE(base::IsExactly(VerifyRemoteProjectRoot(cfg, t / "other", validate).error(), kEscapesRoot));
  // This folder is outside the workspace too. The sensitive check runs before the workspace loop,
  // so its error is the one returned.
  EXPECT_TRUE(base::IsExactly(VerifyRemoteProjectRoot(cfg, t / "home/.ssh/keys", validate).error(),
                              kOverlapsNodeHome));
  EXPECT_TRUE(base::IsExactly(VerifyRemoteProjectRoot(cfg, t / "home", validate).error(), kOverlapsNodeHome));
  // An error from validate is passed on with its text unchanged.
  EXPECT_EQ(VerifyRemoteProjectRoot(cfg, t / "missing", validate).error().message(), "store: bad root");
  cfg.workspaces = {};
  EXPECT_TRUE(base::IsExactly(VerifyRemoteProjectRoot(cfg, t / "home/code/app", validate).error(), kNoWorkspace));
}

// A blank id means the workspace root in both functions, but ResolveProjectRoot only reads, while
// EnsureProjectID registers a project for it.
TEST(Roots, ProjectRootsAndIds) {
  TempDir t;
  fs::create_directories(t / "ws/my-app");
  fs::create_directories(t / "home");
  RootConfig cfg;
  cfg.workspaces = {t / "ws/my-app"};
  cfg.node_home = t / "home";
  cfg.user_home = "";
  // Matches ids exactly, so " prj_ok " is found below only because the id is trimmed before the
  // lookup.
  ProjectRootLookup lookup = [&](const std::string& id) -> base::Result<std::string> {
    if (id == "prj_home") return t / "home";
    if (id == "prj_ok") return t / "ws";
    return base::FailText("nodestore: not found");
  };
  EXPECT_EQ(*ResolveProjectRoot(cfg, "  ", lookup), t / "ws/my-app");
  EXPECT_EQ(*ResolveProjectRoot(cfg, " prj_ok ", lookup), t / "ws");
  EXPECT_EQ(ResolveProjectRoot(cfg, "nope", lookup).error().message(), "nodestore: not found");
  // A stored project gets the same node home check as a workspace: being in the store does not
  // exempt a root.
  EXPECT_TRUE(base::IsExactly(ResolveProjectRoot(cfg, "prj_home", lookup).error(), kOverlapsNodeHome));

  // Records the arguments of each add call, so the comparison below also proves how often add ran.
  std::vector<std::string> added;
  auto exists = [](const std::string& id) -> base::Result<> {
    if (id == "prj_1") return {};
    return base::FailText("nodestore: not found");
  };
  auto add = [&](const std::string& name, const std::string& root, const std::string& branch) {
    added.push_back(name + "|" + root + "|" + branch);
    return base::Result<std::string>("prj_new");
  };
  EXPECT_EQ(*EnsureProjectID(cfg, " prj_1 ", exists, add), "prj_1");
  // An unknown id is an error and is not registered under that name.
  EXPECT_FALSE(EnsureProjectID(cfg, "prj_2", exists, add));
  EXPECT_EQ(*EnsureProjectID(cfg, "", exists, add), "prj_new");
  // One entry after three calls: only the blank id reached add. The name is the last element of
  // the root and the branch is fixed to main.
  EXPECT_EQ(added, (std::vector<std::string>{"my-app|" + t / "ws/my-app" + "|main"}));
  cfg.workspaces = {};
  EXPECT_TRUE(base::IsExactly(EnsureProjectID(cfg, "", exists, add).error(), kNoWorkspace));
}

TEST(Methods, Base64AsClientsSendIt) {
  auto decode = [](std::string_view s) { return base::DecodeBase64Std(s, kFileDataBase64); };
  EXPECT_EQ(*decode("aGVsbG8="), "hello");
  EXPECT_EQ(*decode("aGVs\r\nbG8="), "hello");
  // The final quantum is bG9= instead of bG8=. 8 is 60 (111100) and 9 is 61 (111101); the last two
  // bits belong to no byte, so both decode to the same text.
  EXPECT_EQ(*decode("aGVsbG9="), "hello");  // non-zero trailing bits
  EXPECT_EQ(*decode(""), "");
  // In order: padding missing, text after the padding, too much padding, padding in the middle of
  // a group, a space, and a character of the URL alphabet. Only CR and LF are skipped, not other
  // white space.
  for (const char* bad : {"aGVsbG8", "aGVsbG8=x", "a===", "aG=s", "aGV sbG8=", "aGVs-G8="}) {
    auto r = decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::Is(r.error(), base::kBadBase64)) << bad;
  }
}

// Each test gets a new repository on main with a local caller. Tests that need a remote caller set
// env_.local to false themselves.
class MethodsOnRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::InitRepo(t_ / "ws");
    fs::create_directories(t_ / "home");
    env_.roots.workspaces = {t_ / "ws"};
    env_.roots.node_home = t_ / "home";
    env_.roots.user_home = t_ / "userhome";
    env_.annotations_file = t_ / "home/annotations.json";
    // Fails for every id, so a project method reaches the repository only when project_id is blank
    // or absent and the workspace root is used.
    env_.project_root = [](const std::string& id) -> base::Result<std::string> {
      return base::FailText("nodestore: not found: project " + id);
    };
  }
  base::Result<std::string> Call(std::string_view method, std::string_view params) {
    return HandleMethod(base::Context::Background(), env_, method, params);
  }
  // For calls that are expected to succeed. A failed call is recorded and gives a JSON null,
  // because EXPECT does not stop the function and r must not be dereferenced then.
  boost::json::value Value(std::string_view method, std::string_view params) {
    auto r = Call(method, params);
    EXPECT_TRUE(r) << method << ": " << r.error().message();
    if (!r) return nullptr;
    return *base::ParseJson(*r);
  }
  std::string ws() { return t_ / "ws"; }
  TempDir t_;
  MethodEnv env_;
};

TEST_F(MethodsOnRepo, FilesThroughTheDispatcher) {
  WriteText(ws() + "/docs/a.md", "hello\n");
  ::chmod((ws() + "/docs/a.md").c_str(), 0644);
  // Paths are relative to the listed folder, so the entry is a.md and not docs/a.md. The mode is
  // fixed by the chmod above, whatever the umask.
  EXPECT_EQ(*Call("tree.list", R"({"path":"docs"})"), R"([{"path":"a.md","dir":false,"size":6,"mode":"-rw-r--r--"}])");
  EXPECT_NE(Call("tree.list", "")->find(R"({"path":"README.md","dir":false,"size":6,"mode":"-rw-r--r--"})"),
            std::string::npos);
  fs::create_directories(ws() + "/empty");
  // An empty listing is null, not an empty array; clients have to accept both a list and null.
  EXPECT_EQ(*Call("tree.list", R"({"path":"empty"})"), "null");
  EXPECT_EQ(*Call("file.read", R"({"path":"README.md"})"), R"({"data":"aGVsbG8K"})");

  // On main a write is refused, but a bad payload is reported first.
  auto bad = Call("file.write", R"({"path":"n.txt","data":"!!"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), base::kBadBase64));
  // The payload is valid Base64 for "hi", so the call gets past decoding and the branch guard
  // answers.
  auto guarded = Call("file.write", R"({"path":"n.txt","data":"aGk="})");
  ASSERT_FALSE(guarded);
  EXPECT_TRUE(base::IsExactly(guarded.error(), kBranchProtected));
  env_.allow_main_write = true;
  EXPECT_EQ(*Call("file.write", R"({"path":"n.txt","data":"aGk="})"), R"({"ok":true})");
  EXPECT_EQ(ReadText(ws() + "/n.txt"), "hi");
  env_.allow_main_write = false;
  // With the flag off again, leaving main is what allows the next write.
  Sh(ws(), "git checkout -q -b feature");
  // In the raw string \r\n are JSON escapes. The JSON reader turns them into a real CR and LF,
  // which the Base64 reader then skips.
  EXPECT_EQ(*Call("file.write", R"({"path":"ü.txt","data":"aGk=\r\n"})"), R"({"ok":true})");

  // Parameters: null means {}, wrong types and non-objects fail.
  EXPECT_TRUE(Call("tree.list", "null"));
  EXPECT_TRUE(base::Is(Call("file.read", R"({"path":5})").error(), base::kJsonType));
  EXPECT_FALSE(Call("file.read", "[]"));
  EXPECT_FALSE(Call("file.read", "{"));
  EXPECT_TRUE(base::Is(Call("file.read", R"({"path":"../x"})").error(), kEscapesRoot));
  EXPECT_TRUE(base::IsExactly(Call("file.read", "{}").error(), kEscapesRoot));

  EXPECT_TRUE(base::IsExactly(Call("Tree.list", "").error(), kUnknownMethod));
  EXPECT_FALSE(IsWorkspaceMethod("ping"));
  EXPECT_TRUE(IsWorkspaceMethod("git.pr.create"));
}

// A direct read is refused with an error, while a listing succeeds and silently drops the folder.
TEST_F(MethodsOnRepo, RemoteCallersCannotReachHostSecrets) {
  // The workspace is the user's home folder.
  env_.roots.user_home = ws();
  WriteText(ws() + "/.ssh/id_ed25519", "PRIVATE");
  env_.local = false;
  auto r = Call("file.read", R"({"path":".ssh/id_ed25519"})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::IsExactly(r.error(), kSensitivePath));
  auto l = Call("tree.list", "");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->find(".ssh"), std::string::npos) << *l;
  env_.local = true;
  EXPECT_TRUE(Call("file.read", R"({"path":".ssh/id_ed25519"})"));
}

TEST_F(MethodsOnRepo, RemoteCallersCannotReachHostSecretsThroughGit) {
  // The workspace is the user's home folder, with a tracked ssh config, an
  // untracked private key and a link that leads into ~/.aws.
  env_.roots.user_home = ws();
  WriteText(ws() + "/.ssh/config", "Host a\n");
  // The commit puts .ssh/config under version control, so its later change would show up in diff
  // and status. Leaving main matters too: there git.commit would answer kBranchProtected.
  Sh(ws(), "git add .ssh/config && git -c user.name=t -c user.email=t@example.com commit -q -m ssh && "
           "git checkout -q -b topic");
  WriteText(ws() + "/.ssh/config", "Host b\n");
  WriteText(ws() + "/.ssh/id_ed25519", "PRIVATE");
  WriteText(ws() + "/.aws/credentials", "SECRET");
  ASSERT_EQ(::symlink((ws() + "/.aws").c_str(), (ws() + "/cloud").c_str()), 0);
  // An ordinary change that must show up below, so that an empty answer cannot pass for a filtered
  // one.
  WriteText(ws() + "/README.md", "changed\n");
  env_.local = false;

  // Named paths are refused, directly and through a link.
  struct Case {
    const char* method;
    const char* params;
  } refused[] = {
      {"git.commit", R"({"message":"m","paths":[".ssh/id_ed25519"]})"},
      {"git.commit", R"({"message":"m","paths":["README.md","cloud/credentials"]})"},
      {"worktree.create", R"({"branch":"feat","path":".ssh/wt"})"},
      {"worktree.remove", R"({"path":".aws"})"},
      {"test.run", R"({"dir":".ssh","argv":["true"]})"},
      {"git.annotate", R"({"path":".ssh/config","annotations":[{"line":1,"side":"new","text":"t"}]})"},
  };
  // One secret path is enough to refuse a whole commit, even next to README.md. cloud/credentials
  // is caught because the path is followed through the link into .aws.
  for (const auto& c : refused) {
    auto r = Call(c.method, c.params);
    ASSERT_FALSE(r) << c.method << " " << c.params;
    EXPECT_TRUE(base::IsExactly(r.error(), kSensitivePath)) << c.params << ": " << r.error().message();
  }
  // The refusal comes before anything is staged; README.md from the mixed request is not in the
  // index either.
  EXPECT_EQ(Sh(ws(), "git diff --cached --name-only"), "");

  // Listings leave them out.
  auto diff = *Call("git.diff", "");
  EXPECT_NE(diff.find("README.md"), std::string::npos) << diff;
  EXPECT_EQ(diff.find(".ssh"), std::string::npos) << diff;
  auto st = *Call("git.status", "{}");
  EXPECT_NE(st.find("README.md"), std::string::npos) << st;
  EXPECT_EQ(st.find(".ssh"), std::string::npos) << st;
  EXPECT_EQ(st.find(".aws"), std::string::npos) << st;

  // Committing everything leaves the secret folders out.
  auto all = Call("git.commit", R"({"message":"all"})");
  ASSERT_TRUE(all) << all.error().message();
  // The empty format drops the commit header, so the output holds file names only and the searches
  // below cannot match the message.
  const std::string committed = Sh(ws(), "git show --name-only --format= HEAD");
  EXPECT_NE(committed.find("README.md"), std::string::npos) << committed;
  EXPECT_NE(committed.find("cloud"), std::string::npos) << committed;  // the link itself
  EXPECT_EQ(committed.find(".ssh"), std::string::npos) << committed;
  EXPECT_EQ(committed.find(".aws"), std::string::npos) << committed;

  // A key staged earlier by someone else is not committed by a device.
  Sh(ws(), "git add .ssh/id_ed25519");
  WriteText(ws() + "/README.md", "again\n");
  // The request names only README.md, yet it fails because the index already holds a secret file.
  // Checking the named paths alone would not notice it.
  auto staged = Call("git.commit", R"({"message":"m","paths":["README.md"]})");
  ASSERT_FALSE(staged);
  EXPECT_TRUE(base::IsExactly(staged.error(), kSensitivePath)) << staged.error().message();

  // The local user keeps full access.
  env_.local = true;
  // The change to .ssh/config is still uncommitted, since the device's commit left it out.
  EXPECT_NE(Call("git.diff", "")->find(".ssh/config"), std::string::npos);
  auto local = Value("git.commit", R"({"message":"mine","paths":[".ssh/config"]})");
  EXPECT_EQ(local.at("branch").as_string(), "topic");
}

// A home folder kept by a dotfile manager: the secrets live in ~/dotfiles
// and are linked into place, one file at a time (~/.ssh exists) or as a whole
// folder (~/.kube). The workspace is the home folder.
TEST_F(MethodsOnRepo, RemoteCallersCannotReachHostSecretsThroughLinks) {
  WriteText(ws() + "/.ssh/id_ed25519", "PRIVATE");
  WriteText(ws() + "/dotfiles/ssh/authorized_keys", "ssh-ed25519 AAAA owner\n");
  WriteText(ws() + "/dotfiles/kube/config", "token: KUBE\n");
  ASSERT_EQ(::symlink("../dotfiles/ssh/authorized_keys", (ws() + "/.ssh/authorized_keys").c_str()), 0);
  ASSERT_EQ(::symlink("dotfiles/kube", (ws() + "/.kube").c_str()), 0);
  // A link outside the secret folders that leads through one.
  ASSERT_EQ(::symlink(".ssh/authorized_keys", (ws() + "/keys").c_str()), 0);
  // Tracking dotfiles makes the later change to dotfiles/kube/config visible to git, so diff and
  // status have something to leave out.
  Sh(ws(), "git add dotfiles && git -c user.name=t -c user.email=t@example.com commit -q -m dotfiles && "
           "git checkout -q -b topic");
  WriteText(ws() + "/README.md", "changed\n");
  WriteText(ws() + "/dotfiles/kube/config", "token: KUBE2\n");
  // The home reached through a link, from either side.
  ASSERT_EQ(::symlink(ws().c_str(), (t_ / "home-link").c_str()), 0);
  // The home and the workspace may be spelled through a link independently. The rule holds for all
  // three pairs because secret folders and requested paths are both compared as written and
  // resolved.
  struct Home {
    std::string user_home, workspace;
  } homes[] = {{ws(), ws()}, {t_ / "home-link", ws()}, {ws(), t_ / "home-link"}};

  const std::string evil = R"("data":"ZXZpbA==")";  // "evil"
  // Rows that end in a comma are incomplete on purpose: the loop adds the data field and the
  // closing brace. dotfiles/ssh/authorized_keys is refused because a link in .ssh leads to it, and
  // dotfiles/kube because .kube itself is a link to it.
  const char* refused[][2] = {
      {"file.read", R"({"path":".ssh/id_ed25519"})"},
      {"file.read", R"({"path":".ssh/authorized_keys"})"},
      {"file.read", R"({"path":"dotfiles/ssh/authorized_keys"})"},
      {"file.read", R"({"path":"keys"})"},
      {"file.read", R"({"path":".kube/config"})"},
      {"file.read", R"({"path":"dotfiles/kube/config"})"},
      {"file.read", R"({"path":"dotfiles/kube/../kube/config"})"},
      {"file.write", R"({"path":".ssh/authorized_keys",)"},
      {"file.write", R"({"path":"dotfiles/ssh/authorized_keys",)"},
      {"file.write", R"({"path":"keys",)"},
      {"file.write", R"({"path":".kube/config",)"},
      {"file.write", R"({"path":"dotfiles/kube/new",)"},
      {"tree.list", R"({"path":".ssh"})"},
      {"tree.list", R"({"path":".kube"})"},
      {"tree.list", R"({"path":"dotfiles/kube"})"},
      {"test.run", R"({"dir":".kube","argv":["true"]})"},
      {"test.run", R"({"dir":"dotfiles/kube","argv":["true"]})"},
      {"worktree.create", R"({"branch":"w1","path":".kube/wt"})"},
      {"worktree.create", R"({"branch":"w2","path":"dotfiles/kube/wt"})"},
      {"worktree.remove", R"({"path":"dotfiles/kube"})"},
      {"git.annotate", R"({"path":"dotfiles/kube/config","annotations":[]})"},
      {"git.commit", R"({"message":"m","paths":["dotfiles/kube/config"]})"},
      {"git.commit", R"({"message":"m","paths":[".kube/config"]})"},
  };
  for (const auto& home : homes) {
    SCOPED_TRACE("home " + home.user_home + ", workspace " + home.workspace);
    env_.roots.user_home = home.user_home;
    env_.roots.workspaces = {home.workspace};
    env_.local = false;
    for (const auto& c : refused) {
      std::string params = c[1];
      if (params.ends_with(",")) params += evil + "}";
      auto r = Call(c[0], params);
      ASSERT_FALSE(r) << c[0] << " " << params << " answered " << *r;
      EXPECT_TRUE(base::IsExactly(r.error(), kSensitivePath)) << params << ": " << r.error().message();
    }
    // An error alone does not prove that nothing happened, so the files, the folders and the index
    // are checked after the refused calls.
    EXPECT_EQ(ReadText(ws() + "/dotfiles/ssh/authorized_keys"), "ssh-ed25519 AAAA owner\n");
    EXPECT_EQ(ReadText(ws() + "/dotfiles/kube/config"), "token: KUBE2\n");
    EXPECT_FALSE(fs::exists(ws() + "/dotfiles/kube/new"));
    // Covers both worktree rows, since .kube/wt would land in this same folder.
    EXPECT_FALSE(fs::exists(ws() + "/dotfiles/kube/wt"));
    EXPECT_EQ(Sh(ws(), "git diff --cached --name-only"), "");

    // Listings leave them out, and the rest is still there.
    auto tree = *Call("tree.list", "");
    EXPECT_NE(tree.find("README.md"), std::string::npos) << tree;
    // The quotes around keys match the link's own entry and not a longer name that ends in keys.
    for (const char* hidden : {".ssh", ".kube", "dotfiles/kube", "authorized_keys", R"("keys")"}) {
      EXPECT_EQ(tree.find(hidden), std::string::npos) << hidden << " in " << tree;
    }
    // dotfiles/ssh stays listed: only the linked file in it is secret, not the folder around it.
    EXPECT_NE(Call("tree.list", R"({"path":"dotfiles"})")->find("ssh"), std::string::npos);
    for (const char* m : {"git.diff", "git.status"}) {
      auto out = *Call(m, "{}");
      EXPECT_NE(out.find("README.md"), std::string::npos) << m << " " << out;
      EXPECT_EQ(out.find("kube"), std::string::npos) << m << " " << out;
    }
    EXPECT_TRUE(Call("file.read", R"({"path":"README.md"})"));
  }

  // Committing everything leaves the linked secrets out.
  auto all = Call("git.commit", R"({"message":"all"})");
  ASSERT_TRUE(all) << all.error().message();
  const std::string committed = Sh(ws(), "git show --name-only --format= HEAD");
  EXPECT_NE(committed.find("README.md"), std::string::npos) << committed;
  // Searches for kube/config rather than kube, so the check does not depend on whether the link
  // .kube itself is committed.
  EXPECT_EQ(committed.find("kube/config"), std::string::npos) << committed;
  EXPECT_EQ(committed.find("id_ed25519"), std::string::npos) << committed;

  // The local user keeps full access.
  env_.local = true;
  EXPECT_EQ(*Call("file.read", R"({"path":".kube/config"})"), R"({"data":"dG9rZW46IEtVQkUyCg=="})");
  EXPECT_TRUE(Call("file.read", R"({"path":".ssh/id_ed25519"})"));
  EXPECT_TRUE(Call("tree.list", R"({"path":".kube"})"));
  // The write follows two links, keys to .ssh/authorized_keys and from there to
  // dotfiles/ssh/authorized_keys, where the next line finds the new text.
  EXPECT_TRUE(Call("file.write", R"({"path":"keys","data":"bmV3Cg=="})"));
  EXPECT_EQ(ReadText(ws() + "/dotfiles/ssh/authorized_keys"), "new\n");
  EXPECT_TRUE(Call("test.run", R"({"dir":".kube","argv":["true"]})"));
}

TEST_F(MethodsOnRepo, RemoteCallersDoNotSeeConflictsInHostSecretFolders) {
  env_.roots.user_home = ws();
  WriteText(ws() + "/.ssh/config", "Host a\n");
  // Both branches change the same line of .ssh/config and README.md, so the merge stops with two
  // conflicts. It then exits non-zero, which the trailing true hides from the shell's status.
  Sh(ws(), "git add -A && git commit -q -m base && git checkout -q -b other && "
           "printf 'Host b\\n' > .ssh/config && printf 'b\\n' > README.md && git commit -qam b && "
           "git checkout -q main && printf 'Host c\\n' > .ssh/config && printf 'c\\n' > README.md && "
           "git commit -qam c && { git merge -q other >/dev/null 2>&1 || true; }");
  // The local caller sees both conflicts, which proves that the single one below is the work of
  // the filter.
  ASSERT_EQ(Value("git.conflicts", "{}").as_array().size(), 2u);
  env_.local = false;
  auto conflicts = Value("git.conflicts", "{}");
  ASSERT_EQ(conflicts.as_array().size(), 1u) << conflicts;
  EXPECT_EQ(conflicts.at(0).at("path").as_string(), "README.md");
  auto st = Value("git.status", "{}");
  EXPECT_EQ(st.at("conflicted").as_array().size(), 1u) << st;
  // The count has to follow the filtered list; a 2 here would tell the remote caller of a hidden
  // conflict.
  EXPECT_EQ(st.at("conflict_count").as_int64(), 1) << st;
}

TEST_F(MethodsOnRepo, RootFirstForWorkspaceMethodsParamsFirstForProjects) {
  env_.roots.workspaces = {""};
  // The params are broken JSON, but the missing workspace is reported, so the root was resolved
  // before the params were read.
  for (const char* m : {"tree.list", "file.read", "file.write", "git.diff", "worktree.list", "worktree.create",
                        "worktree.remove"}) {
    auto r = Call(m, "{broken");
    ASSERT_FALSE(r) << m;
    EXPECT_TRUE(base::IsExactly(r.error(), kNoWorkspace)) << m;
  }
  // The same broken params now give the syntax error. With valid params the blank project falls
  // back to the workspace root and fails there, and a named project goes to the lookup, which
  // needs no workspace.
  for (const char* m : {"git.status", "git.conflicts", "git.commit", "git.push", "git.pr.create", "test.run"}) {
    auto bad = Call(m, "{broken");
    ASSERT_FALSE(bad) << m;
    EXPECT_TRUE(base::Is(bad.error(), base::kJsonSyntax)) << m << ": " << bad.error().message();
    EXPECT_TRUE(base::IsExactly(Call(m, "{}").error(), kNoWorkspace)) << m;
    EXPECT_EQ(Call(m, R"({"project_id":"prj_x"})").error().message(), "nodestore: not found: project prj_x");
  }
  // Annotations need no root at all.
  EXPECT_EQ(*Call("git.annotate", R"({"path":"a","annotations":[{"line":1,"side":"new","text":"t"}]})"),
            R"({"ok":true})");
  EXPECT_TRUE(base::IsExactly(Call("git.annotate", R"({"path":"a","annotations":[{"line":0,"side":"new"}]})").error(),
                              kBadAnnotation));
  EXPECT_FALSE(Call("git.annotate", R"({"path":"a","annotations":[{"line":1.5,"side":"new"}]})"));
  EXPECT_FALSE(Call("test.run", R"({"timeout_seconds":1e3})"));
}

// The steps build on each other: the README.md change made on main is shown by git.diff, refused
// for commit there and finally committed on topic.
TEST_F(MethodsOnRepo, GitMethods) {
  auto st = Value("git.status", R"({"project_id":""})");
  EXPECT_EQ(st.at("branch").as_string(), "main");
  EXPECT_EQ(st.at("staged").as_array().size(), 0u);
  EXPECT_EQ(*Call("git.diff", ""), "null");
  EXPECT_EQ(*Call("git.conflicts", "{}"), "[]");

  WriteText(ws() + "/README.md", "hello\nworld\n");
  ASSERT_TRUE(Call("git.annotate", R"({"path":"README.md","annotations":[{"line":2,"side":"new","text":"why?"}]})"));
  auto diff = Value("git.diff", "");
  ASSERT_EQ(diff.as_array().size(), 1u);
  EXPECT_EQ(diff.at(0).at("path").as_string(), "README.md");
  EXPECT_EQ(diff.at(0).at("annotations").at(0).at("text").as_string(), "why?");
  // An unreadable annotations file: the diff still comes, without notes.
  WriteText(env_.annotations_file, "not json");
  diff = Value("git.diff", "");
  EXPECT_FALSE(diff.at(0).as_object().contains("annotations"));

  auto commit_main = Call("git.commit", R"({"message":"m"})");
  EXPECT_TRUE(base::IsExactly(commit_main.error(), kBranchProtected));
  ASSERT_TRUE(Call("worktree.create", R"({"branch":"feat","path":"wt/feat"})"));
  auto wts = Value("worktree.list", "");
  // The main checkout is listed first and counts as a worktree, so one created worktree makes two
  // entries.
  ASSERT_EQ(wts.as_array().size(), 2u);
  EXPECT_EQ(wts.at(1).at("branch").as_string(), "feat");
  // The branch name is new, so the existing folder alone causes the refusal.
  EXPECT_TRUE(base::IsExactly(Call("worktree.create", R"({"branch":"feat2","path":"wt/feat"})").error(),
                              kWorktreeExists));
  ASSERT_TRUE(Call("worktree.remove", R"({"path":"wt/feat"})"));

  // Creating a branch keeps uncommitted changes, so README.md is still modified for the commit
  // that follows.
  Sh(ws(), "git checkout -q -b topic");
  auto commit = Value("git.commit", R"({"message":"two lines","paths":["README.md"]})");
  EXPECT_EQ(commit.at("branch").as_string(), "topic");
  EXPECT_EQ(commit.at("hash").as_string().size(), 40u);

  // No remote has this name, so git fails locally without a network. The -- in the command ends
  // the options, so a remote name cannot be read as one.
  auto push = Call("git.push", R"({"remote":"nowhere","branch":"topic"})");
  ASSERT_FALSE(push);
  EXPECT_TRUE(push.error().message().starts_with("workspace: git push -- nowhere ")) << push.error().message();
  // The requested branch name decides, even though topic is checked out.
  EXPECT_TRUE(base::IsExactly(Call("git.push", R"({"branch":"master"})").error(), kPushMainBlocked));

  std::vector<std::string> gh_args;
  // Replaces the default runner, so no pull request is opened. It captures gh_args by reference
  // and must not be called after this test body ends.
  env_.gh = [&](const base::Context&, const std::string&, const std::vector<std::string>& a) {
    gh_args = a;
    return base::Result<std::string>("https://example.test/pr/1\n");
  };
  // The runner's output ends in a newline, which is trimmed from both fields.
  EXPECT_EQ(*Call("git.pr.create", R"({"title":"T","draft":true})"),
            R"({"url":"https://example.test/pr/1","output":"https://example.test/pr/1"})");
  EXPECT_EQ(gh_args.back(), "--draft");
}

TEST_F(MethodsOnRepo, TestRunThroughTheDispatcher) {
  // A test command that exits with 2 is still a successful call; the failure is reported in the
  // result. A max_output_bytes of 0 does not cut the output down to nothing.
  auto r = Value("test.run", R"({"argv":["sh","-c","echo hi; exit 2"],"timeout_seconds":5,"max_output_bytes":0})");
  EXPECT_EQ(r.at("passed").as_bool(), false);
  EXPECT_EQ(r.at("exit_code").as_int64(), 2);
  EXPECT_EQ(r.at("output").as_string(), "hi\n");
  // The excerpt is trimmed, while output keeps its final newline.
  EXPECT_EQ(r.at("failed_excerpt").as_string(), "hi");
  EXPECT_EQ(r.at("workdir").as_string(), ws());
  // The shell prints byte 0xFF, which never occurs in valid UTF-8. It is replaced by U+FFFD so
  // that the result stays valid JSON, and the raw string below looks for the written escape.
  auto text = *Call("test.run", R"({"argv":["sh","-c","printf 'bad \\377 byte'"]})");
  EXPECT_NE(text.find(R"("output":"bad \ufffd byte")"), std::string::npos) << text;
  // The run passed, so the key is left out entirely rather than sent empty.
  EXPECT_EQ(text.find("failed_excerpt"), std::string::npos);
}

}  // namespace
}  // namespace orv::workspace
