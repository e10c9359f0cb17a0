#include "internal/cli/serve.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "internal/base/codec.h"
#include "internal/base/files.h"
#include "internal/base/testing.h"

namespace orv::cli {
namespace {

namespace fs = std::filesystem;

class TempDir : public base::testing::TempDir {
 public:
  TempDir() : base::testing::TempDir("orv-serve") {}
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(ServeFlags, NormalizeServeMode) {
  struct Case {
    std::string in, want, err;
  };
  const Case cases[] = {
      {"", "", ""},
      {"  ", "", ""},
      {"Direct_Only", "direct_only", ""},
      {" AUTO\n", "auto", ""},
      {"relay_only", "relay", ""},
      {"relay", "relay", ""},
      {"local_only", "local_only", ""},
      {"direct", "direct", ""},
      {" bogus ",
       "",
       R"(serve: invalid transport mode " bogus " (expected auto|direct|relay|direct_only|relay_only|local_only))"},
  };
  for (const Case& c : cases) {
    auto got = normalizeServeMode(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(ServeFlags, DecodeToken) {
  const std::string raw(32, '\x5a');
  const std::string b64 = base::Base64Std(raw);
  struct Case {
    std::string in;
    bool ok;
  };
  const Case cases[] = {
      {b64, true},
      {"  " + b64 + "\n", true},
      {"", false},
      {"   ", false},
      {base::Base64Std(std::string(31, 'a')), false},
      {base::Base64Std(std::string(33, 'a')), false},
      {base::Base64URL(raw), false},  // unpadded
      {b64.substr(0, 10) + " " + b64.substr(10), false},
  };
  for (const Case& c : cases) {
    auto got = decodeToken(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    if (got) {
      EXPECT_EQ(*got, raw);
    } else {
      EXPECT_EQ(got.error().message(), "LOCAL_TOKEN must be standard-base64 of 32 bytes");
    }
  }
}

TEST(ServeFlags, LocalTokenIsReusedOrReplaced) {
  TempDir tmp;
  const std::string path = tmp / "local.token";
  // Missing: created, 32 bytes, 0600.
  auto first = localToken(tmp.path());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Reused unchanged.
  auto again = localToken(tmp.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  // A token of another length is replaced.
  ASSERT_TRUE(base::Write0600(path, std::string(31, 'x')).has_value());
  auto fresh = localToken(tmp.path());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->size(), 32u);
  EXPECT_EQ(Slurp(path), *fresh);
}

TEST(ServeFlags, HubOrigin) {
  EXPECT_EQ(HubOrigin("https://hub.example.com:8443/path/x?q=1"), "https://hub.example.com:8443");
  EXPECT_EQ(HubOrigin(" https://hub.orv.dev "), "https://hub.orv.dev");
  EXPECT_EQ(HubOrigin("HTTP://h.example"), "http://h.example");
  EXPECT_EQ(HubOrigin(""), "");
  EXPECT_EQ(HubOrigin("   "), "");
  EXPECT_EQ(HubOrigin("not a url"), "");
  EXPECT_EQ(HubOrigin("mailto:someone"), "");
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "home";
    ::setenv("ORV_HOME", home_.c_str(), 1);
    ::setenv("ORV_VAULT_KEY", base::Base64Std(std::string(32, '\x07')).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ORV_HOME");
    ::unsetenv("LOCAL_TOKEN");
  }

  base::Result<> RunQuick(const Args& args) {
    base::Context ctx;
    ctx.Cancel();  // return at once once started
    std::ostringstream out, err;
    auto r = serveWithContext(ctx, args, out, err);
    out_ = out.str();
    err_ = err.str();
    return r;
  }

  TempDir tmp_;
  std::string home_;
  std::string out_, err_;
};

TEST_F(ServeTest, FlagErrorsCreateNothing) {
  struct Case {
    Args args;
    std::string err;
  };
  const Case cases[] = {
      {{"extra"}, R"(serve: unexpected argument "extra")"},
      {{"--mode", "bogus"},
       R"(serve: invalid transport mode "bogus" (expected auto|direct|relay|direct_only|relay_only|local_only))"},
      {{"--mode", "relay", "--transport", "auto"},
       R"(serve: conflicting --mode "relay" and --transport "auto")"},
      {{"--addr", "1.2.3.4:1", "--listen", "1.2.3.4:2"},
       R"(serve: conflicting --addr "1.2.3.4:1" and --listen "1.2.3.4:2")"},
      {{"--nope"}, "serve: flag provided but not defined: -nope"},
  };
  for (const Case& c : cases) {
    auto r = RunQuick(c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_FALSE(fs::exists(home_)) << c.err;
  }
}

TEST_F(ServeTest, RelayUnderDirectOnlyConfigurationIsRefused) {
  ASSERT_TRUE(RunQuick({"--mode", "local_only"}).has_value()) << err_;
  std::string cfg = Slurp(home_ + "/config.json");
  const auto at = cfg.find(R"("transport": "auto")");
  ASSERT_NE(at, std::string::npos) << cfg;
  cfg.replace(at, 19, R"("transport": "direct_only")");
  ASSERT_TRUE(base::Write0600(home_ + "/config.json", cfg).has_value());

  auto r = RunQuick({"--transport", "relay_only"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "mesh: relay refused");
  EXPECT_FALSE(fs::exists(home_ + "/runtime.json"));
  EXPECT_EQ(out_, "");
  EXPECT_EQ(Slurp(home_ + "/config.json"), cfg);
}

TEST_F(ServeTest, DesktopModeNeedsAGoodToken) {
  ::setenv("LOCAL_TOKEN", "c2hvcnQ=", 1);
  auto r = RunQuick({"--desktop-sidecar"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "LOCAL_TOKEN must be standard-base64 of 32 bytes");
  EXPECT_FALSE(fs::exists(home_ + "/runtime.json"));
  EXPECT_FALSE(fs::exists(home_ + "/local.token"));
}

TEST_F(ServeTest, RelayModeAtStartFailsWhenTheRelayCannotBeReached) {
  ASSERT_TRUE(RunQuick({"--mode", "local_only"}).has_value()) << err_;
  // A loopback port nobody listens on: the dial is refused at once.
  unsigned short port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  std::string cfg = Slurp(home_ + "/config.json");
  const auto at = cfg.find(R"("relay_url": ")");
  ASSERT_NE(at, std::string::npos) << cfg;
  const auto end = cfg.find('"', at + 14);
  cfg.replace(at, end + 1 - at, R"("relay_url": "ws://127.0.0.1:)" + std::to_string(port) + R"(/relay")");
  ASSERT_TRUE(base::Write0600(home_ + "/config.json", cfg).has_value());

  auto r = RunQuick({"--mode", "relay"});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("transport: relay dial"), std::string::npos) << r.error().message();
  EXPECT_FALSE(fs::exists(home_ + "/runtime.json"));
  EXPECT_EQ(Slurp(home_ + "/config.json"), cfg);
}

TEST_F(ServeTest, DirectModesOpenTheDirectListenerAndLeaveConfigAsItWas) {
  ASSERT_TRUE(RunQuick({}).has_value()) << err_;
  const std::string cfg = Slurp(home_ + "/config.json");
  for (const Args& args : {Args{"--mode", "Direct_Only", "--addr", "127.0.0.1:0"}, Args{"--mode", "direct"},
                           Args{"--listen", " 127.0.0.1:0"}, Args{"--mode", "auto"}}) {
    auto r = RunQuick(args);
    EXPECT_TRUE(r.has_value()) << args[1] << ": " << (r ? "" : r.error().message());
    EXPECT_EQ(Slurp(home_ + "/config.json"), cfg);
  }
}

TEST_F(ServeTest, ServesWritesRuntimeFileRefusesASecondServeAndCleansUp) {
  base::Context ctx;
  std::ostringstream out, err;
  std::promise<std::string> addr_p;
  auto addr_f = addr_p.get_future();
  std::thread serving([&] {
    auto r = serveWithContext(ctx, {"--mode", "local_only"}, out, err,
                              [&](std::string_view a) { addr_p.set_value(std::string(a)); });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  });
  ASSERT_EQ(addr_f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const std::string addr = addr_f.get();
  EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u);
  const std::string info = Slurp(home_ + "/runtime.json");
  EXPECT_EQ(info, R"({"addr":")" + addr + R"(","pid":)" + std::to_string(::getpid()) + "}\n");
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/runtime.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second serve on the same home is refused and writes nothing.
  std::ostringstream out2, err2;
  base::Context ctx2;
  auto second = serveWithContext(ctx2, {}, out2, err2);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), kServeRunning)) << second.error().message();
  EXPECT_EQ(out2.str(), "");
  EXPECT_EQ(Slurp(home_ + "/runtime.json"), info);

  ctx.Cancel();
  serving.join();
  EXPECT_EQ(out.str(), R"({"addr":")" + addr + R"(","protocols":["websocket","ndjson"],"type":"handshake"})" + "\n");
  EXPECT_EQ(err.str(), "orv serve " + addr + "\n");
  EXPECT_FALSE(fs::exists(home_ + "/runtime.json"));

  // The home is free again.
  EXPECT_TRUE(RunQuick({}).has_value()) << err_;
}

TEST_F(ServeTest, StartRaisesTheSoftOpenFilesLimitToTheHardOne) {
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "hard open-files limit too low to lower";
  struct rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  auto r = RunQuick({});
  struct rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(now.rlim_cur, now.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);  // the hard limit is not touched
  EXPECT_EQ(err_.find("warning"), std::string::npos) << err_;

  // Already at the hard limit: nothing to change.
  auto again = RaiseOpenFileLimit();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, static_cast<unsigned long>(now.rlim_max));
}

TEST_F(ServeTest, MissingParentsOfTheHomeArePrivate) {
  home_ = tmp_ / "a/b/home";
  ::setenv("ORV_HOME", home_.c_str(), 1);
  const mode_t old = ::umask(022);
  auto r = RunQuick({});
  ::umask(old);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  for (const std::string& p : {tmp_ / "a", tmp_ / "a/b", home_}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

}  // namespace
}  // namespace orv::cli
