// Requests at the edges, through orv serve as a client sends them: ids the
// decoder accepts are answered, the largest file write fits one NDJSON line
// and one WebSocket message, a link that leaves the root and comes back is
// followed, and stale temporaries of a killed writer leave the node home.
#include <sys/stat.h>

#include <boost/json.hpp>

#include "tests/e2e/e2e.h"

namespace orv::e2e {
namespace {

namespace json = boost::json;

class RequestsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "home";
    repo_ = tmp_ / "ws";
    fs::create_directories(repo_);
    Sh(repo_,
       "git init -q -b main . && printf 'one\\n' > a.txt && git add -A && "
       "git -c user.name=t -c user.email=t@example.com commit -q -m init && "
       "git checkout -q -b feature");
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
  }
  void Serve() {
    node_ = std::make_unique<SidecarNode>(home_);
    ASSERT_FALSE(node_->addr().empty()) << node_->proc().Stderr();
    ASSERT_TRUE(node_->WaitServing()) << node_->proc().Stderr();
  }

  TempDir tmp_;
  std::string home_, repo_;
  std::unique_ptr<SidecarNode> node_;
};

TEST_F(RequestsE2E, EveryAcceptedIdIsAnsweredWithItself) {
  Serve();
  // The write takes effect, and the answer carries the id as sent.
  const std::string data = base::Base64Std("two\n");
  for (const std::string id : {"1E2147483648", "-1e-99999999999999999999", "1e400"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(node_->Call(R"({"jsonrpc":"2.0","id":)" + id +
                          R"(,"method":"file.write","params":{"path":"a.txt","data":")" + data + "\"}}"),
              R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"ok":true}})");
    EXPECT_EQ(node_->Call(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"),
              R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"ok":true}})");
  }
  EXPECT_EQ(Slurp(repo_ + "/a.txt"), "two\n");
}

TEST_F(RequestsE2E, LargestFileFitsOneLineAndOneMessage) {
  Serve();
  std::string big(2097152, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  const std::string write = R"({"jsonrpc":"2.0","id":1,"method":"file.write","params":{"path":"big.bin","data":")" +
                            base::Base64Std(big) + "\"}}";
  EXPECT_EQ(node_->Call(write), R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
  EXPECT_EQ(Slurp(repo_ + "/big.bin"), big);

  // Over the WebSocket: the same write, then the read of the whole file.
  WsClient ws(node_->addr(), node_->Auth());
  ASSERT_TRUE(ws.ok()) << ws.error();
  EXPECT_EQ(ws.Call(write), R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
  const std::string read = ws.Call(R"({"jsonrpc":"2.0","id":2,"method":"file.read","params":{"path":"big.bin"}})");
  EXPECT_EQ(read, R"({"jsonrpc":"2.0","id":2,"result":{"data":")" + base::Base64Std(big) + "\"}}");

  // One byte more is the file limit's refusal, not the message limit's.
  const std::string over = R"({"jsonrpc":"2.0","id":3,"method":"file.write","params":{"path":"big.bin","data":")" +
                           base::Base64Std(big + "x") + "\"}}";
  EXPECT_EQ(node_->Call(over),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"workspace: file too large"}})");
  EXPECT_EQ(ws.Call(over),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"workspace: file too large"}})");
}

TEST_F(RequestsE2E, RelativeLinkThatLeavesAndReentersTheRoot) {
  fs::create_directories(tmp_ / "other");
  std::ofstream(tmp_ / "other/secret.txt") << "outside\n";
  fs::create_directories(repo_ + "/sub");
  ASSERT_EQ(::symlink("../ws/a.txt", (repo_ + "/back").c_str()), 0);
  ASSERT_EQ(::symlink("../../ws/a.txt", (repo_ + "/sub/back").c_str()), 0);
  ASSERT_EQ(::symlink("../other/secret.txt", (repo_ + "/out").c_str()), 0);
  ASSERT_EQ(::symlink("../ws/../other/secret.txt", (repo_ + "/sneak").c_str()), 0);
  Serve();
  const std::string one = base::Base64Std("one\n");
  for (const char* path : {"back", "sub/back"}) {
    EXPECT_EQ(node_->Call(std::string(R"({"jsonrpc":"2.0","id":1,"method":"file.read","params":{"path":")") + path +
                          "\"}}"),
              R"({"jsonrpc":"2.0","id":1,"result":{"data":")" + one + "\"}}")
        << path;
  }
  for (const char* path : {"out", "sneak"}) {
    const std::string r = node_->Call(std::string(R"({"jsonrpc":"2.0","id":1,"method":"file.read","params":{"path":")") +
                                      path + "\"}}");
    EXPECT_NE(r.find("workdir escapes root"), std::string::npos) << path << ": " << r;
  }
  // Written through the link, the file inside the root changes.
  EXPECT_EQ(node_->Call(R"({"jsonrpc":"2.0","id":2,"method":"file.write","params":{"path":"back","data":")" +
                        base::Base64Std("via link\n") + "\"}}"),
            R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})");
  EXPECT_EQ(Slurp(repo_ + "/a.txt"), "via link\n");
  EXPECT_EQ(Slurp(tmp_ / "other/secret.txt"), "outside\n");
}

TEST_F(RequestsE2E, StartingTheNodeRemovesStaleTemporaries) {
  // What kill -9 during an atomic write leaves: a temporary beside its file.
  auto plant = [&](const std::string& name, int age_seconds) {
    const std::string p = home_ + "/" + name;
    std::ofstream(p) << "PRIVATE KEY BYTES";
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age_seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  plant(".orv-00112233445566aa", 3600);
  plant(".orv-00112233445566bb", 0);
  OrvProcess init({"init"}, OrvEnv(home_));
  ASSERT_TRUE(init.started());
  ASSERT_EQ(init.WaitExit(std::chrono::seconds(30)), std::optional<int>(0)) << init.Stderr();
  EXPECT_FALSE(fs::exists(home_ + "/.orv-00112233445566aa"));
  EXPECT_TRUE(fs::exists(home_ + "/.orv-00112233445566bb"));

  plant(".orv-00112233445566cc", 3600);
  Serve();
  EXPECT_FALSE(fs::exists(home_ + "/.orv-00112233445566cc"));
  EXPECT_TRUE(fs::exists(home_ + "/.orv-00112233445566bb"));
}

}  // namespace
}  // namespace orv::e2e
