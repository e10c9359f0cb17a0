// Test helpers of the workspace package: temporary folders, files, shell
// set-up commands and git repositories that do not depend on the machine's
// git configuration.
#pragma once

#include "internal/base/testing.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orv::workspace::testing {

namespace fs = std::filesystem;

inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// Runs a set-up command with sh in dir; fails the test on a non-zero status.
inline std::string Sh(const std::string& dir, const std::string& cmd) {
  std::string full = "cd " + ShellQuote(dir) + " && { " + cmd + " ; } 2>&1";
  FILE* f = ::popen(full.c_str(), "r");
  std::string out;
  if (f == nullptr) {
    ADD_FAILURE() << "popen failed";
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  EXPECT_EQ(st, 0) << cmd << "\n" << out;
  return out;
}

inline void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream o(p, std::ios::binary);
  o << text;
}

inline std::string ReadText(const fs::path& p) {
  std::ifstream i(p, std::ios::binary);
  std::stringstream ss;
  ss << i.rdbuf();
  return ss.str();
}

class TempDir : public base::testing::TempDir {
 public:
  TempDir() : base::testing::TempDir("orv-ws") {}
};

// Points git at a configuration of the test's own (name, e-mail, default
// branch main) for the whole process, so the machine's settings never count.
inline void IsolateGit() {
  static std::string home = [] {
    std::string tmpl = (fs::temp_directory_path() / "orv-ws-git-XXXXXX").string();
    char* d = ::mkdtemp(tmpl.data());
    std::string h = d;
    WriteText(h + "/gitconfig",
              "[user]\n\tname = Orv Test\n\temail = test@example.invalid\n"
              "[init]\n\tdefaultBranch = main\n[advice]\n\tdetachedHead = false\n"
              "[protocol \"file\"]\n\tallow = always\n");
    return h;
  }();
  ::setenv("GIT_CONFIG_GLOBAL", (home + "/gitconfig").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_WORK_TREE");
}

// A repository on main with one commit of README.md.
inline void InitRepo(const std::string& dir) {
  IsolateGit();
  fs::create_directories(dir);
  Sh(dir, "git init -q -b main . && printf 'hello\\n' > README.md && git add README.md && "
          "git commit -q -m initial");
}

}  // namespace orv::workspace::testing
