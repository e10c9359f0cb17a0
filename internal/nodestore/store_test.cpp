// Opening, closing, schema, ids, paths and audit records of the store.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "internal/base/files.h"
#include "internal/nodestore/nodestore.h"
#include "internal/nodestore/testutil.h"

namespace orv::nodestore {
namespace {

namespace fs = std::filesystem;
using testing::ModeOf;
using testing::StoreTest;
using testing::TempDir;

// The names of the schema objects of one kind, read with a connection of
// our own.
std::set<std::string> SchemaNames(const std::string& db_path, const char* type) {
  // Opening read-only means a missing file is an error and is not created by the check itself.
  sqlite3* db = nullptr;
  std::set<std::string> out;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, and it still has to be closed. The
    // empty set returned then fails the caller's comparison.
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  // The filter drops SQLite's own objects: the sqlite_sequence table that AUTOINCREMENT brings,
  // and the sqlite_autoindex_ entries behind the TEXT primary keys and the UNIQUE root_path.
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, type, -1, SQLITE_STATIC);
  while (sqlite3_step(st) == SQLITE_ROW) {
    // The text is copied into the set at once, as SQLite's pointer is good only until the next
    // step.
    out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Changes the working folder for one test and restores it afterwards.
class ScopedCwd {
 public:
  // old_ is initialised before the body changes the folder, so it holds the folder to return to.
  explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A blank home taken as a relative path would create files in the working folder, so the test
// moves into an empty one and checks that it stays empty.
TEST(Open, BlankHomeFailsAndCreatesNothing) {
  TempDir tmp;
  // Declared after tmp so that it is destroyed first, and the working folder is restored before
  // the temporary one goes away.
  ScopedCwd cwd(tmp.path());
  for (const char* home : {"", "   ", "\t\n"}) {
    auto s = Store::Open(home);
    ASSERT_FALSE(s) << "home " << ::testing::PrintToString(home);
    EXPECT_TRUE(Is(s.error(), kInvalidArgument));
    EXPECT_EQ(s.error().message(), "nodestore: invalid argument: empty node home");
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// The home is three levels deep and none of them exists, which shows that the parents made on the
// way also get 0700.
TEST(Open, CreatesHomeDatabaseAndSchema) {
  TempDir tmp;
  std::string home = tmp.Sub("a/b/home");
  auto s = Store::Open(home);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->DBPath(), home + "/node.db");
  EXPECT_EQ(ModeOf(home), 0700u);
  EXPECT_EQ(ModeOf(tmp.Sub("a")), 0700u);
  EXPECT_EQ(ModeOf(home + "/node.db"), 0600u);
  ASSERT_TRUE((*s)->Close());
  EXPECT_EQ(SchemaNames(home + "/node.db", "table"),
            (std::set<std::string>{"projects", "sessions", "session_events", "hitl_items",
                                   "board_cards", "node_audit"}));
  // These are the five indexes the schema names; the ones SQLite makes by itself are filtered out
  // by SchemaNames.
  EXPECT_EQ(SchemaNames(home + "/node.db", "index"),
            (std::set<std::string>{"idx_sessions_project_updated",
                                   "idx_session_events_session_seq", "idx_hitl_status_created",
                                   "idx_hitl_project", "idx_board_cards_project_lane"}));
}

TEST(Open, SettingsOfTheConnection) {
  TempDir tmp;
  auto s = Store::Open(tmp.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Close());
  // WAL is a property of the file, kept across connections.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(((*s)->DBPath()).c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// The first block writes a project, a session and an event. The modes are then loosened, and the
// second block checks both that the rows are still there and which modes Open and Close repair.
TEST(Open, ReopenKeepsDataAndTightensModes) {
  TempDir tmp;
  std::string home = tmp.Sub("home");
  fs::create_directories(tmp.Sub("proj"));
  std::string project_id;
  {
    auto s = Store::Open(home);
    ASSERT_TRUE(s);
    auto ctx = base::Context::Background();
    auto p = (*s)->AddProject(ctx, "p", tmp.Sub("proj"), "dev");
    ASSERT_TRUE(p) << p.error().message();
    project_id = p->ID;
    auto ses = (*s)->CreateSession(ctx, {.ProjectID = p->ID, .Title = "t"});
    ASSERT_TRUE(ses);
    ASSERT_TRUE((*s)->AppendEvent(ctx, ses->ID, "message", EventPayload::Raw(R"({"a":1})")));
    ASSERT_TRUE((*s)->Close());
  }
  std::string db = home + "/node.db";
  // 0644 and 0755 stand for modes widened from outside; the database must be narrowed again while
  // the folder is left alone.
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  {
    auto s = Store::Open(home);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(ModeOf(db), 0600u);
    EXPECT_EQ(ModeOf(home), 0755u) << "an existing home keeps its mode";
    // While open, SQLite's side files exist; make them loose again and check
    // Close tightens them.
    for (const char* suffix : {"-wal", "-shm"}) {
      std::string p = db + suffix;
      ASSERT_TRUE(fs::exists(p)) << p;
      EXPECT_EQ(ModeOf(p), 0600u) << p;
      ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
    }
    auto ctx = base::Context::Background();
    auto p = (*s)->GetProject(ctx, project_id);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->DefaultBranch, "dev");
    auto sessions = (*s)->ListSessions(ctx, project_id);
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->size(), 1u);
    auto events = (*s)->ListEvents(ctx, (*sessions)[0].ID, 0, 0);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u);
    // The raw payload must come back byte for byte, not merely as equal JSON.
    EXPECT_EQ((*events)[0].PayloadJSON, R"({"a":1})");
    ASSERT_TRUE((*s)->Close());
    for (const char* suffix : {"-wal", "-shm"}) {
      std::string f = db + suffix;
      // SQLite normally removes both files when the last connection closes, so their absence is
      // fine; the mode counts only if one remains.
      if (fs::exists(f)) {
      EXPECT_EQ(ModeOf(f), 0600u) << f;
    }
    }
  }
}

TEST(Open, FileThatIsNotADatabaseFailsAndIsKept) {
  TempDir tmp;
  std::string home = tmp.Sub("home");
  fs::create_directories(home);
  const std::string junk(8192, 'x');
  ASSERT_TRUE(base::Write0600(home + "/node.db", "this is not a database\n" + junk));
  auto s = Store::Open(home);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kDatabase)) << s.error().message();
  EXPECT_EQ(s.error().message(),
            "nodestore: PRAGMA journal_mode=WAL;: nodestore: database error: file is not a "
            "database");
  EXPECT_EQ(ReadAll(home + "/node.db"), "this is not a database\n" + junk);
  // The switch to WAL never took effect, so no side file may appear.
  EXPECT_FALSE(fs::exists(home + "/node.db-wal"));
}

// The store keeps the resolved folder, so both paths name the real folder and not the link.
TEST(Open, HomeReachedThroughLinkIsResolved) {
  TempDir tmp;
  fs::create_directories(tmp.Sub("real"));
  fs::create_directory_symlink(tmp.Sub("real"), tmp.Sub("link"));
  auto s = Store::Open(tmp.Sub("link"));
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->NodeHome(), fs::canonical(tmp.Sub("real")).string());
  EXPECT_EQ((*s)->DBPath(), fs::canonical(tmp.Sub("real")).string() + "/node.db");
}

// Two cases: the home itself is a regular file, and a parent of the home is one, so that no folder
// can be made below it.
TEST(Open, HomeThatIsAFileFails) {
  TempDir tmp;
  ASSERT_TRUE(base::Write0600(tmp.Sub("file"), "x"));
  auto s = Store::Open(tmp.Sub("file"));
  ASSERT_FALSE(s);
  auto s2 = Store::Open(tmp.Sub("file/home"));
  ASSERT_FALSE(s2);
}

// The second Close must succeed too, because the destructor calls it again after an explicit one.
// A read on a closed store reports kClosed, unlike an audit record.
TEST(Close, TwiceAndUseAfterClose) {
  TempDir tmp;
  auto s = Store::Open(tmp.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Close());
  ASSERT_TRUE((*s)->Close());
  auto ctx = base::Context::Background();
  auto p = (*s)->ListProjects(ctx);
  ASSERT_FALSE(p);
  EXPECT_TRUE(IsExactly(p.error(), kClosed));
  // Audit records on a closed or absent store succeed without writing.
  EXPECT_TRUE((*s)->RecordAudit(ctx, "k", boost::json::object{}));
  EXPECT_TRUE(RecordAudit(nullptr, ctx, "k", boost::json::object{}));
}

TEST(NewID, FormatAndUniqueness) {
  std::set<std::string> seen;
  for (const char* prefix : {"prj", "ses", "hitl", "crd"}) {
    for (int i = 0; i < 200; ++i) {
      std::string id = NewID(prefix);
      std::string p(prefix);
      // The 25 characters after the prefix are one underscore and 24 hex digits, so "prj" gives an
      // id of 28 characters.
      ASSERT_EQ(id.size(), p.size() + 25);
      ASSERT_EQ(id.substr(0, p.size() + 1), p + "_");
      for (char c : id.substr(p.size() + 1)) {
        ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
      }
      // The set is shared by all four prefixes, so 800 ids in total must differ.
      EXPECT_TRUE(seen.insert(id).second);
    }
  }
}

TEST_F(StoreTest, RecordAuditWritesCompactJson) {
  boost::json::object detail;
  detail["closed_ptys"] = 2;
  detail["cancelled_runs"] = 1;
  detail["note"] = "<&>";
  ASSERT_TRUE(store_->RecordAudit(ctx_, "computer_use.emergency_stop", detail));
  ASSERT_TRUE(store_->RecordAudit(ctx_, "second", boost::json::array{}));
  std::string db = store_->DBPath();
  // Closing first lets the test's own connection read the finished file without the store's
  // connections beside it.
  ASSERT_TRUE(store_->Close());
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "SELECT id, kind, detail, created_at FROM node_audit ORDER BY id", -1,
                     &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  int64_t first = sqlite3_column_int64(st, 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
               "computer_use.emergency_stop");
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)),
               R"({"cancelled_runs":1,"closed_ptys":2,"note":"\u003c\u0026\u003e"})");
  // A time in seconds would be about a thousand times smaller, so this bound also proves the unit
  // is milliseconds.
  EXPECT_GT(sqlite3_column_int64(st, 3), 1700000000000);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // ORDER BY id together with a larger second id shows that ids follow the order of writing.
  EXPECT_GT(sqlite3_column_int64(st, 0), first);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)), "[]");
  sqlite3_finalize(st);
  sqlite3_close(h);
}

}  // namespace
}  // namespace orv::nodestore
