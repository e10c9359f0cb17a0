// Test helpers of the discover package: temporary folders, files, executable
// scripts and scoped environment variables.
#pragma once

#include "internal/base/testing.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace orv::discover::testing {

namespace fs = std::filesystem;

class TempDir : public base::testing::TempDir {
 public:
  TempDir() : base::testing::TempDir("orv-discover") {}
};

inline void WriteText(const std::string& p, const std::string& text) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream o(p, std::ios::binary);
  o << text;
}

// An executable shell script at p.
inline void WriteScript(const std::string& p, const std::string& body) {
  WriteText(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
}

// Sets (or with nullopt removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace orv::discover::testing
