/*
 * Exercises the path helpers and the confined read, write and list calls against real files, links
 * and FIFOs on disk. Tests that touch the disk build their tree in a TempDir; where an escape is
 * at stake, a second TempDir plays the outside. Forbidden layouts are made with plain system calls
 * and WriteText, since WriteFile would refuse them. Many checks compare the kind of error and not
 * just failure, because the order of the checks decides which error a caller sees.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/base/path.h"
#include "internal/workspace/confined.h"
#include "internal/workspace/files.h"
#include "internal/workspace/testutil.h"

namespace orv::workspace {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;
namespace fs = std::filesystem;

// The expected values follow from the text alone: "link/../x" is "x" whatever link may be on disk.
// A surplus ".." stays in a relative path but is dropped at "/", so "a/b/../../.." gives ".." and
// "/../a" gives "/a".
TEST(PathHelpers, CleanAndRel) {
  struct {
    const char* in;
    const char* want;
  } clean[] = {
      {"", "."},          {"a//b", "a/b"},   {"./a/./b/", "a/b"}, {"a/../b", "b"},
      {"link/../x", "x"}, {"../a", "../a"},  {"/../a", "/a"},     {"a/..", "."},
      {"/", "/"},         {"..x/y", "..x/y"}, {"a/b/../../..", ".."},
  };
  for (auto& c : clean) EXPECT_EQ(base::CleanPath(c.in), c.want) << c.in;

  // An empty want marks a pair with no answer: an absolute base with a relative target, or a base
  // of ".." whose own name is unknown. "/ab" against "/a" must give "../ab", which a bare prefix
  // test would get wrong.
  struct {
    const char* base;
    const char* target;
    const char* want;  // "" = fails
  } rel[] = {
      {"/a", "/a/b", "b"},     {"/a", "/a", "."},         {"/a/b", "/a", ".."},
      {"/a", "/ab", "../ab"},  {"/a", "/a/..x", "..x"},   {"/a", "b", ""},
      {"..", "a", ""},         {"a", "a/b/c", "b/c"},     {"/", "/x", "x"},
  };
  for (auto& c : rel) {
    auto r = base::RelativePath(c.base, c.target);
    if (*c.want == 0) {
      EXPECT_FALSE(r) << c.base << " " << c.target;
    } else {
      ASSERT_TRUE(r) << c.base << " " << c.target;
      EXPECT_EQ(*r, c.want);
    }
  }
  EXPECT_TRUE(base::PathInside("/r", "/r/..x"));
  EXPECT_FALSE(base::PathInside("/r", "/r/../x"));
  EXPECT_FALSE(base::PathInside("/r", "x"));

  for (const char* p : {".git", "a/.GIT/b", "x/.Git", "a/./.git/../.git/c"}) EXPECT_TRUE(HasGitSegment(p)) << p;
  for (const char* p : {".gitignore", "a/git", "a/.git2/b", ".github/x"}) EXPECT_FALSE(HasGitSegment(p)) << p;
}

TEST(PathHelpers, RelInsideAndFileInside) {
  TempDir t;
  const std::string r = t.path();
  WriteText(r + "/a/b.txt", "x");
  // Blank input and the root itself are refused along with real escapes, so a returned path names
  // something below the root.
  for (const char* bad : {"", "  ", ".", "..", "../x", "a/../..", "/etc/passwd"}) {
    auto e = RelInside(r, bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_TRUE(base::IsExactly(e.error(), kEscapesRoot)) << bad;
  }
  // The explicit length 3 keeps the NUL byte in the string; built from the literal alone it would
  // be just "a".
  EXPECT_FALSE(RelInside(r, std::string("a\0b", 3)));
  EXPECT_EQ(*RelInside(r, "a//b.txt"), "a/b.txt");
  EXPECT_EQ(*RelInside(r, r + "/a/b.txt"), "a/b.txt");

  // The last argument says whether the path must exist. With false a tail of missing folders is
  // accepted, which creating new things needs.
  EXPECT_EQ(*FileInside(r, "a/new/deeper", false), r + "/a/new/deeper");
  EXPECT_FALSE(FileInside(r, "a/new", true));
  EXPECT_TRUE(FileInside(r, "a/b.txt", true));
  ::symlink("/tmp", (r + "/out").c_str());
  EXPECT_FALSE(FileInside(r, "out/x", false));
  EXPECT_FALSE(FileInside(r, "../x", false));
}

// Every way out of the root is refused with the confinement error, for
// reading, writing and listing alike.
TEST(Confinement, AttackTable) {
  TempDir outside;
  WriteText(outside / "secret.txt", "top secret");
  TempDir t;
  const std::string r = t.path();
  WriteText(r + "/inside.txt", "fine");
  fs::create_directories(r + "/sub");
  ::symlink((outside / "secret.txt").c_str(), (r + "/abs_out").c_str());
  ::symlink("../../../../../../../../../../etc/passwd", (r + "/rel_out").c_str());
  ::symlink(outside.path().c_str(), (r + "/dir_out").c_str());
  ::symlink("sub/../../x", (r + "/dotdot_link").c_str());
  ::symlink("loop2", (r + "/loop1").c_str());
  ::symlink("loop1", (r + "/loop2").c_str());
  ::symlink("missing", (r + "/dangling").c_str());

  // The table mixes escapes by text, by absolute and relative links, through a linked folder, by a
  // link loop and by a link to nothing. Loops and dangling links report the same error as a true
  // escape, so a write to "dangling" does not create "missing".
  const char* attacks[] = {
      "../secret.txt", "sub/../../secret.txt", "abs_out", "rel_out", "dir_out/secret.txt",
      "dotdot_link", "loop1", "/etc/passwd", "dir_out/new.txt", "dangling",
  };
  std::string abs_outside = outside / "secret.txt";
  for (const char* a : attacks) {
    auto rd = ReadFile(r, a);
    ASSERT_FALSE(rd) << a;
    EXPECT_TRUE(base::Is(rd.error(), kEscapesRoot)) << a << ": " << rd.error().message();
    auto wr = WriteFile(r, a, "pwned");
    ASSERT_FALSE(wr) << a;
    EXPECT_TRUE(base::Is(wr.error(), kEscapesRoot)) << a << ": " << wr.error().message();
  }
  auto abs = ReadFile(r, abs_outside);
  ASSERT_FALSE(abs);
  EXPECT_TRUE(base::Is(abs.error(), kEscapesRoot));
  EXPECT_EQ(ReadText(abs_outside), "top secret");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));

  // An absolute path inside the root is fine.
  EXPECT_EQ(*ReadFile(r, r + "/inside.txt"), "fine");
  // Listing a folder outside fails; links out are left out of a listing.
  auto l = List(r, "dir_out");
  ASSERT_FALSE(l);
  EXPECT_TRUE(base::Is(l.error(), kEscapesRoot));
  auto all = List(r, "");
  ASSERT_TRUE(all) << all.error().message();
  // A link that leads out is dropped without failing the whole listing, and the looped link is
  // treated the same way.
  for (const auto& e : *all) {
    EXPECT_NE(e.path, "abs_out");
    EXPECT_NE(e.path, "dir_out");
    EXPECT_NE(e.path, "loop1");
  }
}

// While writes run, a folder on the path is swapped for a link to the
// outside, and the final name flips between a file and a link out: no byte may
// ever land outside the root.
TEST(Confinement, LinkSwappedInDuringWrite) {
  TempDir outside;
  TempDir t;
  const std::string r = t.path();
  fs::create_directories(r + "/d");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // A write that followed either link would land in the same outside f.txt, which the final
    // check would find. The rename of f.tmp puts the link in place in one step, even when a file
    // already has that name.
    const std::string d = r + "/d", real = r + "/d.real", f = r + "/f.txt", ftmp = r + "/f.tmp";
    const std::string out_file = outside / "f.txt";
    while (!stop.load()) {
      ::rename(d.c_str(), real.c_str());
      ::symlink(outside.path().c_str(), d.c_str());
      std::this_thread::yield();
      ::unlink(d.c_str());
      ::rename(real.c_str(), d.c_str());
      ::symlink(out_file.c_str(), ftmp.c_str());
      ::rename(ftmp.c_str(), f.c_str());
      std::this_thread::yield();
      ::unlink(f.c_str());
    }
  });
  // Results are dropped because timing decides whether a write succeeds or is refused. What counts
  // is the state on disk once the thread has been joined.
  for (int i = 0; i < 100; ++i) {
    (void)WriteFile(r, "d/f.txt", "data");
    (void)WriteFile(r, "f.txt", "data");
  }
  stop = true;
  swapper.join();
  std::vector<std::string> leaked;
  for (const auto& e : fs::directory_iterator(outside.path())) leaked.push_back(e.path().string());
  // The streamed text is evaluated only when the expectation fails, so front() is then called on a
  // list with at least one element.
  EXPECT_TRUE(leaked.empty()) << leaked.front();
  for (const auto& e : fs::recursive_directory_iterator(r)) {
    EXPECT_EQ(e.path().filename().string().rfind(".orv-write-", 0), std::string::npos) << e.path();
  }
}

// Locate hands back an open folder and a final name, not a path. This test puts a link under that
// name between the lookup and the open, the gap in which an earlier path check no longer holds.
TEST(ConfinedRoot, OpenRefusesLinkSwappedAfterLookup) {
  TempDir outside;
  WriteText(outside / "s", "secret");
  TempDir t;
  WriteText(t / "f", "mine");
  auto cr = ConfinedRoot::Open(t.path());
  ASSERT_TRUE(cr);
  auto loc = cr->Locate("f", true);
  ASSERT_TRUE(loc && loc->exists);
  // Swap in a link after the walk: the final open must not follow it.
  ::unlink((t / "f").c_str());
  ::symlink((outside / "s").c_str(), (t / "f").c_str());
  // O_NOFOLLOW makes openat fail when the final name is a link, so the stale lookup cannot lead
  // outside. OpenAt below walks again from the root and reports the link as an escape.
  int fd = ::openat(loc->dir.get(), loc->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  EXPECT_LT(fd, 0);
  if (fd >= 0) ::close(fd);
  auto again = cr->OpenAt("f", O_RDONLY);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), kEscapesRoot));
}

TEST(Files, ReadAndWriteLimitsAndModes) {
  TempDir t;
  const std::string r = t.path();
  const std::string big(kMaxFileBytes, 'x');
  ASSERT_TRUE(WriteFile(r, "big.bin", big));
  EXPECT_EQ(*ReadFile(r, "big.bin"), big);
  EXPECT_EQ(fs::status(t / "big.bin").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto too = WriteFile(r, "big2.bin", big + "y");
  ASSERT_FALSE(too);
  EXPECT_TRUE(base::IsExactly(too.error(), kFileTooLarge));
  // The size is checked before the path.
  auto too_bad_path = WriteFile(r, "../x", big + "y");
  EXPECT_TRUE(base::IsExactly(too_bad_path.error(), kFileTooLarge));
  // WriteText puts the oversized file on disk without WriteFile's limit, so ReadFile has to catch
  // the size by itself.
  WriteText(t / "huge.bin", big + "y");
  EXPECT_TRUE(base::IsExactly(ReadFile(r, "huge.bin").error(), kFileTooLarge));

  // A replaced file keeps its permission bits (a private or executable file
  // stays so).
  WriteText(t / "run.sh", "#!/bin/sh\n");
  ::chmod((t / "run.sh").c_str(), 0700);
  ASSERT_TRUE(WriteFile(r, "run.sh", "#!/bin/sh\necho hi\n"));
  struct stat st {};
  ::stat((t / "run.sh").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ReadText(t / "run.sh"), "#!/bin/sh\necho hi\n");

  // A link inside the root is written through to its target.
  WriteText(t / "real/target.txt", "old");
  ::symlink("real/target.txt", (t / "alias.txt").c_str());
  ASSERT_TRUE(WriteFile(r, "alias.txt", "new"));
  // The rename has to happen at the target's name. Done at alias.txt, it would replace the link
  // with a plain file and leave real/target.txt unchanged.
  EXPECT_TRUE(fs::is_symlink(t / "alias.txt"));
  EXPECT_EQ(ReadText(t / "real/target.txt"), "new");
  EXPECT_EQ(*ReadFile(r, "alias.txt"), "new");

  // Missing folder: the folder error, nothing created.
  auto missing = WriteFile(r, "nope/x.txt", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), kEscapesRoot));
  EXPECT_FALSE(fs::exists(t / "nope"));

  // Special files and folders.
  ::mkfifo((t / "fifo").c_str(), 0644);
  // A blocking open of a FIFO waits for the other end, so these calls must answer with an error
  // instead of hanging.
  EXPECT_TRUE(base::IsExactly(ReadFile(r, "fifo").error(), kSpecialFile));
  EXPECT_TRUE(base::IsExactly(WriteFile(r, "fifo", "x").error(), kSpecialFile));
  EXPECT_TRUE(base::IsExactly(ReadFile(r, "real").error(), kSpecialFile));
  EXPECT_TRUE(base::IsExactly(WriteFile(r, "real", "x").error(), kSpecialFile));

  // Non-ASCII names.
  EXPECT_FALSE(WriteFile(r, "straße/ünï.txt", "x"));
  fs::create_directories(t / "straße");
  ASSERT_TRUE(WriteFile(r, "straße/ünï.txt", "ok"));
  EXPECT_EQ(*ReadFile(r, "straße/ünï.txt"), "ok");

  // No temporary file is left behind, failures included.
  ::chmod((t / "real").c_str(), 0500);
  // Mode 0500 takes away the right to create names in the folder, so the temporary file cannot be
  // placed. Root is not bound by these bits, hence the test of the user id.
  if (::geteuid() != 0) {
    EXPECT_FALSE(WriteFile(r, "real/target.txt", "blocked"));
  }
  ::chmod((t / "real").c_str(), 0700);
  for (const auto& e : fs::recursive_directory_iterator(r)) {
    EXPECT_EQ(e.path().filename().string().rfind(".orv-write-", 0), std::string::npos) << e.path();
  }
}

TEST(Files, GitPathsReadableNotWritable) {
  TempDir t;
  const std::string r = t.path();
  WriteText(t / ".git/config", "[core]\n");
  fs::create_directories(t / "sub/.GIT");
  EXPECT_EQ(*ReadFile(r, ".git/config"), "[core]\n");
  for (const char* p : {".git/config", ".GIT/x", "sub/.Git/hooks", "sub/.GIT/x", "a/../.git/y"}) {
    auto w = WriteFile(r, p, "x");
    ASSERT_FALSE(w) << p;
    EXPECT_TRUE(base::IsExactly(w.error(), kGitPathRejected)) << p << ": " << w.error().message();
  }
  // Through links: a folder link and a file link into .git.
  ::symlink(".git", (t / "gitdir").c_str());
  ::symlink(".git/config", (t / "cfg").c_str());
  // Neither path has a .git segment as written, so the refusal must come from checking again after
  // the links are resolved.
  EXPECT_TRUE(base::IsExactly(WriteFile(r, "gitdir/config", "x").error(), kGitPathRejected));
  EXPECT_TRUE(base::IsExactly(WriteFile(r, "cfg", "x").error(), kGitPathRejected));
  EXPECT_EQ(ReadText(t / ".git/config"), "[core]\n");
}

TEST(Files, ListOrderLinksAndLimits) {
  TempDir t;
  const std::string r = t.path();
  WriteText(t / "b.txt", "bb");
  WriteText(t / "a/z.txt", "z");
  WriteText(t / "a/B.txt", "B");
  ::chmod((t / "b.txt").c_str(), 0644);
  ::chmod((t / "a").c_str(), 0755);
  ::symlink("a", (t / "link_dir").c_str());
  ::symlink("b.txt", (t / "link_file").c_str());
  ::mkfifo((t / "pipe").c_str(), 0644);
  auto l = List(r, ".");
  ASSERT_TRUE(l) << l.error().message();
  std::vector<std::string> paths;
  for (const auto& e : *l) paths.push_back(e.path);
  // A folder comes right before its contents, so a/z.txt stands ahead of b.txt. Nothing appears
  // below link_dir, and the FIFO is missing altogether.
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/B.txt", "a/z.txt", "b.txt", "link_dir", "link_file"}));
  EXPECT_TRUE((*l)[0].dir);
  EXPECT_EQ((*l)[0].mode, "drwxr-xr-x");
  EXPECT_EQ((*l)[3].mode, "-rw-r--r--");
  EXPECT_EQ((*l)[3].size, 2);
  EXPECT_FALSE((*l)[4].dir);
  EXPECT_EQ((*l)[4].mode, "drwxr-xr-x");  // the target's mode
  EXPECT_EQ((*l)[5].size, 2);

  auto sub = List(r, "a");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->size(), 2u);
  EXPECT_EQ((*sub)[0].path, "B.txt");
  fs::create_directories(t / "empty");
  EXPECT_TRUE(List(r, "empty")->empty());

  // Depth: 13 segments are listed, 14 are not, and a folder with 13 "/" is
  // not entered.
  std::string deep;
  // Builds d0/d1 and so on down to d13: 14 segments, 13 slashes. The listing should stop at d12,
  // whose path has 12 slashes; f.txt below d11 also has 12, so it sits on the last level shown.
  for (int i = 0; i < 14; ++i) deep += (i ? "/d" : "d") + std::to_string(i);
  fs::create_directories(t / ("deep/" + deep));
  WriteText(t / "deep/d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/f.txt", "x");
  auto dl = List(r, "deep");
  ASSERT_TRUE(dl);
  std::size_t max_slashes = 0;
  bool has_file = false;
  for (const auto& e : *dl) {
    max_slashes = std::max<std::size_t>(max_slashes, std::count(e.path.begin(), e.path.end(), '/'));
    if (e.path.ends_with("f.txt")) has_file = true;
  }
  EXPECT_EQ(max_slashes, 12u);
  EXPECT_TRUE(has_file);

  // 2000 entries pass, 2001 fail.
  fs::create_directories(t / "many");
  // The folder "many" is not an entry of its own listing, so its 2000 files fill the limit
  // exactly.
  for (int i = 0; i < 2000; ++i) WriteText(t / ("many/f" + std::to_string(i)), "");
  auto ok = List(r, "many");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), 2000u);
  WriteText(t / "many/one_more", "");
  auto over = List(r, "many");
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::IsExactly(over.error(), kTreeLimit));
}

TEST(Files, ModeText) {
  EXPECT_EQ(ModeText(S_IFDIR | 0755), "drwxr-xr-x");
  EXPECT_EQ(ModeText(S_IFREG | 0644), "-rw-r--r--");
  EXPECT_EQ(ModeText(S_IFCHR | 0666), "Dcrw-rw-rw-");
  EXPECT_EQ(ModeText(S_IFBLK | 0660), "Drw-rw----");
  EXPECT_EQ(ModeText(S_IFLNK | 0777), "Lrwxrwxrwx");
  EXPECT_EQ(ModeText(S_IFIFO | 0600), "prw-------");
  EXPECT_EQ(ModeText(S_IFSOCK | 0755), "Srwxr-xr-x");
  // Special bits are letters ahead of the nine rwx characters and do not replace an x as they do
  // in ls. The "-" stands in when there is no letter at all, so this regular file starts with
  // "ug".
  EXPECT_EQ(ModeText(S_IFDIR | S_ISVTX | 0777), "dtrwxrwxrwx");
  EXPECT_EQ(ModeText(S_IFREG | S_ISUID | S_ISGID | 0755), "ugrwxr-xr-x");
}

TEST(Files, HiddenPathsForRemoteCallers) {
  TempDir t;
  const std::string r = t.path();
  WriteText(t / "home/.ssh/id_ed25519", "KEY");
  WriteText(t / "home/code.txt", "code");
  ::symlink(".ssh/id_ed25519", (t / "home/innocent").c_str());
  const std::string secret = t / "home/.ssh";
  // The filter judges the resolved path, so home/innocent is refused for the key file it links to.
  // The authorized_keys file does not exist yet and is refused all the same.
  PathFilter hide = [&](const std::string& p) { return base::PathInside(secret, p); };
  auto rd = ReadFile(r, "home/.ssh/id_ed25519", hide);
  ASSERT_FALSE(rd);
  EXPECT_TRUE(base::IsExactly(rd.error(), kSensitivePath));
  EXPECT_TRUE(base::IsExactly(ReadFile(r, "home/innocent", hide).error(), kSensitivePath));
  EXPECT_TRUE(base::IsExactly(WriteFile(r, "home/.ssh/authorized_keys", "x", hide).error(), kSensitivePath));
  EXPECT_EQ(*ReadFile(r, "home/code.txt", hide), "code");
  auto l = List(r, "home", hide);
  ASSERT_TRUE(l);
  for (const auto& e : *l) EXPECT_EQ(e.path.find(".ssh"), std::string::npos) << e.path;
  // Keeps the loop above from passing on an empty listing; code.txt is not hidden and should
  // remain.
  EXPECT_NE(l->size(), 0u);
}

}  // namespace
}  // namespace orv::workspace
