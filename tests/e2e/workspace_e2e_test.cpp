// A client works in a project through orv serve: lists, reads and writes
// files, and runs git status, git diff and a test command in a real
// repository.
#include <set>

#include <boost/json.hpp>

#include "tests/e2e/e2e.h"

namespace orv::e2e {
namespace {

namespace json = boost::json;

// The result of one answer line; fails the test on an error answer.
json::value Result(const std::string& line) {
  json::value v = Parse(line);
  if (!v.is_object() || !v.as_object().contains("result")) {
    ADD_FAILURE() << "not a result: " << line;
    return nullptr;
  }
  return v.as_object()["result"];
}

std::string Request(int id, const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
         R"(","params":)" + params + "}";
}

class WorkspaceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "home";
    repo_ = tmp_ / "repo";
    // A repository with a main branch and a feature branch checked out (the
    // node refuses writes into a main checkout by default).
    fs::create_directories(repo_);
    Sh(repo_,
       "git init -q -b main . && printf 'one\\ntwo\\n' > README.md && mkdir src && "
       "printf 'x\\n' > src/lib.txt && git add -A && "
       "git -c user.name=t -c user.email=t@example.com commit -q -m init && "
       "git checkout -q -b feature");
    // The node home with the repository as its workspace.
    OrvProcess init({"init"}, OrvEnv(home_));
    ASSERT_TRUE(init.started());
    auto code = init.WaitExit(std::chrono::seconds(30));
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(*code, 0) << init.Stderr();
    std::string cfg = Slurp(home_ + "/config.json");
    const std::string none = R"("workspaces": null)";
    const auto at = cfg.find(none);
    ASSERT_NE(at, std::string::npos) << cfg;
    cfg.replace(at, none.size(), R"("workspaces": [")" + repo_ + "\"]");
    std::ofstream(home_ + "/config.json", std::ios::trunc) << cfg;

    node_ = std::make_unique<SidecarNode>(home_);
    ASSERT_FALSE(node_->addr().empty()) << node_->proc().Stderr();
    ASSERT_TRUE(node_->WaitServing()) << node_->proc().Stderr();
  }

  TempDir tmp_;
  std::string home_, repo_;
  std::unique_ptr<SidecarNode> node_;
};

TEST_F(WorkspaceE2E, FilesGitAndTestsThroughServe) {
  // Listing.
  json::value list = Result(node_->Call(Request(1, "tree.list", "{}")));
  ASSERT_TRUE(list.is_array());
  std::set<std::string> paths;
  for (const auto& e : list.as_array()) paths.insert(std::string(e.at("path").as_string()));
  EXPECT_TRUE(paths.contains("README.md"));
  EXPECT_TRUE(paths.contains("src/lib.txt"));

  // Reading.
  json::value read = Result(node_->Call(Request(2, "file.read", R"({"path":"README.md"})")));
  EXPECT_EQ(read.at("data").as_string(), base::Base64Std("one\ntwo\n"));

  // Writing a new file and changing a tracked one.
  EXPECT_EQ(node_->Call(Request(3, "file.write",
                                R"({"path":"src/new.txt","data":")" + base::Base64Std("fresh\n") + "\"}")),
            R"({"jsonrpc":"2.0","id":3,"result":{"ok":true}})");
  EXPECT_EQ(Slurp(repo_ + "/src/new.txt"), "fresh\n");
  EXPECT_EQ(node_->Call(Request(4, "file.write",
                                R"({"path":"README.md","data":")" + base::Base64Std("one\nTWO\n") + "\"}")),
            R"({"jsonrpc":"2.0","id":4,"result":{"ok":true}})");
  // Confinement holds over the wire too.
  const std::string escape = node_->Call(Request(5, "file.read", R"({"path":"../home/identity.key"})"));
  EXPECT_NE(escape.find("\"error\""), std::string::npos) << escape;

  // git status of the workspace root (empty project id).
  json::value st = Result(node_->Call(Request(6, "git.status", R"({"project_id":""})")));
  EXPECT_EQ(st.at("branch").as_string(), "feature");
  ASSERT_EQ(st.at("unstaged").as_array().size(), 1u) << json::serialize(st);
  EXPECT_EQ(st.at("unstaged").as_array()[0].as_string(), "README.md");
  ASSERT_EQ(st.at("untracked").as_array().size(), 1u) << json::serialize(st);
  EXPECT_EQ(st.at("untracked").as_array()[0].as_string(), "src/new.txt");

  // git diff with the parsed hunk.
  json::value diff = Result(node_->Call(Request(7, "git.diff", "[]")));
  ASSERT_TRUE(diff.is_array()) << json::serialize(diff);
  ASSERT_EQ(diff.as_array().size(), 1u) << json::serialize(diff);
  EXPECT_EQ(diff.as_array()[0].at("path").as_string(), "README.md");
  const std::string hunks = json::serialize(diff.as_array()[0].at("hunks"));
  EXPECT_NE(hunks.find("-two"), std::string::npos) << hunks;
  EXPECT_NE(hunks.find("+TWO"), std::string::npos) << hunks;

  // Test runs: a passing and a failing command.
  json::value pass = Result(node_->Call(Request(
      8, "test.run", R"({"argv":["sh","-c","echo all-good"],"timeout_seconds":30})")));
  EXPECT_EQ(pass.at("passed").as_bool(), true) << json::serialize(pass);
  EXPECT_EQ(pass.at("exit_code").as_int64(), 0);
  EXPECT_NE(std::string(pass.at("output").as_string()).find("all-good"), std::string::npos);
  json::value fail = Result(node_->Call(Request(
      9, "test.run", R"({"argv":["sh","-c","echo 'FAIL: thing'; exit 3"],"timeout_seconds":30})")));
  EXPECT_EQ(fail.at("passed").as_bool(), false) << json::serialize(fail);
  EXPECT_EQ(fail.at("exit_code").as_int64(), 3);
  EXPECT_NE(std::string(fail.at("failed_excerpt").as_string()).find("FAIL: thing"), std::string::npos);
}

}  // namespace
}  // namespace orv::e2e
