#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/testing.h"
#include "internal/cli/cli.h"

namespace orv::cli {
namespace {

using base::testing::ScopedEnv;

namespace fs = std::filesystem;

class Discover : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orv-cli-discover-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "home/.codex");
    Script("codex", "echo 'codex-cli 0.30.0'");
    Script("gh", "echo 'gh version 2.40.0 <dev> & co'");
    Script("claude", "exit 1");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Script(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  int Run(const std::vector<std::string>& args, std::string& out, std::string& err) {
    ScopedEnv path("PATH", (dir_ / "bin").string());
    ScopedEnv home("HOME", (dir_ / "home").string());
    std::ostringstream o, e;
    int code = Execute(args, o, e);
    out = o.str();
    err = e.str();
    return code;
  }

  fs::path dir_;
};

TEST_F(Discover, TextLines) {
  std::string out, err;
  ASSERT_EQ(Run({"discover"}, out, err), 0) << err;
  EXPECT_EQ(out,
            "claude     installed  config=false\n"
            "codex      installed  config=true  codex-cli 0.30.0\n"
            "gemini     missing    config=false\n"
            "cursor     missing    config=false\n"
            "opencode   missing    config=false\n"
            "aider      missing    config=false\n"
            "copilot    missing    config=false\n"
            "gh         installed  config=false  gh version 2.40.0 <dev> & co\n");
}

TEST_F(Discover, Json) {
  std::string out, err;
  ASSERT_EQ(Run({"discover", "--json"}, out, err), 0) << err;
  EXPECT_EQ(out,
            R"([{"name":"claude","provider":"claude-code","installed":true,"config_dir_exists":false},)"
            R"({"name":"codex","provider":"codex","installed":true,"version":"codex-cli 0.30.0","config_dir_exists":true},)"
            R"({"name":"gemini","provider":"gemini-cli","installed":false,"config_dir_exists":false},)"
            R"({"name":"cursor","provider":"cursor-cli","installed":false,"config_dir_exists":false},)"
            R"({"name":"opencode","provider":"opencode","installed":false,"config_dir_exists":false},)"
            R"({"name":"aider","provider":"aider","installed":false,"config_dir_exists":false},)"
            R"({"name":"copilot","provider":"copilot","installed":false,"config_dir_exists":false},)"
            R"({"name":"gh","provider":"gh","installed":true,"version":"gh version 2.40.0 \u003cdev\u003e \u0026 co","config_dir_exists":false}])"
            "\n");
}

TEST_F(Discover, Arguments) {
  std::string out, err;
  EXPECT_EQ(Run({"discover", "extra"}, out, err), 1);
  EXPECT_NE(err.find(R"(discover: unexpected argument "extra")"), std::string::npos) << err;
  EXPECT_EQ(Run({"discover", "--bogus"}, out, err), 1);
  EXPECT_NE(err.find("discover: "), std::string::npos) << err;
  ASSERT_EQ(Run({"discover", "--help"}, out, err), 0);
  EXPECT_TRUE(out.starts_with("Usage: orv discover [--json]")) << out;
}

}  // namespace
}  // namespace orv::cli
