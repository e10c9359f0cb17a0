/*
 * Checks that an approval issued for one action in one window can be spent once, on that same
 * action and window, and no later than its expiry millisecond. The first test fixes the canonical
 * JSON and the digest made from it byte for byte; the others drive issue and consume on a
 * registry. PolicyFixture hands the registry a clock and an id source that the test controls, so
 * ids and times can be compared exactly. Within a test the order of calls matters, because
 * approvals stay in the registry until they are consumed or purged.
 */
#include "desktop/core/exec_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "desktop/core/poisonable.h"

namespace orv::desktop {
namespace {

// Checks neither bounds nor button, so tests can build clicks that issue or consume must refuse,
// such as button middle or x = -1.
ComputerActionKind ClickAt(int32_t x, int32_t y, std::string button = "left") {
  return ClickAction{x, y, std::move(button)};
}

// A registry on a clock the test moves and a counter as its random source.
struct PolicyFixture {
  // The lambdas below hold copies of these pointers, so a test moves the registry's time by
  // writing *now. Both stand before registry because its initializer uses them and members are
  // initialized in declaration order.
  std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(1'700'000'000'000);
  std::shared_ptr<std::atomic<uint64_t>> counter = std::make_shared<std::atomic<uint64_t>>(0);
  ExecPolicyRegistry registry{[n = now] { return n->load(); },
                              [c = counter](std::size_t len) -> base::Result<std::string> {
                                // The counter goes big-endian into the last eight bytes, the rest
                                // stays zero: the first call with len 16 gives fifteen zero bytes
                                // and 01. i stops at 8 because a shift by 64 bits would be
                                // undefined.
                                std::string out(len, '\0');
                                uint64_t v = ++*c;
                                for (std::size_t i = 0; i < len && i < 8; ++i) out[len - 1 - i] = static_cast<char>(v >> (8 * i));
                                return out;
                              }};

  ExecPolicyApproval Issue(const ComputerActionKind& a, std::string title = "Editor",
                           std::string bundle = "com.example.app", std::string summary = "the Save button") {
    // EXPECT rather than ASSERT, which cannot stand in a function that returns a value. After a
    // failed issue the caller gets an empty approval and the test runs on.
    auto r = registry.issue(a, title, bundle, summary);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ExecPolicyApproval{};
  }
  static ExecuteActionRequest Req(std::string id, ComputerActionKind a, std::string title = "Editor",
                                  std::string bundle = "com.example.app") {
    ExecuteActionRequest r;
    r.approval_id = std::move(id);
    r.action = std::move(a);
    r.window_title = std::move(title);
    r.bundle_id = std::move(bundle);
    return r;
  }
  // Folds both outcomes into one string, the action tag on success and the error text otherwise,
  // so tables need a single expected value.
  std::string Consume(const ExecuteActionRequest& r) {
    auto c = registry.consume(r);
    return c ? std::string(*c) : c.error().message();
  }
};

// One text covers ids that never existed and ids already spent, so a caller cannot tell the two
// apart.
const std::string kUnknown = "execpolicy fail-closed: unknown or already-consumed approval_id";
const std::string kMismatch =
    "execpolicy fail-closed: approval binding mismatch (action payload or target window differed from approved "
    "request)";

TEST(CanonicalDigest, KnownVectorAndCanonicalForm) {
  // The 111 in the expected digest is the byte length of the canonical JSON: 56 bytes up to the
  // end of the action object, then 55 for bundle and title with their names, commas and the
  // closing brace.
  auto d = canonical_action_digest(ClickAt(10, 20), "Editor", "com.example.app");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "v2:111:6c6c1a740909307b74683ad705c55656");
  // Trimmed texts give the same digest; case does not.
  EXPECT_EQ(*canonical_action_digest(ClickAt(10, 20), " Editor\t", "\xC2\xA0" "com.example.app "), *d);
  EXPECT_NE(*canonical_action_digest(ClickAt(10, 20), "editor", "com.example.app"), *d);

  struct Case {
    ComputerActionKind action;
    std::string title;
    std::string json;
  };
  // The digest does not validate the action: x = -1 is rendered here, while consume refuses a
  // click at -1. Keys stand in byte order at both levels, whatever order the action's fields have.
  const Case cases[] = {
      {ClickAt(-1, 2, "right"), "t",
       R"({"action":{"button":"right","kind":"click","x":-1,"y":2},"bundle_id":"b","window_title":"t"})"},
      {ScrollAction{1, 2, -3}, "t",
       R"({"action":{"delta_y":-3,"kind":"scroll","x":1,"y":2},"bundle_id":"b","window_title":"t"})"},
      {KeyComboAction{"Enter", {"shift", "alt"}}, "t",
       R"({"action":{"key":"Enter","kind":"key_combo","modifiers":["shift","alt"]},"bundle_id":"b","window_title":"t"})"},
      {KeyComboAction{"a", {}}, "t",
       R"({"action":{"key":"a","kind":"key_combo","modifiers":[]},"bundle_id":"b","window_title":"t"})"},
      // Escapes: \" \\ \b \f \n \r \t, other controls \u00xx; DEL, slash,
      // U+2028 and non-ASCII raw.
      {TypeTextAction{std::string("q\"b\\s\b\f\n\r\t\x01\x1f\x7f/\xE2\x80\xA8\xC3\xA9<", 20)}, "t",
       "{\"action\":{\"kind\":\"type_text\",\"text\":\"q\\\"b\\\\s\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xE2\x80\xA8\xC3\xA9<\"},"
       "\"bundle_id\":\"b\",\"window_title\":\"t\"}"},
  };
  for (const auto& c : cases) {
    const std::string json = CanonicalActionJson(c.action, c.title, " b ");
    EXPECT_EQ(json, c.json);
    auto digest = canonical_action_digest(c.action, c.title, "b");
    ASSERT_TRUE(digest);
    EXPECT_TRUE(digest->starts_with("v2:" + std::to_string(json.size()) + ":")) << *digest;
    EXPECT_TRUE(std::regex_match(*digest, std::regex("v2:[0-9]+:[0-9a-f]{32}"))) << *digest;
    EXPECT_EQ(*canonical_action_digest(c.action, c.title, "b"), *digest) << "stable";
  }
  // Modifier order counts.
  EXPECT_NE(*canonical_action_digest(KeyComboAction{"a", {"shift", "alt"}}, "t", "b"),
            *canonical_action_digest(KeyComboAction{"a", {"alt", "shift"}}, "t", "b"));
}

TEST(ExecPolicy, IssueRefusalsAndRecord) {
  PolicyFixture f;
  // Title and bundle go in untrimmed and must still give the digest of the first test. The expiry
  // is the fixture's start time plus the 120'000 ms lifetime.
  auto a = f.Issue(ClickAt(10, 20), " Editor ", " com.example.app\n", "  " + std::string(200, 'x'));
  EXPECT_EQ(a.approval_id, "execpol_00000000000000000000000000000001");
  EXPECT_EQ(a.action_tag, "click");
  EXPECT_EQ(a.action_digest, "v2:111:6c6c1a740909307b74683ad705c55656");
  EXPECT_EQ(a.window_title, "Editor");
  EXPECT_EQ(a.bundle_id, "com.example.app");
  EXPECT_EQ(a.target_summary, std::string(160, 'x')) << "cut after the leading blanks go";
  EXPECT_EQ(a.issued_at_unix_ms, 1'700'000'000'000u);
  EXPECT_EQ(a.expires_at_unix_ms, 1'700'000'120'000u);
  EXPECT_EQ(f.registry.size(), 1u);

  // Multi-byte summary: 160 characters, not bytes.
  std::string euros;
  for (int i = 0; i < 200; ++i) euros += "\xE2\x82\xAC";
  // 200 signs of three bytes each are cut to 160, which is 480 bytes. A cut at 160 bytes would end
  // inside the 54th sign.
  auto m = f.Issue(ClickAt(1, 1), "Editor", "b", euros);
  EXPECT_EQ(m.target_summary.size(), 160u * 3);

  // A bundle alone is enough; the title stays empty.
  auto b = f.Issue(ClickAt(1, 1), "   ", "com.example.app");
  EXPECT_EQ(b.window_title, "");

  struct Case {
    const char* name;
    ComputerActionKind action;
    std::string title, bundle;
    std::string want;
  };
  const Case cases[] = {
      {"invalid action", ClickAt(1, 1, "middle"), "Editor", "b", "disallowed mouse button 'middle'"},
      {"no identity", ClickAt(1, 1), " \t ", "", "execpolicy fail-closed: cannot issue approval without probed "
                                                "window_title or bundle_id"},
      {"sensitive title", ClickAt(1, 1), "Sign in to your account", "com.example.browser",
       "execpolicy fail-closed: sensitive target refused (human takeover required) — Login or authentication "
       "screen detected — mandatory human takeover required."},
      {"sensitive bundle", ClickAt(1, 1), "Unlock", "com.apple.SecurityAgent",
       "execpolicy fail-closed: sensitive target refused (human takeover required) — Sensitive keychain, system "
       "authentication, or secure password field detected — mandatory human takeover required."},
  };
  // Three approvals are held by now; the same count after the loop shows that the refusals stored
  // nothing.
  const std::size_t before = f.registry.size();
  for (const auto& c : cases) {
    auto r = f.registry.issue(c.action, c.title, c.bundle, "s");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  EXPECT_EQ(f.registry.size(), before) << "refusals change nothing";

  // The random source's failure is reported, nothing is stored.
  ExecPolicyRegistry broken([] { return uint64_t{5}; },
                            [](std::size_t) -> base::Result<std::string> { return base::FailText("no entropy"); });
  auto r = broken.issue(ClickAt(1, 1), "Editor", "b", "s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed generating execpolicy approval id: no entropy");
  EXPECT_EQ(broken.size(), 0u);

  // Expiry saturates.
  ExecPolicyRegistry late([] { return std::numeric_limits<uint64_t>::max() - 5; },
                          [](std::size_t n) -> base::Result<std::string> { return std::string(n, 'a'); });
  // The clock reads max - 5, so adding 120'000 without saturation would wrap to 119'994 and the
  // approval would be born expired.
  auto l = late.issue(ClickAt(1, 1), "Editor", "b", "s");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->expires_at_unix_ms, std::numeric_limits<uint64_t>::max());

  // The real random source makes distinct ids of the promised form.
  ExecPolicyRegistry real;
  std::set<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    auto x = real.issue(ClickAt(1, 1), "Editor", "b", "s");
    ASSERT_TRUE(x);
    EXPECT_TRUE(std::regex_match(x->approval_id, std::regex("execpol_[0-9a-f]{32}"))) << x->approval_id;
    ids.insert(x->approval_id);
  }
  EXPECT_EQ(ids.size(), 10u);
}

// With t as the start, 63 approvals expire at t + 120'000 and the 64th, issued at t + 1'000,
// expires at t + 121'000. The clock then stops at t + 120'000 and at t + 120'001 to show both
// sides of the limit.
TEST(ExecPolicy, CapacityAndPurge) {
  PolicyFixture f;
  for (int i = 0; i < 63; ++i) f.Issue(ClickAt(i, 1));
  *f.now += 1000;
  const auto last = f.Issue(ClickAt(100, 1));  // the 64th, a second younger
  auto full = f.registry.issue(ClickAt(1, 1), "Editor", "b", "s");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "execpolicy fail-closed: active approval capacity (64) exceeded");
  // In their expiry millisecond the first 63 are still good, so not purged.
  *f.now += 119000;
  EXPECT_FALSE(f.registry.issue(ClickAt(1, 1), "Editor", "b", "s"));
  // One millisecond later they go, and the next issue succeeds.
  *f.now += 1;
  auto ok = f.registry.issue(ClickAt(1, 1), "Editor", "b", "s");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(f.registry.size(), 2u);
  // The 64th still has 999 ms left, so spending it shows that the purge went by each approval's
  // own expiry.
  EXPECT_EQ(f.Consume(PolicyFixture::Req(last.approval_id, ClickAt(100, 1))), "click");
}

TEST(ExecPolicy, ConsumeSpendsOnceAndChecksTheBinding) {
  PolicyFixture f;
  struct Step {
    const char* name;
    ExecuteActionRequest req;
    std::string want;
  };
  // One approval for each binding error, since a mismatch spends the approval it hits. a1, a2 and
  // a4 differ in nothing but their ids, so it is the id that selects the approval.
  auto a1 = f.Issue(ClickAt(10, 20));
  auto a2 = f.Issue(ClickAt(10, 20));
  auto a3 = f.Issue(KeyComboAction{"a", {"shift", "alt"}});
  auto a4 = f.Issue(ClickAt(10, 20));
  auto a5 = f.Issue(ClickAt(10, 20), "", "com.example.app");
  // The steps run in order on one registry and build on each other. a1 must survive the invalid
  // action so that the fourth step can spend it and the fifth finds it gone; a2 is used up by the
  // wrong point, so the right point no longer helps.
  const Step steps[] = {
      {"invalid action leaves it open", PolicyFixture::Req(a1.approval_id, ClickAt(-1, 0)),
       "click coordinates (-1, 0) out of allowed bounds"},
      {"blank id", PolicyFixture::Req(" \t", ClickAt(10, 20)), "execpolicy fail-closed: missing approval_id"},
      {"unknown id", PolicyFixture::Req("execpol_nope", ClickAt(10, 20)), kUnknown},
      {"blanks around the id find it", PolicyFixture::Req("  " + a1.approval_id + "\n", ClickAt(10, 20), " Editor",
                                                    "com.example.app "),
       "click"},
      {"second consume", PolicyFixture::Req(a1.approval_id, ClickAt(10, 20)), kUnknown},
      {"other point", PolicyFixture::Req(a2.approval_id, ClickAt(11, 20)), kMismatch},
      {"retry after a mismatch", PolicyFixture::Req(a2.approval_id, ClickAt(10, 20)), kUnknown},
      {"modifier order", PolicyFixture::Req(a3.approval_id, KeyComboAction{"a", {"alt", "shift"}}), kMismatch},
      {"title case", PolicyFixture::Req(a4.approval_id, ClickAt(10, 20), "editor"), kMismatch},
      {"other kind", PolicyFixture::Req(a5.approval_id, ScrollAction{10, 20, 5}, ""), kMismatch},
  };
  for (const auto& s : steps) EXPECT_EQ(f.Consume(s.req), s.want) << s.name;
  EXPECT_EQ(f.registry.size(), 0u);
}

TEST(ExecPolicy, ExpiryMillisecond) {
  PolicyFixture f;
  // Two approvals with the same expiry, because the one spent in the last good millisecond cannot
  // be tried again a millisecond later.
  auto a = f.Issue(ClickAt(1, 2));
  auto b = f.Issue(ClickAt(1, 2));
  *f.now += kApprovalLifetimeMs;
  EXPECT_EQ(f.Consume(PolicyFixture::Req(a.approval_id, ClickAt(1, 2))), "click") << "its expiry millisecond is good";
  *f.now += 1;
  EXPECT_EQ(f.Consume(PolicyFixture::Req(b.approval_id, ClickAt(1, 2))), "execpolicy fail-closed: approval_id expired");
  EXPECT_EQ(f.Consume(PolicyFixture::Req(b.approval_id, ClickAt(1, 2))), kUnknown) << "an expired approval is gone";
}

TEST(ExecPolicy, ConcurrentConsumesSpendOnce) {
  // As the shell holds it: behind one poisonable lock, taken per call.
  Poisonable<ExecPolicyRegistry> registry;
  for (int round = 0; round < 20; ++round) {
    std::string id;
    {
      // The guard must be gone before the threads are joined: they take the same lock, and join
      // would wait for ever if this thread still held it.
      auto g = registry.lock();
      ASSERT_TRUE(g);
      auto a = (*g)->issue(ClickAt(5, 5), "Editor", "com.example.app", "s");
      ASSERT_TRUE(a);
      id = a->approval_id;
    }
    // An answer other than success or kUnknown counts in neither, which leaves the totals below
    // short.
    std::atomic<int> spent{0}, refused{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // The threads spin on go so that their consumes start close together; otherwise the first
    // could finish before the last is created.
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        auto g = registry.lock();
        auto r = (*g)->consume(PolicyFixture::Req(id, ClickAt(5, 5)));
        if (r) {
          ++spent;
        } else if (r.error().message() == kUnknown) {
          ++refused;
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(spent.load(), 1);
    EXPECT_EQ(refused.load(), 7);
  }
}

}  // namespace
}  // namespace orv::desktop
