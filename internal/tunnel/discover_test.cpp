/*
 * Checks ParseListeners on recorded and inline text, then Discover against shell scripts that
 * stand in for lsof, ss and netstat. Each DiscoverTest case gets a fresh temporary directory,
 * writes scripts into its bin folder and passes an environment whose PATH leads there, so the
 * host's real tools and ports don't affect the result. The fixtures yield different port lists,
 * which lets an expected list also show which tool answered.
 */
#include "internal/tunnel/discover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orv::tunnel {
namespace {

namespace fs = std::filesystem;
using Ports = std::vector<int>;

// ORV_SOURCE_DIR, read at run time, takes precedence over the compiled-in ORV_PORT_FIXTURES. A
// file that can't be opened records a failure but doesn't stop the test: the caller goes on with
// an empty string.
std::string Fixture(const std::string& name) {
  const char* dir = std::getenv("ORV_SOURCE_DIR");
  fs::path p = dir != nullptr ? fs::path(dir) / "tests/fixtures/ports" / name
                              : fs::path(ORV_PORT_FIXTURES) / name;
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in.good()) << p;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ParseListeners, RecordedOutputs) {
  struct Case {
    std::string tool, fixture;
    Ports want;
  };
  const Case cases[] = {
      // 192.168.1.5:4000 and a link-local listener are not loopback or wildcard.
      {"lsof", "lsof_macos.txt", {22, 3000, 5432, 7000, 49152}},
      // Dotted form; ::1.7000 counts; a lower-case state still says listen;
      // established and UDP lines do not.
      {"netstat", "netstat_macos.txt", {3000, 5173, 7000, 8080, 9229}},
      {"lsof", "lsof_linux.txt", {3000, 5173, 5432, 7000, 8080, 9000}},
      {"ss", "ss_linux.txt", {2024, 3000, 5173, 5432, 7000, 8080, 9000}},
      // Linux netstat writes IPv6 wildcards as ":::port", which stay out.
      {"netstat", "netstat_linux.txt", {2024, 3000, 5432, 7000, 8080}},
  };
  for (const auto& c : cases) {
    std::string out = Fixture(c.fixture);
    auto got = ParseListeners(c.tool, out);
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(got.has_value()) << c.fixture;
    EXPECT_EQ(*got, c.want) << c.fixture;
    // Windows line ends change nothing.
    std::string crlf;
    for (char ch : out) {
      if (ch == '\n') crlf += '\r';
      crlf += ch;
    }
    EXPECT_EQ(*ParseListeners(c.tool, crlf), c.want) << c.fixture << " with CRLF";
  }
}

TEST(ParseListeners, EdgeCases) {
  // The text would match the lsof pattern; the unknown tool name alone gives nullopt. Empty output
  // from a known tool gives an empty list instead.
  EXPECT_FALSE(ParseListeners("sockstat", "127.0.0.1:3000 (LISTEN)").has_value());
  EXPECT_EQ(ParseListeners("lsof", ""), Ports{});
  EXPECT_EQ(ParseListeners("lsof", "node 1 u 3u IPv4 0 0t0 TCP 127.0.0.1:3000 (ESTABLISHED)"), Ports{});
  // Out of range and absurdly long numbers are skipped.
  EXPECT_EQ(ParseListeners("ss", "LISTEN 0 1 127.0.0.1:0 x\nLISTEN 0 1 127.0.0.1:65536 x\n"
                                 "LISTEN 0 1 127.0.0.1:99999999999999999999 x\nLISTEN 0 1 *:65535 x"),
            Ports{65535});
  // Several matches on one line, duplicates once.
  EXPECT_EQ(ParseListeners("ss", "LISTEN 127.0.0.1:80 [::1]:80 0.0.0.0:443"), (Ports{80, 443}));
  // A global IPv6 address ending in ::1 is not loopback.
  EXPECT_EQ(ParseListeners("netstat", "tcp6 0 0 2001:db8::1.80 *.* LISTEN"), Ports{});
  // The space before ::1 meets the pattern's column-start condition, whereas in 2001:db8::1.80 the
  // preceding character is 8. The peer :::* has no digits, so it adds no port.
  EXPECT_EQ(ParseListeners("netstat", "tcp6 0 0 ::1:631 :::* LISTEN"), Ports{631});
}

// Fake tools on a temporary PATH.
class DiscoverTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in place, so tmpl holds the real directory name only after the call.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orv-discover-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    bin_ = dir_ / "bin";
    fs::create_directories(bin_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Scripts must call other programs by absolute path, since their PATH holds only bin_. The
  // temporary ofstream closes at the end of its statement, so the script is complete before it is
  // made executable and run.
  void Tool(const std::string& name, const std::string& body) {
    fs::path p = bin_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  // A tool printing a recorded output, then exiting with code.
  void Replay(const std::string& name, const std::string& fixture, int code = 0) {
    fs::path out = dir_ / (name + ".out");
    std::ofstream(out, std::ios::binary) << Fixture(fixture);
    Tool(name, "/bin/cat '" + out.string() + "'\nexit " + std::to_string(code));
  }
  // A non-empty env matters: with an empty one Discover would use the test process's own
  // environment and find the host's tools.
  DiscoverOptions Options(std::vector<std::string> extra = {}) {
    DiscoverOptions o;
    o.env = {"PATH=" + bin_.string()};
    for (auto& e : extra) o.env.push_back(std::move(e));
    return o;
  }

  // Root of the test's files; recorded outputs lie here, outside the PATH.
  fs::path dir_;
  fs::path bin_;
};

TEST_F(DiscoverTest, FirstToolThatSucceedsWins) {
  Replay("lsof", "lsof_macos.txt");
  Replay("ss", "ss_linux.txt");
  EXPECT_EQ(Discover(base::Context::Background(), Options()), (Ports{22, 3000, 5432, 7000, 49152}));
}

TEST_F(DiscoverTest, NonZeroExitFallsThroughEvenWithOutput) {
  // Port 22 occurs only in the lsof list, so its absence from the result shows that the output of
  // the failed run was discarded.
  Replay("lsof", "lsof_macos.txt", 1);
  Tool("ss", "exit 2");
  Replay("netstat", "netstat_macos.txt");
  EXPECT_EQ(Discover(base::Context::Background(), Options()), (Ports{3000, 5173, 7000, 8080, 9229}));
}

TEST_F(DiscoverTest, EmptyListWhenAToolRanNullWhenNoneDid) {
  EXPECT_EQ(Discover(base::Context::Background(), Options()), std::nullopt);
  // The header has no LISTEN in it, so the parser skips the line, yet the zero exit makes this a
  // successful run.
  Tool("ss", "echo 'State Recv-Q Send-Q Local Address:Port Peer Address:Port'");
  auto got = Discover(base::Context::Background(), Options());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

TEST_F(DiscoverTest, ToolsDoNotSeeNodeSecrets) {
  fs::path out = dir_ / "ss.out";
  std::ofstream(out) << Fixture("ss_linux.txt");
  // The script exits 9 if it sees a secret and 8 if KEEP is lost. Either way Discover returns
  // nullopt, as no other tool exists here.
  Tool("ss",
       "for v in \"$ORV_VAULT_KEY\" \"$LOCAL_TOKEN\" \"$ORV_HUB_SESSION\" \"$ORV_RELAY_TICKET\"; do\n"
       "  [ -n \"$v\" ] && exit 9\ndone\n[ \"$KEEP\" = yes ] || exit 8\n/bin/cat '" +
           out.string() + "'");
  auto got = Discover(base::Context::Background(),
                      Options({"ORV_VAULT_KEY=k", "LOCAL_TOKEN=t", "ORV_HUB_SESSION=h",
                               "ORV_RELAY_TICKET=r", "KEEP=yes"}));
  EXPECT_EQ(got, (Ports{2024, 3000, 5173, 5432, 7000, 8080, 9000}));
}

TEST_F(DiscoverTest, RelativePathEntriesAreSkipped) {
  fs::path rel = dir_ / "rel";
  fs::create_directories(rel);
  fs::path planted = rel / "ss";
  std::ofstream(planted) << "#!/bin/sh\necho 'LISTEN 0 1 127.0.0.1:4444 x'\n";
  ::chmod(planted.c_str(), 0755);
  fs::path old = fs::current_path();
  // From dir_, the entry "rel" would resolve to the planted script, and port 4444 would appear.
  // The working directory belongs to the whole process, so it is restored before the check and
  // before TearDown deletes dir_.
  fs::current_path(dir_);
  DiscoverOptions o;
  o.env = {"PATH=rel::" + bin_.string()};
  auto got = Discover(base::Context::Background(), o);
  fs::current_path(old);
  EXPECT_EQ(got, std::nullopt);
}

// A hung first tool uses up the shared budget: the others get no time.
TEST_F(DiscoverTest, HungToolIsStoppedAtTheSharedDeadline) {
  Tool("lsof", "exec /bin/sleep 30");
  // This ss would succeed if it were started, so nullopt shows that no time was left for it after
  // the 400 ms.
  Replay("ss", "ss_linux.txt");
  DiscoverOptions o = Options();
  o.budget = std::chrono::milliseconds(400);
  auto start = std::chrono::steady_clock::now();
  auto got = Discover(base::Context::Background(), o);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got, std::nullopt);
  EXPECT_LT(took, std::chrono::seconds(3));
}

// A tool that leaves a background child holding its output open does not
// hold the caller.
TEST_F(DiscoverTest, DescendantHoldingThePipeDoesNotHang) {
  fs::path out = dir_ / "lsof.out";
  std::ofstream(out) << Fixture("lsof_linux.txt");
  Tool("lsof", "/bin/sleep 30 &\n/bin/cat '" + out.string() + "'\nexit 0");
  auto start = std::chrono::steady_clock::now();
  auto got = Discover(base::Context::Background(), Options());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got, (Ports{3000, 5173, 5432, 7000, 8080, 9000}));
  // The limit lies just under the default budget of 2000 ms: a call that waited for the sleeping
  // child until the deadline would fail here.
  EXPECT_LT(took, std::chrono::milliseconds(1900));
}

}  // namespace
}  // namespace orv::tunnel
