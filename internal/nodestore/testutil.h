// Test helpers of the nodestore package: a temporary folder and an open store.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/testing.h"
#include "internal/base/cancel.h"
#include "internal/nodestore/nodestore.h"

namespace orv::nodestore::testing {

class TempDir : public base::testing::TempDir {
 public:
  TempDir() : base::testing::TempDir("nodestore") {}
};

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600
// becomes 0600. A path that cannot be read gives 0, which looks the same as a file with no
// permissions.
inline unsigned ModeOf(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline void MakeDir(const std::string& p) { std::filesystem::create_directories(p); }

// An open store in <tmp>/home with project folders made under <tmp>/work.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(tmp_.Sub("home"));
    // A failure here skips the test body, but GoogleTest still calls TearDown, which therefore
    // checks store_.
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    if (store_) {
      // Tests may close the store themselves, as a second Close succeeds.
      auto r = store_->Close();
      EXPECT_TRUE(r) << r.error().message();
    }
  }
  // A new folder under <tmp>/work, canonical.
  std::string Folder(const std::string& name) {
    std::string p = tmp_.Sub("work/" + name);
    MakeDir(p);
    return std::filesystem::canonical(p).string();
  }
  // Each name gets its own folder, because root_path is UNIQUE in the schema.
  Project AddProject(const std::string& name) {
    auto p = store_->AddProject(ctx_, name, Folder(name), "");
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : Project{};
  }
  Session AddSession(const Project& p, const std::string& title = "") {
    CreateSessionParams params;
    params.ProjectID = p.ID;
    params.Title = title;
    auto s = store_->CreateSession(ctx_, params);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : Session{};
  }

  // Members are destroyed in reverse order, so store_ goes before the folder it lives in.
  TempDir tmp_;
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<Store> store_;
};

}  // namespace orv::nodestore::testing
