#include "internal/workspace/git.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "internal/base/text.h"
#include "internal/workspace/child.h"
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

base::Context Bg() { return base::Context::Background(); }

template <class T>
std::string Json(const T& v) {
  base::JsonWriter w(base::JsonMode::kPlain);
  WriteJson(w, v);
  return w.str();
}

class GitRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::InitRepo(t_.path());
    root_ = t_.path();
  }
  std::string Run(const std::string& cmd) { return Sh(root_, cmd); }
  TempDir t_;
  std::string root_;
};

TEST(GitRunner, CommandLineAndEnvironment) {
  EXPECT_EQ(GitArgv({"status"}, false),
            (std::vector<std::string>{"git", "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-c",
                                      "protocol.ext.allow=never", "-c", "diff.external=", "-c",
                                      "core.sshCommand=false", "-c", "commit.gpgsign=false", "-c",
                                      "core.quotePath=false", "-c", "status.relativePaths=true", "status"}));
  EXPECT_EQ(GitArgv({"push"}, true),
            (std::vector<std::string>{"git", "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-c",
                                      "protocol.ext.allow=never", "-c", "diff.external=", "-c",
                                      "commit.gpgsign=false", "push"}));
  ::setenv("GIT_TERMINAL_PROMPT", "1", 1);
  ::setenv("LOCAL_TOKEN", "tok", 1);
  ::setenv("ORV_VAULT_KEY", "key", 1);
  ::setenv("ORV_HUB_SESSION", "hub", 1);
  auto env = ChildEnvironment({{"GIT_TERMINAL_PROMPT", "0"}});
  ::unsetenv("GIT_TERMINAL_PROMPT");
  ::unsetenv("LOCAL_TOKEN");
  ::unsetenv("ORV_VAULT_KEY");
  ::unsetenv("ORV_HUB_SESSION");
  int prompts = 0;
  for (const auto& e : env) {
    EXPECT_FALSE(e.starts_with("LOCAL_TOKEN=") || e.starts_with("ORV_VAULT_KEY=") ||
                 e.starts_with("ORV_HUB_SESSION="))
        << e;
    if (e.starts_with("GIT_TERMINAL_PROMPT=")) {
      ++prompts;
      EXPECT_EQ(e, "GIT_TERMINAL_PROMPT=0");
    }
  }
  EXPECT_EQ(prompts, 1);
}

TEST_F(GitRepo, RunnerErrorsAreRedactedAndKeepTheProcessError) {
  auto r = Git(Bg(), root_, {"checkout", "alice.smith@example.com"});
  ASSERT_FALSE(r);
  const std::string& m = r.error().message();
  // The arguments and git's echo of them are scrubbed alike, with one
  // placeholder for the one secret.
  EXPECT_TRUE(m.starts_with("workspace: git checkout [orv:email:1]: exit status 1: ")) << m;
  EXPECT_NE(m.find("[orv:email:1]", 30), std::string::npos) << m;
  EXPECT_EQ(m.find("alice.smith"), std::string::npos) << m;
  EXPECT_TRUE(base::Is(r.error(), kExitError));
  // A commit message holding a token, with nothing to commit.
  const std::string token = "ghp_" + std::string(20, 'A');
  auto commit = Git(Bg(), root_, {"commit", "-m", "fix " + token, "--"});
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().message().find(token), std::string::npos) << commit.error().message();

  auto ctx = Bg().WithCancel();
  ctx.Cancel();
  auto c = Git(ctx, root_, {"status"});
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::kCanceled)) << c.error().message();

  // Hooks never run.
  WriteText(root_ + "/.git/hooks/pre-commit", "#!/bin/sh\ntouch hook-ran\nexit 1\n");
  Run("chmod +x .git/hooks/pre-commit && git checkout -q -b feature");
  WriteText(root_ + "/x.txt", "x");
  ASSERT_TRUE(GitCommit(Bg(), root_, "add x", {}, false));
  EXPECT_FALSE(fs::exists(root_ + "/hook-ran"));
}

TEST_F(GitRepo, StatusListsAndEncoding) {
  auto clean = GitStatus(Bg(), root_);
  ASSERT_TRUE(clean) << clean.error().message();
  EXPECT_EQ(Json(*clean),
            R"({"branch":"main","ahead":0,"behind":0,"staged":[],"unstaged":[],"untracked":[],)"
            R"("conflicted":[],"conflict_count":0})");

  WriteText(root_ + "/README.md", "changed\n");
  WriteText(root_ + "/staged file.txt", "s\n");
  WriteText(root_ + "/naïve ünïcode.txt", "u\n");
  WriteText(root_ + "/b.txt", "b\n");
  Run("git add 'staged file.txt' b.txt && git commit -q -m b -- b.txt 'staged file.txt' && git mv b.txt c.txt && "
      "printf 'new\\n' > 'staged file.txt' && git add 'staged file.txt'");
  auto st = GitStatus(Bg(), root_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->unstaged, (std::vector<std::string>{"README.md"}));
  EXPECT_EQ(st->staged, (std::vector<std::string>{"c.txt", "staged file.txt"}));
  EXPECT_EQ(st->untracked, (std::vector<std::string>{"naïve ünïcode.txt"}));
}

TEST_F(GitRepo, SubfolderRootGetsRootRelativePaths) {
  WriteText(root_ + "/pkg/a.txt", "a\n");
  WriteText(root_ + "/top.txt", "t\n");
  Run("git add . && git commit -q -m two");
  WriteText(root_ + "/pkg/a.txt", "a2\n");
  WriteText(root_ + "/pkg/new.txt", "n\n");
  WriteText(root_ + "/top.txt", "t2\n");
  const std::string sub = root_ + "/pkg";
  auto st = GitStatus(Bg(), sub);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->unstaged, (std::vector<std::string>{"a.txt", "../top.txt"}));
  EXPECT_EQ(st->untracked, (std::vector<std::string>{"new.txt"}));
  auto d = Diff(Bg(), sub);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0].path, "a.txt");
  EXPECT_EQ((*d)[1].path, "../top.txt");
}

TEST(GitParse, Status) {
  const char* out =
      "# branch.oid 0123\n# branch.head  feature/x \n# branch.upstream origin/feature/x\n"
      "# branch.ab +3 -2\n"
      "1 .M N... 100644 100644 100644 aaa bbb file with  two blanks.txt\n"
      "1 A. N... 000000 100644 100644 000 ccc added.txt\n"
      "2 R. N... 100644 100644 100644 aaa bbb R100 new name.txt\told name.txt\n"
      "u UU N... 100644 100644 100644 100644 h1 h2 h3 con  flict.txt\n"
      "? untracked dir/\n"
      "! ignored.txt\n";
  auto st = ParseStatus(out);
  EXPECT_EQ(st.branch, "feature/x");
  EXPECT_EQ(st.upstream, "origin/feature/x");
  EXPECT_EQ(st.ahead, 3);
  EXPECT_EQ(st.behind, 2);
  EXPECT_EQ(st.unstaged, (std::vector<std::string>{"file with  two blanks.txt"}));
  EXPECT_EQ(st.staged, (std::vector<std::string>{"added.txt", "new name.txt"}));
  EXPECT_EQ(st.conflicted, (std::vector<std::string>{"con  flict.txt"}));
  EXPECT_EQ(st.conflict_count, 1);
  EXPECT_EQ(st.untracked, (std::vector<std::string>{"untracked dir/"}));
  EXPECT_EQ(ParseStatus("# branch.ab x y").ahead, 0);
}

TEST(GitParse, DiffTable) {
  const char* text =
      "diff --git a/gone.txt b/gone.txt\n"
      "deleted file mode 100644\n"
      "--- a/gone.txt\n+++ /dev/null\n"
      "@@ -1 +0,0 @@\n-bye\n"
      "diff --git a/m.txt b/m.txt\n"
      "--- a/m.txt\n+++ b/m.txt\n"
      "@@ -2,3 +2,4 @@ func x\n ctx\n-old\n+++ not a header\n--- not a header either\n+new\n"
      "\\ No newline at end of file\n"
      "@@ -10 +11 @@\n-a\n+b\n"
      "diff --git a/img.png b/img.png\nBinary files a/img.png and b/img.png differ\n"
      "diff --git a/sp ace.txt b/sp ace.txt\n--- a/sp ace.txt\t\n+++ b/sp ace.txt\t\n@@ -1 +1 @@\n-x\n+y\n";
  auto files = ParseDiff(text);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].path, "gone.txt");
  ASSERT_EQ(files[0].hunks.size(), 1u);
  EXPECT_EQ(files[0].hunks[0].old_start, 1);
  EXPECT_EQ(files[0].hunks[0].old_lines, 1);
  EXPECT_EQ(files[0].hunks[0].new_lines, 0);
  EXPECT_EQ(files[1].path, "m.txt");
  ASSERT_EQ(files[1].hunks.size(), 2u);
  EXPECT_EQ(files[1].hunks[0].lines,
            (std::vector<std::string>{" ctx", "-old", "+++ not a header", "--- not a header either", "+new",
                                      "\\ No newline at end of file"}));
  EXPECT_EQ(files[1].hunks[1].old_start, 10);
  EXPECT_EQ(files[1].hunks[1].old_lines, 1);
  EXPECT_EQ(files[1].hunks[1].new_start, 11);
  EXPECT_EQ(files[2].path, "img.png");
  EXPECT_TRUE(files[2].hunks.empty());
  EXPECT_EQ(Json(files[2]), R"({"path":"img.png","hunks":null})");
  EXPECT_EQ(files[3].path, "sp ace.txt");
  EXPECT_TRUE(ParseDiff("").empty());
  auto zeros = ParseDiff("diff --git a/x b/x\n@@ bad\n+line\n");
  ASSERT_EQ(zeros.size(), 1u);
  ASSERT_EQ(zeros[0].hunks.size(), 1u);
  EXPECT_EQ(zeros[0].hunks[0].old_start, 0);
  EXPECT_EQ(zeros[0].hunks[0].new_lines, 0);
}

TEST_F(GitRepo, DiffOfWorkTree) {
  auto none = Diff(Bg(), root_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  WriteText(root_ + "/ünï.txt", "one\n");
  Run("git add . && git commit -q -m u");
  WriteText(root_ + "/ünï.txt", "one\ntwo <&>\n");
  ::unlink((root_ + "/README.md").c_str());
  auto d = Diff(Bg(), root_);
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0].path, "README.md");
  EXPECT_EQ((*d)[1].path, "ünï.txt");
  EXPECT_EQ(Json((*d)[1]),
            R"({"path":"ünï.txt","hunks":[{"old_start":1,"old_lines":1,"new_start":1,"new_lines":2,)"
            R"("lines":[" one","+two <&>"]}]})");
}

TEST(GitParse, ConflictHunks) {
  const char* text =
      "intro\n<<<<<<< HEAD\nours1\n||||||| base\nbase1\n=======\ntheirs1\n>>>>>>> feature\n"
      "mid\n<<<<<<< HEAD\nunfinished\n<<<<<<< HEAD\nours2\n=======\n>>>>>>> feature\n<<<<<<< never closed\nx\n";
  auto h = ParseConflictHunks(text);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].start_line, 2);
  EXPECT_EQ(h[0].end_line, 8);
  EXPECT_EQ(h[0].ours, (std::vector<std::string>{"ours1"}));
  EXPECT_EQ(h[0].base, (std::vector<std::string>{"base1"}));
  EXPECT_EQ(h[0].theirs, (std::vector<std::string>{"theirs1"}));
  EXPECT_EQ(h[1].start_line, 12);
  EXPECT_EQ(h[1].ours, (std::vector<std::string>{"ours2"}));
  EXPECT_TRUE(h[1].theirs.empty());
  EXPECT_EQ(Json(h[1]), R"({"start_line":12,"end_line":15,"ours":["ours2"],"theirs":[]})");

  std::string many;
  for (int i = 0; i < 201; ++i) many += "<<<<<<< a\no\n=======\nt\n>>>>>>> b\n";
  EXPECT_EQ(ParseConflictHunks(many).size(), 200u);
}

TEST_F(GitRepo, ConflictsOfAMerge) {
  WriteText(root_ + "/c.txt", "line1\nshared\nline3\n");
  WriteText(root_ + "/d ü.txt", "x\n");
  Run("git add . && git commit -q -m base && git checkout -q -b feature && "
      "printf 'line1\\nfeature\\nline3\\n' > c.txt && printf 'feat\\n' > 'd ü.txt' && git commit -q -am feat && "
      "git checkout -q main && printf 'line1\\nmain\\nline3\\n' > c.txt && printf 'mainline\\n' > 'd ü.txt' && "
      "git commit -q -am main && (git -c merge.conflictStyle=diff3 merge feature >/dev/null 2>&1 || true)");
  auto c = GitConflicts(Bg(), root_);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->size(), 2u);
  EXPECT_EQ((*c)[0].path, "c.txt");
  ASSERT_EQ((*c)[0].hunks.size(), 1u);
  EXPECT_EQ((*c)[0].hunks[0].ours, (std::vector<std::string>{"main"}));
  EXPECT_EQ((*c)[0].hunks[0].base, (std::vector<std::string>{"shared"}));
  EXPECT_EQ((*c)[0].hunks[0].theirs, (std::vector<std::string>{"feature"}));
  EXPECT_EQ((*c)[1].path, "d ü.txt");
  auto st = GitStatus(Bg(), root_);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->conflicted, (std::vector<std::string>{"c.txt", "d ü.txt"}));
  EXPECT_EQ(st->conflict_count, 2);
}

TEST(GitBranch, GuardAndValidTables) {
  for (const char* p : {"main", "master", "MAIN", " Master ", "refs/heads/main", "+main", "+refs/heads/MASTER",
                        "heads/refs/heads/main", "++heads/main"}) {
    auto g = GuardBranch(p, false);
    ASSERT_FALSE(g) << p;
    EXPECT_TRUE(base::IsExactly(g.error(), kBranchProtected)) << p;
    EXPECT_TRUE(GuardBranch(p, true)) << p;
  }
  for (const char* p : {"main2", "mainline", "origin/main", "feature", ""}) EXPECT_TRUE(GuardBranch(p, false)) << p;

  for (const char* p : {"", "feature..x", "a//b", "x.lock", "X.LOCK", "-x", "+x", "/x", ".x", "x/", "x.",
                        "a\tb", "a b", "a~1", "a^", "a:b", "a?", "a*", "a[", "a\\b", "a@{1}", "a\x7f"}) {
    auto v = ValidBranch(p);
    ASSERT_FALSE(v) << p;
    EXPECT_TRUE(base::IsExactly(v.error(), kBadBranch)) << p;
  }
  for (const char* p : {"feature/x-1", "fix_ü", "v1.2", "a@b"}) EXPECT_TRUE(ValidBranch(p)) << p;
}

TEST_F(GitRepo, WorkdirGuardAndCommit) {
  // On main: writes and commits are refused unless allowed.
  auto g = GuardWorkdirBranch(Bg(), root_, false);
  ASSERT_FALSE(g);
  EXPECT_TRUE(base::IsExactly(g.error(), kBranchProtected));
  EXPECT_TRUE(GuardWorkdirBranch(Bg(), root_, true));
  WriteText(root_ + "/a.txt", "a\n");
  auto refused = GitCommit(Bg(), root_, "msg", {}, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::IsExactly(refused.error(), kBranchProtected));
  auto allowed = GitCommit(Bg(), root_, "  on main  ", {}, true);
  ASSERT_TRUE(allowed) << allowed.error().message();
  EXPECT_EQ(allowed->branch, "main");
  EXPECT_EQ(allowed->message, "on main");
  EXPECT_EQ(allowed->hash.size(), 40u);
  EXPECT_NE(allowed->summary.find("on main"), std::string::npos);

  Run("git checkout -q -b feature");
  EXPECT_TRUE(GuardWorkdirBranch(Bg(), root_, false));
  WriteText(root_ + "/one.txt", "1\n");
  WriteText(root_ + "/two.txt", "2\n");
  auto c = GitCommit(Bg(), root_, "only one", {"one.txt"}, false);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(Run("git status --porcelain"), "?? two.txt\n");

  struct {
    std::vector<std::string> paths;
    const base::Sentinel* want;
    const char* text;
  } bad[] = {
      {{"two.txt", "-rf"}, &kInvalidArgument, "workspace: invalid argument: path may not start with '-'"},
      {{" --force"}, &kInvalidArgument, nullptr},
      {{".git/config"}, &kGitPathRejected, nullptr},
      {{"../x"}, &kEscapesRoot, nullptr},
      {{"nodir/x"}, &kEscapesRoot, nullptr},
      {{"out"}, &kEscapesRoot, nullptr},
  };
  ::symlink("/etc/passwd", (root_ + "/out").c_str());
  for (auto& b : bad) {
    auto r = GitCommit(Bg(), root_, "m", b.paths, false);
    ASSERT_FALSE(r) << b.paths.back();
    EXPECT_TRUE(base::Is(r.error(), *b.want)) << r.error().message();
    if (b.text) {
      EXPECT_EQ(r.error().message(), b.text);
    }
  }
  // Paths are names: no glob or pathspec magic reaches git.
  for (const char* magic : {"*.txt", ":(glob)*.txt"}) {
    auto r = GitCommit(Bg(), root_, "m", {magic}, false);
    ASSERT_FALSE(r) << magic;
    EXPECT_TRUE(base::Is(r.error(), kExitError)) << r.error().message();
  }
  EXPECT_EQ(Run("git status --porcelain"), "?? out\n?? two.txt\n");  // nothing staged

  std::string max(kMaxCommitMessage, 'm');
  for (const std::string& m : {std::string("   "), max + "m", std::string("a\0b", 3)}) {
    auto r = GitCommit(Bg(), root_, m, {}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "workspace: invalid argument: commit message required");
  }
  ::unlink((root_ + "/out").c_str());
  EXPECT_TRUE(GitCommit(Bg(), root_, max, {}, false));

  // Inside something that looks like a work tree but whose branch git cannot
  // tell, writes are refused (fail closed).
  TempDir broken;
  WriteText(broken / ".git", "gitdir: /nonexistent/orv-test\n");
  auto unknown = GuardWorkdirBranch(Bg(), broken.path(), false);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), kExitError)) << unknown.error().message();
  EXPECT_TRUE(GuardWorkdirBranch(Bg(), broken.path(), true));

  // Outside any work tree nothing is guarded.
  TempDir plain;
  EXPECT_FALSE(IsGitWorkdir(plain.path()));
  EXPECT_TRUE(IsGitWorkdir(root_ + "/."));
  EXPECT_TRUE(GuardWorkdirBranch(Bg(), plain.path(), false));
}

TEST_F(GitRepo, Worktrees) {
  auto created = CreateWorktree(Bg(), root_, "feat/one", "trees/one", false);
  ASSERT_TRUE(created) << created.error().message();
  auto list = ListWorktrees(Bg(), root_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].path, root_);
  EXPECT_EQ((*list)[0].branch, "main");
  EXPECT_EQ((*list)[1].path, root_ + "/trees/one");
  EXPECT_EQ((*list)[1].branch, "feat/one");

  EXPECT_TRUE(base::IsExactly(CreateWorktree(Bg(), root_, "feat/two", "trees/one", false).error(), kWorktreeExists));
  EXPECT_TRUE(base::IsExactly(CreateWorktree(Bg(), root_, "main", "trees/m", false).error(), kBranchProtected));
  EXPECT_TRUE(base::IsExactly(CreateWorktree(Bg(), root_, "bad..name", "trees/b", false).error(), kBadBranch));
  EXPECT_TRUE(base::IsExactly(CreateWorktree(Bg(), root_, "x", ".git/wt", false).error(), kGitPathRejected));
  EXPECT_TRUE(base::Is(CreateWorktree(Bg(), root_, "x", "../escape", false).error(), kEscapesRoot));

  EXPECT_TRUE(base::IsExactly(RemoveWorktree(Bg(), root_, ".").error(), kRefuseRemoveRoot));
  EXPECT_TRUE(base::IsExactly(RemoveWorktree(Bg(), root_, root_).error(), kRefuseRemoveRoot));
  EXPECT_TRUE(base::IsExactly(RemoveWorktree(Bg(), root_, "trees/missing").error(), kEscapesRoot));
  ASSERT_TRUE(RemoveWorktree(Bg(), root_, "trees/one"));
  EXPECT_FALSE(fs::exists(root_ + "/trees/one"));
  EXPECT_EQ(ListWorktrees(Bg(), root_)->size(), 1u);
}

TEST(GitPushRules, RemoteAndURLHelpers) {
  for (const std::string& ok : {std::string("origin"), std::string("up-stream_2.x"), std::string("0"), std::string(64, 'a')}) {
    EXPECT_TRUE(ValidRemote(ok)) << ok;
  }
  for (const char* bad : {"", ".x", "-x", "_x", "a b", "a/b", "ü"}) EXPECT_FALSE(ValidRemote(bad)) << bad;
  EXPECT_FALSE(ValidRemote(std::string(65, 'a')));

  struct {
    const char* in;
    const char* want;
  } urls[] = {
      {"Created https://github.com/o/r/pull/7.", "https://github.com/o/r/pull/7"},
      {"see http://x.test/a),;.)", "http://x.test/a"},
      {"no link here", ""},
      {"ftp://x https://a https://b", "https://a"},
  };
  for (auto& u : urls) EXPECT_EQ(ExtractFirstURL(u.in), u.want) << u.in;
}

class PushRepo : public GitRepo {
 protected:
  void SetUp() override {
    GitRepo::SetUp();
    Sh(remote_.path(), "git init -q --bare .");
    Run("git remote add origin " + testing::ShellQuote(remote_.path()) + " && git checkout -q -b feature");
  }
  TempDir remote_;
};

TEST_F(PushRepo, PushToABareRepository) {
  auto p = GitPush(Bg(), root_, "", "", true, false);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->remote, "origin");
  EXPECT_EQ(p->branch, "feature");
  EXPECT_NE(Sh(remote_.path(), "git branch --list feature"), "");
  EXPECT_EQ(Run("git rev-parse --abbrev-ref feature@{upstream}"), "origin/feature\n");

  struct {
    const char* remote;
    const char* branch;
    const base::Sentinel* want;
    const char* text;
  } bad[] = {
      {"", "main", &kPushMainBlocked, "workspace: pushing to main or master is blocked"},
      {"", "MAIN", &kPushMainBlocked, nullptr},
      {"", "refs/heads/master", &kPushMainBlocked, nullptr},
      {"", "main:main", &kInvalidRefOrRemote, "workspace: invalid git ref or remote: refspec colon rejected"},
      {"", "bad..branch", &kInvalidRefOrRemote, "workspace: invalid git ref or remote: workspace: bad branch"},
      {".hidden", "feature", &kInvalidRefOrRemote, "workspace: invalid git ref or remote: remote \".hidden\" rejected"},
      {"-x", "feature", &kInvalidRefOrRemote, nullptr},
      {"ü\"\xff", "feature", &kInvalidRefOrRemote,
       "workspace: invalid git ref or remote: remote \"ü\\\"\\xff\" rejected"},
  };
  for (auto& b : bad) {
    auto r = GitPush(Bg(), root_, b.remote, b.branch, false, false);
    ASSERT_FALSE(r) << b.branch;
    EXPECT_TRUE(base::Is(r.error(), *b.want)) << r.error().message();
    if (b.text) {
      EXPECT_EQ(r.error().message(), b.text);
    }
  }
  auto long_remote = GitPush(Bg(), root_, std::string(65, 'r'), "feature", false, false);
  EXPECT_TRUE(base::Is(long_remote.error(), kInvalidRefOrRemote));

  // A rejected push reports git's words with the arguments in order.
  Run("git commit -q --amend -m rewritten");
  auto rejected = GitPush(Bg(), root_, "origin", "feature", false, false);
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().message().starts_with(
      "workspace: git push -- origin refs/heads/feature:refs/heads/feature: exit status 1: "))
      << rejected.error().message();
  auto order = GitPush(Bg(), root_, "nowhere", "feature", true, true);
  ASSERT_FALSE(order);
  EXPECT_TRUE(order.error().message().starts_with(
      "workspace: git push -u --force-with-lease -- nowhere refs/heads/feature:refs/heads/feature: exit status "))
      << order.error().message();
  auto forced = GitPush(Bg(), root_, "origin", "feature", true, true);
  ASSERT_TRUE(forced) << forced.error().message();
}

class FakeGH : public GitRepo {
 protected:
  void SetUp() override {
    GitRepo::SetUp();
    fs::create_directories(bin_.path());
    WriteText(bin_.path() + "/gh",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
              "echo \"prompt=$GH_PROMPT_DISABLED\" >> \"$(dirname \"$0\")/args\"\n"
              "if [ -n \"$GH_FAIL\" ]; then echo \"boom for bob@example.com\" >&2; exit 4; fi\n"
              "echo 'Creating pull request'\necho 'https://github.com/o/r/pull/12.'\n");
    Sh(bin_.path(), "chmod +x gh");
    old_path_ = ::getenv("PATH");
    ::setenv("PATH", (bin_.path() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("GH_FAIL");
  }
  std::string Args() { return ReadText(bin_.path() + "/args"); }
  TempDir bin_;
  std::string old_path_;
};

TEST_F(FakeGH, PullRequests) {
  // From main without a head: refused before gh runs.
  auto on_main = GitCreatePR(Bg(), root_, "T", "", "", "", false);
  ASSERT_FALSE(on_main);
  EXPECT_EQ(on_main.error().message(), "workspace: branch protected: cannot open PR from protected branch");
  EXPECT_FALSE(fs::exists(bin_.path() + "/args"));

  Run("git checkout -q -b feature");
  auto pr = GitCreatePR(Bg(), root_, "  Fix it  ", "body\nwith  lines ", "main", "feature", true);
  ASSERT_TRUE(pr) << pr.error().message();
  EXPECT_EQ(pr->url, "https://github.com/o/r/pull/12");
  EXPECT_EQ(pr->output, "Creating pull request\nhttps://github.com/o/r/pull/12.");
  EXPECT_EQ(Args(), "pr\ncreate\n--title=Fix it\n--body=body\nwith  lines \n--base=main\n--head=feature\n--draft\n"
                    "prompt=1\n");

  std::string t256(256, 't');
  EXPECT_TRUE(GitCreatePR(Bg(), root_, t256, "", "", "", false));
  struct {
    std::string title, body, base, head;
    const char* text;
  } bad[] = {
      {t256 + "t", "", "", "", "workspace: invalid argument: pr title required"},
      {"   ", "", "", "", "workspace: invalid argument: pr title required"},
      {"t", std::string(kMaxPRBody + 1, 'b'), "", "", "workspace: invalid argument: invalid pr body"},
      {"t", std::string("a\0b", 3), "", "", "workspace: invalid argument: invalid pr body"},
      {"t", "", "bad..base", "", "workspace: invalid git ref or remote: bad base branch"},
      {"t", "", "", "Master", "workspace: branch protected: cannot open PR from protected branch"},
      {"t", "", "", "-head", "workspace: invalid git ref or remote: bad head branch"},
  };
  for (auto& b : bad) {
    auto r = GitCreatePR(Bg(), root_, b.title, b.body, b.base, b.head, false);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.text);
  }

  ::setenv("GH_FAIL", "1", 1);
  auto failed = GitCreatePR(Bg(), root_, "secret title", "secret body", "", "", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "workspace: gh pr create: exit status 4: boom for [orv:email:1]");
  EXPECT_TRUE(base::Is(failed.error(), kExitError));

  // Outside any work tree the request goes on to gh; a runner can be given.
  TempDir plain;
  std::vector<std::string> seen;
  GHRunner fake = [&](const base::Context&, const std::string& dir, const std::vector<std::string>& args) {
    seen = args;
    EXPECT_EQ(dir, plain.path());
    return base::Result<std::string>("no url");
  };
  auto outside = GitCreatePR(Bg(), plain.path(), "t", "", "", "", false, fake);
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->url, "");
  EXPECT_EQ(seen, (std::vector<std::string>{"pr", "create", "--title=t", "--body="}));
}

// A git that never answers (a hung credential helper, say) is stopped with
// its whole group when the caller gives up.
TEST(GitRunner, CancelStopsAHungGit) {
  TempDir bin;
  TempDir work;
  const std::string pidfile = work / "child";
  WriteText(bin / "git", "#!/bin/sh\nsleep 30 &\necho $! > " + pidfile + "\nwait\n");
  Sh(bin.path(), "chmod +x git");
  const std::string old_path = ::getenv("PATH");
  ::setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);
  auto ctx = Bg().WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = Git(ctx, work.path(), {"fetch"});
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled)) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("workspace: git fetch: context canceled: ")) << r.error().message();
  EXPECT_LT(took, std::chrono::seconds(5));
  const int child = std::stoi(ReadText(pidfile));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(child, 0) != 0 ||
           ReadText("/proc/" + std::to_string(child) + "/stat").find(" Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace orv::workspace
