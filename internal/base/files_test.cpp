#include "internal/base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "internal/base/process.h"

namespace orv::base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orv-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Names in the folder, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static unsigned Mode(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(FilesTest, WriteCreatesAndReplacesWithMode0600) {
  const fs::path p = dir_ / "config.json";
  mode_t old = ::umask(0);  // a permissive umask must not widen the file
  auto w = Write0600(p, "first");
  ::umask(old);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(Mode(p), 0600u);
  EXPECT_EQ(*ReadFile(p), "first");

  // An existing wider file is replaced by a 0600 one.
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  ASSERT_TRUE(Write0600(p, ""));
  EXPECT_EQ(Mode(p), 0600u);
  EXPECT_EQ(*ReadFile(p), "");

  std::string big(5 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  ASSERT_TRUE(Write0600(p, big));
  EXPECT_EQ(*ReadFile(p), big);
  EXPECT_EQ(Entries(), std::vector<std::string>{"config.json"}) << "no temporary file is left";
}

TEST_F(FilesTest, FailedWriteKeepsOldStateAndLeavesNoTemporary) {
  // The target is a non-empty folder: the rename fails after the data is written.
  const fs::path target = dir_ / "target";
  fs::create_directory(target);
  ASSERT_TRUE(Write0600(target / "inside", "keep"));
  auto w = Write0600(target, "new", ".orv-test-");
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), kFileIO));
  EXPECT_NE(w.error().message().find(target.string()), std::string::npos) << w.error().message();
  EXPECT_EQ(Entries(), std::vector<std::string>{"target"});
  EXPECT_EQ(*ReadFile(target / "inside"), "keep");

  // A missing folder fails cleanly.
  auto m = Write0600(dir_ / "missing" / "x", "data");
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), kFileIO));
}

TEST_F(FilesTest, FullDiskErrorNamesTheFileNotTheTemporary) {
  // A file size limit makes the write of the temporary fail as a full disk
  // would; the error is about config.json.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto w = Write0600(dir_ / "config.json", std::string(4096, 'x'));
  auto c = Create0600(dir_ / "vault.key", std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  for (const auto* r : {&w, &c}) {
    ASSERT_FALSE(*r);
    EXPECT_TRUE(Is(r->error(), kFileIO));
    const std::string msg = r->error().message();
    EXPECT_EQ(msg.find(".orv-"), std::string::npos) << msg;
  }
  EXPECT_NE(w.error().message().find("write " + (dir_ / "config.json").string() + ": "),
            std::string::npos)
      << w.error().message();
  EXPECT_NE(c.error().message().find((dir_ / "vault.key").string()), std::string::npos);
  EXPECT_TRUE(Entries().empty());
}

TEST_F(FilesTest, CreateNeverReplaces) {
  const fs::path p = dir_ / "vault.key";
  ASSERT_TRUE(Create0600(p, "first"));
  EXPECT_EQ(Mode(p), 0600u);
  auto again = Create0600(p, "second");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kFileExists));
  EXPECT_EQ(*ReadFile(p), "first");
  EXPECT_EQ(Entries(), std::vector<std::string>{"vault.key"}) << "no temporary file is left";
}

TEST_F(FilesTest, StaleTemporariesAreRemovedFreshOnesAndOthersKept) {
  auto make = [&](const std::string& name, int age_seconds) {
    ASSERT_TRUE(Write0600(dir_ / name, "x"));
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age_seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), times, 0), 0);
  };
  make(".orv-0123456789abcdef", 120);   // stale: removed
  make(".orv-fedcba9876543210", 5);     // a writer's live temporary: kept
  make(".orv-0123456789ABCDEF", 120);   // not our naming: kept
  make(".orv-0123456789abcde", 120);    // too short: kept
  make(".orv-ann-0123456789abcdef", 120);  // another prefix: kept
  make("config.json", 120);
  fs::create_directory(dir_ / ".orv-aaaaaaaaaaaaaaaa");  // a folder: kept
  ASSERT_EQ(::symlink("config.json", (dir_ / ".orv-bbbbbbbbbbbbbbbb").c_str()), 0);
  EXPECT_EQ(RemoveStaleTemporaries(dir_), 1u);
  EXPECT_EQ(Entries(), (std::vector<std::string>{".orv-0123456789ABCDEF", ".orv-0123456789abcde",
                                                 ".orv-aaaaaaaaaaaaaaaa", ".orv-ann-0123456789abcdef",
                                                 ".orv-bbbbbbbbbbbbbbbb", ".orv-fedcba9876543210",
                                                 "config.json"}));
  EXPECT_EQ(RemoveStaleTemporaries(dir_, ".orv-ann-"), 1u);
  EXPECT_EQ(RemoveStaleTemporaries(dir_ / "missing"), 0u);
}

TEST_F(FilesTest, ConcurrentWritersNeverLeaveAMixedFile) {
  const fs::path p = dir_ / "spend.json";
  const std::string a(300000, 'a'), b(200000, 'b');
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (!Write0600(p, (t + i) % 2 ? a : b)) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::string got = *ReadFile(p);
  EXPECT_TRUE(got == a || got == b) << "size " << got.size();
  EXPECT_EQ(Entries(), std::vector<std::string>{"spend.json"});
}

TEST_F(FilesTest, ReadMissingFile) {
  auto r = ReadFile(dir_ / "nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kFileIO));
  auto o = ReadFileIfExists(dir_ / "nope");
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->has_value());
  ASSERT_TRUE(Write0600(dir_ / "yes", "v"));
  EXPECT_EQ(ReadFileIfExists(dir_ / "yes")->value(), "v");
  // A folder is an error, not an absent file.
  EXPECT_FALSE(ReadFileIfExists(dir_));
}

TEST_F(FilesTest, LockExcludesOtherHoldersUntilReleased) {
  const fs::path lp = dir_ / "serve.lock";
  auto held = FileLock::TryAcquire(lp);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(held->held());
  EXPECT_EQ(Mode(lp), 0600u);

  // Another open of the same file, in this process and in another one.
  auto second = FileLock::TryAcquire(lp);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), kLocked));
  RunOptions ro;
  ro.process.argv = {"flock", "-n", lp.string(), "true"};
  ro.process.env = CurrentEnvironment();
  auto other = orv::base::Run(ro);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_NE(other->exit_code, 0) << "another process got the lock";

  // Moving keeps the lock; destroying the holder releases it.
  FileLock moved = std::move(*held);
  EXPECT_FALSE(held->held());
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(FileLock::TryAcquire(lp));

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto l = FileLock::Acquire(lp);
    got = l.has_value() && l->held();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(got.load()) << "Acquire returned while the lock was held";
  moved = FileLock();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_TRUE(FileLock::TryAcquire(lp));
  other = orv::base::Run(ro);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->exit_code, 0);
}

TEST_F(FilesTest, IsHeldSeesHoldersWithoutTakingTheLock) {
  const fs::path lp = dir_ / "serve.lock";
  // A missing file is not held, and is not made by asking.
  EXPECT_FALSE(*FileLock::IsHeld(lp));
  EXPECT_FALSE(fs::exists(lp));
  {
    auto held = FileLock::TryAcquire(lp);
    ASSERT_TRUE(held);
    EXPECT_TRUE(*FileLock::IsHeld(lp));
    // Asking leaves the holder's lock in place.
    EXPECT_FALSE(FileLock::TryAcquire(lp));
  }
  EXPECT_FALSE(*FileLock::IsHeld(lp));
  EXPECT_TRUE(FileLock::TryAcquire(lp));
  // Held by another process: a child takes the lock, says so, and keeps it
  // until its pipe closes.
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    int fd = ::open(lp.c_str(), O_RDWR);
    char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
  EXPECT_TRUE(*FileLock::IsHeld(lp));
  ::close(hold[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  EXPECT_FALSE(*FileLock::IsHeld(lp));
}

TEST_F(FilesTest, LockInMissingFolderFails) {
  auto l = FileLock::Acquire(dir_ / "missing" / "lock");
  ASSERT_FALSE(l);
  EXPECT_TRUE(Is(l.error(), kFileIO));
}

}  // namespace
}  // namespace orv::base
