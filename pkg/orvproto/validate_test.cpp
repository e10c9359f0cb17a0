/*
 * Runs the orvproto validators over tables of accepted and refused inputs and compares the error
 * text character for character. The vocabulary checks go through RunTable; the tests that also
 * look at a sentinel or a returned value loop over their own case lists. The workdir tests need a
 * real file tree, so a fixture builds one under /tmp for each test, with links leading inside and
 * outside the root, and deletes it afterwards.
 */
#include "pkg/orvproto/validate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace orv::orvproto {
namespace {

namespace fs = std::filesystem;

// "" means the call must succeed; otherwise the exact error text.
struct TextCase {
  std::string input;
  std::string want;
};

// A failed ASSERT leaves RunTable but not the calling test, so the remaining rows of this table
// are skipped while the test's later tables still run.
void RunTable(const char* what, const std::function<base::Result<>(std::string_view)>& f,
              const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) {
    SCOPED_TRACE(std::string(what) + " " + c.input);
    auto r = f(c.input);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

// An unknown name in the held list refuses the whole call: {pty, admin} fails for pty although pty
// is held. Unknown names are quoted in the text, while known but absent ones follow the word
// missing.
TEST(Allows, Table) {
  struct Case {
    std::vector<Permission> held;
    std::string wanted;
    std::string want;  // "" = allowed
  };
  const std::vector<Case> cases = {
      {{"workspace.read", "pty"}, "pty", ""},
      {{"pty"}, "tunnel", "orvproto: permission denied: missing tunnel"},
      {{"pty", "admin"}, "pty", R"(orvproto: permission denied: "admin")"},
      {{}, "pty", "orvproto: permission denied: missing pty"},
      {{"pty"}, "Pty", R"(orvproto: permission denied: "Pty")"},
      {{"board.write", "bot.share", "git.diff", "workspace.write"}, "git.diff", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted);
    auto r = Allows(c.held, c.wanted);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_TRUE(base::Is(r.error(), kPermissionDenied));
    }
  }
  // Ties the published list to the validator: a listed name that ValidatePermission refuses fails
  // here.
  for (std::string_view p : AllPermissions()) EXPECT_TRUE(ValidatePermission(p).has_value());
}

TEST(Vocabularies, ExactAndCaseSensitive) {
  RunTable("transport", ValidateTransportMode,
           {{"auto", ""},
            {"relay_only", ""},
            {"direct_only", ""},
            {"relay", R"(orvproto: invalid transport: mode "relay")"},
            {"direct", R"(orvproto: invalid transport: mode "direct")"},
            {"", R"(orvproto: invalid transport: mode "")"}});
  RunTable("lane", ValidateLane,
           {{"inbox", ""},
            {"done", ""},
            {"Inbox", R"(orvproto: unknown board lane: "Inbox")"},
            {"doing", R"(orvproto: unknown board lane: "doing")"}});
  // The six tables from here on share the account telemetry prefix and then name the field that
  // was refused.
  RunTable("quota kind", ValidateQuotaKind,
           {{"rolling_5h", ""},
            {"Weekly", R"(orvproto: invalid account telemetry: invalid quota kind "Weekly")"},
            {"rolling_5H",
             R"(orvproto: invalid account telemetry: invalid quota kind "rolling_5H")"}});
  RunTable("billing", ValidateBillingCycle,
           {{"payg", ""},
            {"annual",
             R"(orvproto: invalid account telemetry: invalid billing_cycle "annual")"}});
  RunTable("scope", ValidateAccountScope,
           {{"server_gateway", ""},
            {"x", R"(orvproto: invalid account telemetry: invalid scope "x")"}});
  RunTable("unit", ValidateQuotaUnit,
           {{"usd_cents", ""},
            {"cents", R"(orvproto: invalid account telemetry: invalid quota unit "cents")"}});
  RunTable("status", ValidateSlotStatus,
           {{"expiring_soon", ""},
            {"ok", R"(orvproto: invalid account telemetry: invalid status "ok")"}});
  RunTable("probe", ValidateProbeSource,
           {{"header_429", ""},
            {"manual",
             R"(orvproto: invalid account telemetry: invalid probe_source "manual")"}});
  // Refused values are quoted with escapes.
  auto r = ValidateLane("a\"b\n");
  ASSERT_FALSE(r.has_value());
  // In the raw literal \" and \n are two characters each, so the message must hold a backslash and
  // an n, not a real line break.
  EXPECT_EQ(r.error().message(), R"(orvproto: unknown board lane: "a\"b\n")");
}

// Covers both ends of the range 1 to 65535 and the values just outside it. 22, 3306, 5432, 6379
// and 27017 lie inside the range yet are refused with the same text as 0 or 65536.
TEST(ValidateForwardPort, Table) {
  for (int64_t ok : {1, 80, 3000, 65535}) EXPECT_TRUE(ValidateForwardPort(ok).has_value()) << ok;
  for (int64_t bad : {0, 65536, -1, 22, 3306, 5432, 6379, 27017}) {
    auto r = ValidateForwardPort(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "orvproto: port blocked: " + std::to_string(bad));
  }
}

TEST(ValidateDeviceKey, Table) {
  EXPECT_EQ(ValidateDeviceKey(std::string(31, 'k')).error().message(),
            "orvproto: invalid device key: got 31 bytes");
  EXPECT_EQ(ValidateDeviceKey(std::string(33, 'k')).error().message(),
            "orvproto: invalid device key: got 33 bytes");
  EXPECT_EQ(ValidateDeviceKey(std::string(32, '\0')).error().message(),
            "orvproto: invalid device key: zero key");
  // One nonzero bit in the last byte is enough, so a zero scan that stopped before index 31 would
  // fail this.
  std::string last(32, '\0');
  last[31] = 1;
  EXPECT_TRUE(ValidateDeviceKey(last).has_value());
}

// Input is trimmed, including the non-breaking space U+00A0, and matched without regard to case
// before aliases are mapped. A refusal quotes the text as given: " Mistral " keeps its spaces and
// capital.
TEST(NormalizeProvider, Table) {
  struct Case {
    std::string in, provider, err;
  };
  const std::vector<Case> cases = {
      {"  Anthropic \t", "claude_code", ""},
      {"OpenRouter", "custom_gateway", ""},
      {"x.ai", "grok", ""},
      {"gemini-cli", "gemini_cli", ""},
      {"AGY", "google_agy", ""},
      {"cursor_cli", "cursor", ""},
      {"OPENAI-CODEX", "codex", ""},
      {"", "", "orvproto: invalid account telemetry: empty provider"},
      {" \u00a0", "", "orvproto: invalid account telemetry: empty provider"},
      {"mistral", "", R"(orvproto: invalid account telemetry: unknown provider "mistral")"},
      {" Mistral ", "", R"(orvproto: invalid account telemetry: unknown provider " Mistral ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = NormalizeProvider(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.provider);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.err);
      EXPECT_TRUE(base::Is(r.error(), kInvalidAccountTelemetry));
    }
  }
  // Canonical names map to themselves, so normalizing twice changes nothing.
  for (std::string_view p : Providers()) EXPECT_EQ(*NormalizeProvider(p), p);
}

// Builds p as the root and q as a sibling outside it. p/in links to p/src and stays inside; p/out
// links to q and leaves the root.
class WorkdirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template is a writable array and holds
    // the real path afterwards.
    char tmpl[] = "/tmp/orvproto-wd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Compare against resolved paths: the temporary folder may sit behind a link.
    tmp_ = fs::canonical(tmpl);
    root_ = tmp_ / "p";
    fs::create_directories(root_ / "src" / "deep");
    // An ordinary name that starts with two dots; a plain prefix test for ".." would refuse it.
    fs::create_directories(root_ / "..x");
    fs::create_directories(tmp_ / "q");
    std::ofstream(root_ / "file.txt") << "x";
    fs::create_directory_symlink(tmp_ / "q", root_ / "out");
    fs::create_directory_symlink(root_ / "src", root_ / "in");
  }
  void TearDown() override { fs::remove_all(tmp_); }

  fs::path tmp_, root_;
};

TEST_F(WorkdirTest, Table) {
  const std::string root = root_.string();
  struct Case {
    std::string root, dir;
    std::string want;  // resolved path; empty when refused
    bool bare = true;  // refusal is the bare sentinel (else wrapped)
  };
  // The explicit length of 5 keeps the NUL inside the string; without it the constructor would
  // stop there and the row would test plain src. The two rows with missing paths set bare to
  // false, as their refusals are wrapped.
  const std::vector<Case> cases = {
      {root, "src", root + "/src"},
      {root, "src/deep/..", root + "/src"},
      {root, root, root},
      {root, ".", root},
      {root + "/./src/..", "src", root + "/src"},
      {root, "..x", root + "/..x"},
      {root, "in", root + "/src"},
      {root, "out/../src", root + "/src"},  // cleaned before links are followed
      {root, "../q", ""},
      {root, tmp_.string(), ""},
      {root, "out", ""},
      {root, "file.txt", ""},
      {root, "missing", "", false},
      {"relative/root", "src", ""},
      {"", "src", ""},
      {root, " \t", ""},
      {root, std::string("src\0x", 5), ""},
      {root + "/file.txt", ".", ""},
      {root + "/missing", ".", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " | " + c.dir);
    auto r = ValidateWorkdir(c.root, c.dir);
    if (!c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.want);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_TRUE(base::Is(r.error(), kWorkdirEscapesRoot));
    // Both kinds satisfy Is, so IsExactly is what tells the bare sentinel from a wrapped one.
    EXPECT_EQ(base::IsExactly(r.error(), kWorkdirEscapesRoot), c.bare) << r.error().message();
  }
}

// The root may itself be a link. The result is spelled with the resolved root, p/src, not
// alias/src.
TEST_F(WorkdirTest, RootBehindLink) {
  fs::create_directory_symlink(root_, tmp_ / "alias");
  auto r = ValidateWorkdir((tmp_ / "alias").string(), "src");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, (root_ / "src").string());
}

}  // namespace
}  // namespace orv::orvproto
