/*
 * Exercises saving and loading against real files in temporary directories. The tests pin the
 * exact text and mode of the file, check that a refused save leaves its bytes unchanged, try the
 * size limits on both sides, and let several threads save to one file at once.
 */
#include "internal/workspace/annotations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "internal/workspace/testutil.h"

namespace orv::workspace {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;
namespace fs = std::filesystem;

TEST(Annotations, SaveLoadAndFileForm) {
  TempDir t;
  const std::string file = t / "annotations.json";
  EXPECT_TRUE(LoadAnnotations(file, "a.txt")->empty());  // no file yet

  std::vector<Annotation> notes = {{3, "new", "looks <odd> & wrong"}, {1, "old", "ü"}};
  ASSERT_TRUE(SaveAnnotations(file, "z.txt", notes));
  ASSERT_TRUE(SaveAnnotations(file, "a.txt", {{7, "old", "x"}}));
  ASSERT_TRUE(SaveAnnotations(file, "empty.txt", {}));
  EXPECT_EQ(ReadText(file),
            "{\n"
            "  \"a.txt\": [\n    {\n      \"line\": 7,\n      \"side\": \"old\",\n      \"text\": \"x\"\n    }\n  ],\n"
            "  \"empty.txt\": null,\n"
            "  \"z.txt\": [\n"
            "    {\n      \"line\": 3,\n      \"side\": \"new\",\n"
            "      \"text\": \"looks \\u003codd\\u003e \\u0026 wrong\"\n    },\n"
            "    {\n      \"line\": 1,\n      \"side\": \"old\",\n      \"text\": \"ü\"\n    }\n"
            "  ]\n"
            "}\n");
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*LoadAnnotations(file, "z.txt"), notes);
  EXPECT_TRUE(LoadAnnotations(file, "empty.txt")->empty());
  EXPECT_TRUE(LoadAnnotations(file, "other")->empty());

  // A save replaces that path's list only.
  ASSERT_TRUE(SaveAnnotations(file, "z.txt", {{9, "new", "y"}}));
  EXPECT_EQ(LoadAnnotations(file, "z.txt")->size(), 1u);
  EXPECT_EQ(LoadAnnotations(file, "a.txt")->size(), 1u);
  // No file with the prefix passed to the writer may be left behind in the directory.
  for (const auto& e : fs::directory_iterator(t.path())) {
    EXPECT_EQ(e.path().filename().string().rfind(".orv-ann-", 0), std::string::npos);
  }
}

TEST(Annotations, RefusalsLeaveTheFileUntouched) {
  TempDir t;
  const std::string file = t / "annotations.json";
  ASSERT_TRUE(SaveAnnotations(file, "a", {{1, "new", "x"}}));
  const std::string before = ReadText(file);
  // One more than the 500 notes allowed for a path; pop_back below brings it to exactly 500, which
  // is accepted.
  std::vector<Annotation> too_many(501, Annotation{1, "new", "x"});
  // Each row breaks a single rule, so no other check can hide the one it tests. Strings with a NUL
  // inside are given their length, as a plain literal would be cut off at the NUL.
  struct {
    std::string path;
    std::vector<Annotation> notes;
  } bad[] = {
      {"", {{1, "new", "x"}}},
      {std::string("a\0b", 3), {{1, "new", "x"}}},
      {"a", {{0, "new", "x"}}},
      {"a", {{1, "NEW", "x"}}},
      {"a", {{1, "both", "x"}}},
      {"a", {{1, "old", std::string(4097, 't')}}},
      {"a", {{1, "old", std::string("a\0b", 3)}}},
      {"a", too_many},
  };
  for (auto& b : bad) {
    auto r = SaveAnnotations(file, b.path, b.notes);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::IsExactly(r.error(), kBadAnnotation));
  }
  EXPECT_EQ(ReadText(file), before);
  EXPECT_TRUE(SaveAnnotations(file, "a", {{1, "old", std::string(4096, 't')}}));
  too_many.pop_back();
  EXPECT_TRUE(SaveAnnotations(file, "a", too_many));

  // A file that cannot be decoded is not overwritten (other notes would go).
  WriteText(file, "{\"keep\": [ broken");
  auto r = SaveAnnotations(file, "a", {{1, "new", "x"}});
  ASSERT_FALSE(r);
  // Is, not IsExactly: the save wraps the reader's message into this error, so it is no longer the
  // bare sentinel.
  EXPECT_TRUE(base::Is(r.error(), kAnnotationsUnreadable));
  EXPECT_EQ(ReadText(file), "{\"keep\": [ broken");
  // Loading reports the broken file as an error instead of returning an empty list.
  EXPECT_FALSE(LoadAnnotations(file, "keep"));
}

TEST(Annotations, FiveHundredPaths) {
  TempDir t;
  const std::string file = t / "annotations.json";
  // 499 paths on disk (empty lists count too), then the 500th through a save.
  std::string text = "{";
  for (int i = 0; i < 499; ++i) {
    // Even numbers get one note and odd ones null, so p0 holds a note and p1 holds none.
    text += (i ? ",\"p" : "\"p") + std::to_string(i) + (i % 2 ? "\":null" : "\":[{\"line\":1,\"side\":\"new\",\"text\":\"x\"}]");
  }
  WriteText(file, text + "}");
  // Even an empty list takes up a place: p499 becomes the 500th path, and p500 is then refused.
  ASSERT_TRUE(SaveAnnotations(file, "p499", {}));
  auto r = SaveAnnotations(file, "p500", {{1, "new", "x"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::IsExactly(r.error(), kBadAnnotation));
  // The table is full, but p1 is already in it, so replacing its entry adds no path.
  EXPECT_TRUE(SaveAnnotations(file, "p1", {{2, "old", "again"}}));
  EXPECT_EQ(LoadAnnotations(file, "p1")->at(0).text, "again");
  EXPECT_EQ(LoadAnnotations(file, "p0")->size(), 1u);
}

TEST(Annotations, ConcurrentSavesKeepEveryPath) {
  TempDir t;
  const std::string file = t / "annotations.json";
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    ts.emplace_back([&, i] {
      for (int k = 0; k < 4; ++k) {
        EXPECT_TRUE(SaveAnnotations(file, "t" + std::to_string(i) + "-" + std::to_string(k), {{1, "new", "n"}}));
      }
    });
  }
  for (auto& th : ts) th.join();
  // Six threads with four saves each make 24 different paths. Had two saves overlapped between
  // read and write, at least one path would be missing here.
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(LoadAnnotations(file, "t" + std::to_string(i) + "-" + std::to_string(k))->size(), 1u);
    }
  }
}

}  // namespace
}  // namespace orv::workspace
