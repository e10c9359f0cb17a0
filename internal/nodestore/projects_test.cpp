// Projects and sessions.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/nodestore/nodestore.h"
#include "internal/nodestore/testutil.h"
#include "pkg/orvproto/errors.h"

namespace orv::nodestore {
namespace {

namespace fs = std::filesystem;
using testing::StoreTest;

// Points HOME somewhere else for one test.
class ScopedHome {
 public:
  // The old value is copied into a std::string before setenv runs, because the pointer from getenv
  // may stop being valid once the variable changes. The environment belongs to the whole process,
  // so no other thread may read or write it while this object is built or destroyed.
  explicit ScopedHome(const std::string& dir) {
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", dir.c_str(), 1);
  }
  // Restores HOME even when a failed ASSERT leaves the test early, so later tests in the same
  // process don't see the temporary folder.
  ~ScopedHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was not set at all, which differs from HOME set to an empty string: the first
  // is undone with unsetenv, the second by setting it to the empty string again.
  std::optional<std::string> old_;
};

using ProjectsTest = StoreTest;

// Runs refusals from a table, then one accepted root. The order of checks shows in the expected
// errors: blank and relative roots fail as arguments, whereas a missing absolute folder fails with
// kWorkdirEscapesRoot.
TEST_F(ProjectsTest, ValidateProjectRootRefusals) {
  std::string work = Folder("w");
  fs::create_directories(work + "/inner");
  struct Case {
    std::string root;
    const base::Sentinel* want;
    std::string text;  // expected message when not empty
  };
  const std::string home = store_->NodeHome();
  // The overlap rule works in both directions: the node home itself is refused, and so are its
  // parent and "/", since both contain it. The "/tmp\0x" entry passes its length of 6 (four
  // characters, the NUL and the x) because a plain literal would be cut to "/tmp" at the NUL; it
  // is refused with the same text as an empty root.
  const Case cases[] = {
      {"", &kInvalidArgument, "nodestore: invalid argument: empty project root"},
      {"  \t", &kInvalidArgument, "nodestore: invalid argument: empty project root"},
      {std::string("/tmp\0x", 6), &kInvalidArgument,
       "nodestore: invalid argument: empty project root"},
      {"relative/dir", &kInvalidArgument,
       "nodestore: invalid argument: project root must be absolute"},
      {home, &kPathOverlapsNodeHome, "nodestore: path overlaps node home"},
      {home + "/", &kPathOverlapsNodeHome, ""},
      {"/", &kPathOverlapsNodeHome, ""},
      {fs::path(home).parent_path().string(), &kPathOverlapsNodeHome, ""},
      {work + "/missing", &orvproto::kWorkdirEscapesRoot, ""},
  };
  for (const auto& c : cases) {
    auto r = store_->ValidateProjectRoot(ctx_, c.root);
    ASSERT_FALSE(r) << c.root;
    EXPECT_TRUE(Is(r.error(), *c.want)) << c.root << ": " << r.error().message();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().message(), c.text) << c.root;
    }
  }
  // The accepted path comes back normalised: the outer blanks and the trailing slash are gone, so
  // "  <work>/inner/  " yields "<work>/inner". Callers should keep the returned string rather than
  // their input.
  auto ok = store_->ValidateProjectRoot(ctx_, "  " + work + "/inner/  ");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, work + "/inner");
}

TEST_F(ProjectsTest, RootsOverlappingTheDefaultNodeHomeAreRefused) {
  // The user's home contains ~/.orv: the home itself and anything inside
  // ~/.orv are refused, other folders of the home are fine.
  std::string user = Folder("user");
  fs::create_directories(user + "/.orv/keys");
  fs::create_directories(user + "/code");
  // The fixture's store_ exists before HOME changes, so the results below hold only if the user's
  // home is looked up when a root is validated, not once when the store is opened.
  ScopedHome home(user);
  for (const std::string& root : {user, user + "/.orv", user + "/.orv/keys"}) {
    auto r = store_->ValidateProjectRoot(ctx_, root);
    ASSERT_FALSE(r) << root;
    EXPECT_TRUE(IsExactly(r.error(), kPathOverlapsNodeHome)) << root;
  }
  EXPECT_TRUE(store_->ValidateProjectRoot(ctx_, user + "/code"));
  // ~/.orv need not exist yet.
  fs::remove_all(user + "/.orv");
  // The home stays refused without the folder, because a later ~/.orv would lie inside the
  // project. The check therefore works on the path and not on what is on disk.
  EXPECT_FALSE(store_->ValidateProjectRoot(ctx_, user));
  EXPECT_TRUE(store_->ValidateProjectRoot(ctx_, user + "/code"));
}

TEST_F(ProjectsTest, AddProjectDefaultsAndLimits) {
  std::string root = Folder("my-repo");
  // Blank counts as not given for both name and branch: the name then comes from the last part of
  // the root path, here "my-repo", and the branch becomes "main".
  auto p = store_->AddProject(ctx_, "  ", root, " ");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Name, "my-repo");
  EXPECT_EQ(p->DefaultBranch, "main");
  EXPECT_EQ(p->RootPath, root);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; a
  // match returns 0 and anything else npos.
  EXPECT_EQ(p->ID.rfind("prj_", 0), 0u);
  EXPECT_EQ(p->CreatedAt, p->UpdatedAt);

  struct Case {
    std::string name;
    std::string branch;
    std::string detail;  // empty: accepted
  };
  // Each limit is tested on both sides: a name of 512 bytes passes and 513 fails, a branch of 128
  // passes and 129 fails. The strings with a NUL give their length explicitly, 3 and 5, or the
  // part after the NUL would be lost before the call.
  const Case cases[] = {
      {std::string(512, 'n'), std::string(128, 'b'), ""},
      {std::string(513, 'n'), "", "bad project name"},
      {std::string("a\0b", 3), "", "bad project name"},
      {"x", std::string(129, 'b'), "bad default branch"},
      {"x", std::string("ma\0in", 5), "bad default branch"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets a folder of its own, limits0 to limits4. With a shared root, later calls
    // could meet the project stored by the first case and return it instead of testing their own
    // name and branch.
    auto r = store_->AddProject(ctx_, c.name, Folder("limits" + std::to_string(i++)), c.branch);
    if (c.detail.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "nodestore: invalid argument: " + c.detail);
  }
  auto all = store_->ListProjects(ctx_);
  ASSERT_TRUE(all);
  // The two are "my-repo" from the top of the test and the single accepted case in the table.
  EXPECT_EQ(all->size(), 2u) << "refused projects write nothing";
}

// The root path identifies a project, so adding a known root is a lookup: it succeeds, returns the
// stored record and ignores the new name and branch.
TEST_F(ProjectsTest, KnownRootReturnsStoredProjectAlsoThroughLink) {
  std::string root = Folder("repo");
  auto first = store_->AddProject(ctx_, "first", root, "dev");
  ASSERT_TRUE(first);
  fs::create_directory_symlink(root, tmp_.Sub("work/repo-link"));
  // Three spellings of one folder: as stored, with a trailing slash, and through a symbolic link.
  // The link matches only if it is resolved before the root is compared with the stored ones.
  for (const std::string& again : {root, root + "/", tmp_.Sub("work/repo-link")}) {
    auto p = store_->AddProject(ctx_, "second", again, "other");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->ID, first->ID);
    EXPECT_EQ(p->Name, "first");
    EXPECT_EQ(p->DefaultBranch, "dev");
  }
  EXPECT_EQ(store_->ListProjects(ctx_)->size(), 1u);
  auto by_path = store_->GetProjectByPath(ctx_, root);
  ASSERT_TRUE(by_path);
  EXPECT_EQ(by_path->ID, first->ID);
  // The lookup wants the root itself; a path below a project's root does not find that project.
  EXPECT_TRUE(IsExactly(store_->GetProjectByPath(ctx_, root + "/x").error(), kNotFound));
  EXPECT_TRUE(IsExactly(store_->GetProject(ctx_, "prj_missing").error(), kNotFound));
}

TEST_F(ProjectsTest, ConcurrentFirstRegistrationsGiveOneProject) {
  std::string root = Folder("race");
  constexpr int kThreads = 8;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates; that is why no lock is needed.
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value since the loop changes it while threads run. The rest is
    // captured by reference and outlives the threads because they are joined below.
    threads.emplace_back([&, i] {
      auto p = store_->AddProject(base::Context::Background(), "", root, "");
      // A failure is kept as text so that it shows up in the comparison after the join. If all
      // eight failed with the same text the ids would still be equal, and the project count at the
      // end catches that.
      ids[i] = p ? p->ID : "error: " + p.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(store_->ListProjects(ctx_)->size(), 1u);
}

TEST_F(ProjectsTest, RemoveProjectTakesEverythingOfItsOwn) {
  Project a = AddProject("a");
  Project b = AddProject("b");
  Session sa = AddSession(a);
  Session sb = AddSession(b);
  ASSERT_TRUE(store_->AppendEvent(ctx_, sa.ID, "message", {}));
  ASSERT_TRUE(store_->AppendEvent(ctx_, sb.ID, "message", {}));
  // Items tied to a by project id, by session id only, and items of b.
  ASSERT_TRUE(store_->CreateHITL(ctx_, {.ProjectID = a.ID, .Title = "by project"}));
  ASSERT_TRUE(store_->CreateHITL(ctx_, {.SessionID = sa.ID, .Title = "by session"}));
  auto keep_hitl = store_->CreateHITL(ctx_, {.SessionID = sb.ID, .ProjectID = b.ID, .Title = "b"});
  ASSERT_TRUE(store_->CreateCard(ctx_, {.ProjectID = a.ID, .Title = "by project"}));
  ASSERT_TRUE(store_->CreateCard(ctx_, {.SessionID = sa.ID, .Title = "by session"}));
  auto keep_card = store_->CreateCard(ctx_, {.ProjectID = b.ID, .Title = "b"});

  // An unknown id deletes nothing, not even items that carry that id.
  ASSERT_TRUE(store_->CreateCard(ctx_, {.ProjectID = "prj_nope", .Title = "orphan"}));
  auto missing = store_->RemoveProject(ctx_, "prj_nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsExactly(missing.error(), kNotFound));
  // The orphan card survives, so the unknown id is reported before any dependent rows are deleted.
  EXPECT_EQ(store_->ListCards(ctx_, "prj_nope")->size(), 1u);

  ASSERT_TRUE(store_->RemoveProject(ctx_, a.ID));
  EXPECT_TRUE(IsExactly(store_->GetProject(ctx_, a.ID).error(), kNotFound));
  EXPECT_TRUE(IsExactly(store_->GetSession(ctx_, sa.ID).error(), kNotFound));
  // Listing the events of a removed session succeeds with an empty list, unlike GetSession, which
  // reports kNotFound.
  EXPECT_TRUE(store_->ListEvents(ctx_, sa.ID, 0, 0)->empty());
  EXPECT_EQ(store_->ListEvents(ctx_, sb.ID, 0, 0)->size(), 1u);
  auto hitl = store_->ListHITL(ctx_, "", "");
  ASSERT_EQ(hitl->size(), 1u);
  EXPECT_EQ((*hitl)[0].ID, keep_hitl->ID);
  auto cards = store_->ListCards(ctx_, "");
  // Six rows hung on the two projects or on no project; of the cards, the two of a are gone, while
  // the card of b and the orphan remain.
  ASSERT_EQ(cards->size(), 2u);
  std::set<std::string> left{(*cards)[0].ID, (*cards)[1].ID};
  EXPECT_TRUE(left.count(keep_card->ID));
}

TEST_F(ProjectsTest, RemoveProjectWithCancelledContextChangesNothing) {
  Project a = AddProject("a");
  Session s = AddSession(a);
  auto ctx = base::Context::Background().WithCancel();
  // Cancelled before the call, so this covers a request that is already dead on arrival, not one
  // interrupted halfway through the deletes. The check afterwards uses the live ctx_.
  ctx.Cancel();
  auto r = store_->RemoveProject(ctx, a.ID);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsExactly(r.error(), kCanceled));
  EXPECT_TRUE(store_->GetSession(ctx_, s.ID));
}

TEST_F(ProjectsTest, CreateSessionNormalisesAndValidates) {
  Project p = AddProject("p");
  fs::create_directories(p.RootPath + "/sub");
  CreateSessionParams params;
  params.ProjectID = "  " + p.ID + " ";
  params.Status = " running ";
  params.Title = "  hello  ";
  params.BotID = " bot ";
  // A relative worktree path is taken from the project's root, not from the process's working
  // directory, and is stored as an absolute path.
  params.WorktreePath = "sub";
  auto s = store_->CreateSession(ctx_, params);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->ProjectID, p.ID);
  EXPECT_EQ(s->Status, "running");
  EXPECT_EQ(s->Title, "hello");
  EXPECT_EQ(s->BotID, "bot");
  EXPECT_EQ(s->AgentKind, "claude");
  EXPECT_EQ(s->WorktreePath, p.RootPath + "/sub");
  EXPECT_EQ(s->CostCents, 0);
  // Read back to show that the normalised path was stored and not merely returned.
  auto read = store_->GetSession(ctx_, s->ID);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->WorktreePath, s->WorktreePath);
  EXPECT_EQ(read->CreatedAt, s->CreatedAt);

  auto defaults = AddSession(p);
  EXPECT_EQ(defaults.Status, "idle");
  EXPECT_EQ(defaults.WorktreePath, p.RootPath);

  // A title of 600 bytes of three-byte characters keeps 170 characters.
  std::string title;
  for (int i = 0; i < 200; ++i) title += "\xe2\x82\xac";  // €
  Session cut = AddSession(p, title);
  // 170 characters of 3 bytes make 510; one more would end at byte 513. The cut falls between
  // characters, so the title remains valid UTF-8.
  EXPECT_EQ(cut.Title.size(), 510u);
  EXPECT_EQ(store_->GetSession(ctx_, cut.ID)->Title, cut.Title);
}

TEST_F(ProjectsTest, CreateSessionRefusals) {
  Project p = AddProject("p");
  std::string outside = Folder("outside");
  struct Case {
    CreateSessionParams params;
    const base::Sentinel* want;
    std::string text;
  };
  // Status is trimmed before it is checked, so "done\n" is reported as "done", and it is
  // case-sensitive, so "Running" is refused. The worktree may leave the project neither by an
  // absolute path nor through "..".
  const Case cases[] = {
      {{.ProjectID = "prj_missing"}, &kNotFound, "nodestore: not found"},
      {{.ProjectID = p.ID, .WorktreePath = outside}, &orvproto::kWorkdirEscapesRoot, ""},
      {{.ProjectID = p.ID, .WorktreePath = "../outside"}, &orvproto::kWorkdirEscapesRoot, ""},
      {{.ProjectID = p.ID, .Status = "Running"}, &kInvalidArgument,
       "nodestore: invalid argument: bad session status \"Running\""},
      {{.ProjectID = p.ID, .Status = "done\n"}, &kInvalidArgument,
       "nodestore: invalid argument: bad session status \"done\""},
      {{.ProjectID = p.ID, .BotID = std::string(513, 'b')}, &kInvalidArgument,
       "nodestore: invalid argument: bad bot_id"},
      {{.ProjectID = p.ID, .AgentKind = std::string("a\0b", 3)}, &kInvalidArgument,
       "nodestore: invalid argument: bad agent_kind"},
  };
  for (const auto& c : cases) {
    auto s = store_->CreateSession(ctx_, c.params);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), *c.want)) << s.error().message();
    if (!c.text.empty()) {
      EXPECT_EQ(s.error().message(), c.text);
    }
  }
  EXPECT_TRUE(store_->ListSessions(ctx_, "")->empty());
}

TEST_F(ProjectsTest, ListSessionsOrderAndFilter) {
  Project a = AddProject("a");
  Project b = AddProject("b");
  Session s1 = AddSession(a);
  Session s2 = AddSession(b);
  Session s3 = AddSession(a);
  // Touch s1 last so it is the most recently updated.
  ASSERT_TRUE(store_->UpdateSessionStatus(ctx_, s1.ID, "running"));
  // updated_at may tie within a millisecond: order is then by id.
  auto all = store_->ListSessions(ctx_, "  ");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  // Comparing each neighbouring pair is enough to prove the whole order: newest update first, and
  // ascending id where the times are equal.
  for (std::size_t i = 1; i < all->size(); ++i) {
    const auto& prev = (*all)[i - 1];
    const auto& cur = (*all)[i];
    EXPECT_TRUE(prev.UpdatedAt > cur.UpdatedAt ||
                (prev.UpdatedAt == cur.UpdatedAt && prev.ID < cur.ID));
  }
  auto only_a = store_->ListSessions(ctx_, a.ID);
  ASSERT_EQ(only_a->size(), 2u);
  for (const auto& s : *only_a) EXPECT_EQ(s.ProjectID, a.ID);
  // A filter of blanks lists every session, but a blank in front of a real id is not trimmed and
  // matches nothing.
  EXPECT_TRUE(store_->ListSessions(ctx_, " " + a.ID)->empty()) << "non-blank ids match exactly";
  (void)s2;
  (void)s3;
}

TEST_F(ProjectsTest, UpdateSessionStatusAndSlot) {
  Project p = AddProject("p");
  Session s = AddSession(p);
  for (const char* st : {"idle", "running", "waiting_hitl", "completed", "cancelled", "error"}) {
    ASSERT_TRUE(store_->UpdateSessionStatus(ctx_, s.ID, st)) << st;
    EXPECT_EQ(store_->GetSession(ctx_, s.ID)->Status, st);
  }
  // Unlike CreateSession, an update does not trim the status; the blanks are kept and show inside
  // the quotes of the message.
  auto bad = store_->UpdateSessionStatus(ctx_, s.ID, " running ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nodestore: invalid argument: bad session status \" running \"");
  EXPECT_TRUE(IsExactly(store_->UpdateSessionStatus(ctx_, "ses_x", "idle").error(), kNotFound));

  ASSERT_TRUE(store_->UpdateSessionSlot(ctx_, s.ID, "  slot-1 "));
  EXPECT_EQ(store_->GetSession(ctx_, s.ID)->AccountSlotID, "slot-1");
  // An empty slot id is accepted and clears the assignment.
  ASSERT_TRUE(store_->UpdateSessionSlot(ctx_, s.ID, ""));
  EXPECT_EQ(store_->GetSession(ctx_, s.ID)->AccountSlotID, "");
  EXPECT_TRUE(IsExactly(store_->UpdateSessionSlot(ctx_, "ses_x", "a").error(), kNotFound));
}

TEST_F(ProjectsTest, AddSessionCost) {
  Project p = AddProject("p");
  Session s = AddSession(p);
  EXPECT_EQ(store_->AddSessionCost(ctx_, s.ID, 150).value(), 150);
  // A delta of zero is valid and simply returns the current total.
  EXPECT_EQ(store_->AddSessionCost(ctx_, s.ID, 0).value(), 150);
  auto neg = store_->AddSessionCost(ctx_, s.ID, -1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "nodestore: invalid argument: negative cost delta");
  EXPECT_EQ(store_->GetSession(ctx_, s.ID)->CostCents, 150);
  EXPECT_TRUE(IsExactly(store_->AddSessionCost(ctx_, "ses_x", 1).error(), kNotFound));

  // The total stays an exact integer up to the int64 limit and is refused
  // beyond it.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // 150 + (kMax - 150) lands exactly on the limit. One more cent would overflow, so it is refused
  // and the stored total stays at kMax.
  EXPECT_EQ(store_->AddSessionCost(ctx_, s.ID, kMax - 150).value(), kMax);
  auto over = store_->AddSessionCost(ctx_, s.ID, 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), kInvalidArgument));
  EXPECT_EQ(store_->GetSession(ctx_, s.ID)->CostCents, kMax);
  EXPECT_EQ(store_->AddSessionCost(ctx_, s.ID, 0).value(), kMax);
}

TEST_F(ProjectsTest, ConcurrentCostsAreNeverLost) {
  Project p = AddProject("p");
  Session s = AddSession(p);
  constexpr int kThreads = 6;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  // Atomic because all threads may count a failure at the same time.
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) {
        if (!store_->AddSessionCost(base::Context::Background(), s.ID, 3)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 6 threads × 50 calls × 3 cents = 900. If two threads read the same old total and both wrote
  // back, the sum would come out lower.
  EXPECT_EQ(store_->GetSession(ctx_, s.ID)->CostCents, kThreads * kEach * 3);
}

}  // namespace
}  // namespace orv::nodestore
