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

using base::testing::ScopedEnv;

}  // namespace orv::discover::testing
