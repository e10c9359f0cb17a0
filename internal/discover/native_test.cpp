#include "internal/discover/native.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/discover/testutil_test.h"
#include "internal/redact/redact.h"

namespace orv::discover {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteText;

void SetMTime(const std::string& p, int64_t sec) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(sec);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

std::string Json(const NativeSessionDetail& d) {
  base::JsonWriter w(base::JsonMode::kPlain);
  WriteJson(w, d);
  return w.str();
}

class Native : public ::testing::Test {
 protected:
  std::string Claude(const std::string& rel) const { return home_ / (".claude/projects/" + rel); }
  std::string Codex(const std::string& rel) const { return home_ / (".codex/sessions/" + rel); }
  NativeOptions Opts() const {
    NativeOptions o;
    o.HomeDir = home_.path();
    return o;
  }

  TempDir home_;
  TempDir outside_;
};

TEST_F(Native, ClaudeFileReadExactly) {
  const std::string rel = "-Users-me-proj/abc.jsonl";
  std::string text;
  text += R"({"type":"summary","summary":"x"})" "\n";
  text += "not json\n\n";
  text += R"({"type":"user","sessionId":"sess-1","timestamp":" 2025-06-01T10:00:00.000Z ","message":{"role":"user","content":"Fix the login bug\nfor ops@example.com please"}})" "\n";
  text += R"({"type":"assistant","sessionId":"other","timestamp":"2025-06-01T10:00:05.000Z","message":{"role":"assistant","content":[{"type":"text","text":"Looking at it."},{"type":"tool_use","name":"Read"},{"type":"text","text":""},{"type":"text","text":"Mailed ops@example.com"}]}})" "\n";
  // Tool results only: no message.
  text += R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"ok"}]}})" "\n";
  // Longer than a line may be: its first 64 KiB would read as an object, but
  // a cut line is skipped.
  text += R"({"type":"user","message":{"content":"cut"}})" + std::string(70000, ' ') + "\n";
  text += "{\"type\":\"user\",\"content\":\"plain content field\"}\r\n";
  text += R"(["array"])" "\n";
  text += R"({"type":"system","message":{"content":"sys"}})" "\n";
  text += R"({"type":"User","message":{"content":"wrong case"}})";  // last line, no line feed
  WriteText(Claude(rel), text);
  SetMTime(Claude(rel), 1700000000);

  auto d = ReadNativeSession(Opts(), "claude", rel);
  ASSERT_TRUE(d) << d.error().message();
  const std::string id = NativeSessionID("claude", rel);
  EXPECT_EQ(Json(*d),
            R"({"id":")" + id + R"(","source":"claude","native_id":"sess-1","rel_path":"-Users-me-proj/abc.jsonl",)"
            R"("title":"Fix the login bug","preview":"plain content field","message_count":3,"updated_at":1700000000000,)"
            R"("messages":[{"role":"user","kind":"text_delta","text":"Fix the login bug\nfor [orv:email:1] please","timestamp":"2025-06-01T10:00:00.000Z"},)"
            R"({"role":"assistant","kind":"text_delta","text":"Looking at it.\nMailed [orv:email:1]","timestamp":"2025-06-01T10:00:05.000Z"},)"
            R"({"role":"user","kind":"text_delta","text":"plain content field"}]})");
}

TEST_F(Native, CodexFileRead) {
  const std::string rel = "2025/06/01/rollout-1.jsonl";
  std::string text;
  text += R"({"timestamp":"t1","type":"session_meta","payload":{"id":"cdx-42","cwd":"/x"}})" "\n";
  text += R"({"timestamp":"t2","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"fix bug"}]}})" "\n";
  text += R"({"timestamp":"t3","type":"event_msg","payload":{"type":"agent_message","message":"done"}})" "\n";
  text += R"({"timestamp":"t4","type":"event_msg","payload":{"type":"user_message","message":"thanks"}})" "\n";
  text += R"({"type":"event_msg","payload":{"type":"token_count","info":{}}})" "\n";
  text += R"({"role":"assistant","content":"top-level"})" "\n";
  text += R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"},{"type":"reasoning"},{"text":"b"}]}})" "\n";
  text += R"({"payload":{"role":"developer","text":"x"},"role":"user","text":"from the line"})" "\n";
  WriteText(Codex(rel), text);

  auto d = ReadNativeSession(Opts(), "codex", rel);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Summary.NativeID, "cdx-42");
  EXPECT_EQ(d->Summary.Title, "fix bug");
  EXPECT_EQ(d->Summary.Preview, "from the line");
  struct Want {
    std::string role, text, ts;
  };
  const std::vector<Want> want = {{"user", "fix bug", "t2"},      {"assistant", "done", "t3"},
                                  {"user", "thanks", "t4"},       {"assistant", "top-level", ""},
                                  {"assistant", "a\nb", ""},      {"user", "from the line", ""}};
  ASSERT_EQ(d->Messages.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(d->Messages[i].Role, want[i].role) << i;
    EXPECT_EQ(d->Messages[i].Text, want[i].text) << i;
    EXPECT_EQ(d->Messages[i].Timestamp, want[i].ts) << i;
    EXPECT_EQ(d->Messages[i].Kind, "text_delta");
  }
}

TEST_F(Native, PathsThatLeaveTheRootOrAreNoSessionFiles) {
  WriteText(Claude("a/b.JSONL"), R"({"type":"user","message":{"content":"hi"}})" "\n");
  const std::vector<std::string> bad = {"../x.jsonl",
                                        "/etc/x.jsonl",
                                        Claude("a/b.JSONL"),  // absolute, even inside
                                        "a/../../x.jsonl",
                                        "x.json",
                                        "x.jsonl.bak",
                                        "",
                                        "  \t",
                                        std::string("a\0b.jsonl", 9),
                                        ".",
                                        "..",
                                        "a/.."};
  for (const auto& rel : bad) {
    auto d = ReadNativeSession(Opts(), "claude", rel);
    ASSERT_FALSE(d) << rel;
    EXPECT_TRUE(base::IsExactly(d.error(), kPathEscapes)) << rel << ": " << d.error().message();
  }
  auto c = ConfineRelJSONL("a//./b.JSONL");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, "a/b.JSONL");
  auto d = ReadNativeSession(Opts(), "claude", "a//b.JSONL");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Summary.RelPath, "a/b.JSONL");
  EXPECT_EQ(d->Summary.ID, NativeSessionID("claude", "a/b.JSONL"));
}

TEST_F(Native, LinksAreFollowedOnlyInsideTheRoot) {
  WriteText(Claude("real/inner.jsonl"), R"({"type":"user","message":{"content":"inside"}})" "\n");
  WriteText(outside_ / "secret.jsonl", R"({"type":"user","message":{"content":"outside"}})" "\n");
  fs::create_directories(outside_ / "dir");
  WriteText(outside_ / "dir/x.jsonl", R"({"type":"user","message":{"content":"outside"}})" "\n");
  fs::create_symlink("real/inner.jsonl", Claude("link.jsonl"));
  fs::create_symlink(outside_ / "secret.jsonl", Claude("out.jsonl"));
  fs::create_symlink("../../../" + fs::path(outside_.path()).filename().string() + "/secret.jsonl",
                     Claude("rel-out.jsonl"));
  fs::create_symlink(outside_ / "dir", Claude("d"));
  fs::create_symlink("missing.jsonl", Claude("dangling.jsonl"));
  fs::create_symlink("real", Claude("folder.jsonl"));

  auto in = ReadNativeSession(Opts(), "claude", "link.jsonl");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->Summary.RelPath, "link.jsonl");
  EXPECT_EQ(in->Summary.ID, NativeSessionID("claude", "link.jsonl"));
  EXPECT_EQ(in->Summary.NativeID, "link");
  EXPECT_EQ(in->Summary.Preview, "inside");

  for (const char* rel : {"out.jsonl", "rel-out.jsonl", "d/x.jsonl", "dangling.jsonl"}) {
    auto d = ReadNativeSession(Opts(), "claude", rel);
    ASSERT_FALSE(d) << rel;
    EXPECT_TRUE(base::IsExactly(d.error(), kPathEscapes)) << rel << ": " << d.error().message();
  }
  auto f = ReadNativeSession(Opts(), "claude", "folder.jsonl");
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::IsExactly(f.error(), kSpecialFileRejected)) << f.error().message();
}

TEST_F(Native, SpecialMissingAndOversizedFiles) {
  fs::create_directories(Claude("p"));
  ASSERT_EQ(::mkfifo(Claude("p/pipe.jsonl").c_str(), 0600), 0);
  fs::create_directories(Claude("p/dir.jsonl"));
  WriteText(Claude("p/big.jsonl"), std::string(3 * 1024 * 1024, '\n'));
  WriteText(Claude("p/small.jsonl"), std::string(100, '\n'));

  struct Case {
    std::string rel;
    const base::Sentinel* want;
  };
  const std::vector<Case> cases = {{"p/pipe.jsonl", &kSpecialFileRejected},
                                   {"p/dir.jsonl", &kSpecialFileRejected},
                                   {"p/big.jsonl", &kSessionFileTooLarge}};
  for (const auto& c : cases) {
    auto d = ReadNativeSession(Opts(), "claude", c.rel);
    ASSERT_FALSE(d) << c.rel;
    EXPECT_TRUE(base::IsExactly(d.error(), *c.want)) << c.rel << ": " << d.error().message();
  }
  auto missing = ReadNativeSession(Opts(), "claude", "p/none.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(base::Is(missing.error(), kPathEscapes));
  EXPECT_NE(missing.error().message().find("p/none.jsonl"), std::string::npos);

  NativeOptions tight = Opts();
  tight.MaxFileBytes = 99;
  auto too = ReadNativeSession(tight, "claude", "p/small.jsonl");
  ASSERT_FALSE(too);
  EXPECT_TRUE(base::IsExactly(too.error(), kSessionFileTooLarge));
  tight.MaxFileBytes = 100;
  EXPECT_TRUE(ReadNativeSession(tight, "claude", "p/small.jsonl"));
}

TEST_F(Native, Sources) {
  WriteText(Claude("x.jsonl"), R"({"type":"user","message":{"content":"c"}})" "\n");
  WriteText(Codex("x.jsonl"), R"({"payload":{"type":"user_message","message":"x"}})" "\n");
  auto c = ReadNativeSession(Opts(), "  Claude \t", "x.jsonl");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Summary.Source, "claude");
  EXPECT_EQ(c->Summary.ID.substr(0, 7), "claude_");
  auto x = ReadNativeSession(Opts(), "CODEX", "x.jsonl");
  ASSERT_TRUE(x) << x.error().message();
  EXPECT_EQ(x->Summary.Preview, "x");

  auto u = ReadNativeSession(Opts(), " Cursor ", "x.jsonl");
  ASSERT_FALSE(u);
  EXPECT_TRUE(base::Is(u.error(), kUnsupportedNativeSource));
  EXPECT_EQ(u.error().message(), R"(discover: unsupported native session source: "cursor")");

  ScopedEnv no_home("HOME", std::nullopt);
  auto b = ReadNativeSession(NativeOptions{}, "claude", "x.jsonl");
  ASSERT_FALSE(b);
  EXPECT_TRUE(base::IsExactly(b.error(), kPathEscapes));

  TempDir empty;
  NativeOptions o;
  o.HomeDir = empty.path();
  auto r = ReadNativeSession(o, "codex", "x.jsonl");  // no ~/.codex/sessions
  ASSERT_FALSE(r);
  EXPECT_FALSE(base::Is(r.error(), kPathEscapes));
}

TEST_F(Native, IdsBoundsAndCuts) {
  EXPECT_EQ(NativeSessionID("claude", "a/b.jsonl"), "claude_e8385120f7a94a12");

  // No id field: the file name without its extension.
  WriteText(Claude("p/abc.def.jsonl"), R"({"type":"assistant","message":{"content":"x"}})" "\n");
  auto noid = ReadNativeSession(Opts(), "claude", "p/abc.def.jsonl");
  ASSERT_TRUE(noid);
  EXPECT_EQ(noid->Summary.NativeID, "abc.def");
  EXPECT_EQ(noid->Summary.Title, "abc.def");  // no user message

  // 600 messages: 500 read, the preview is the 500th.
  std::string many;
  for (int i = 1; i <= 600; ++i) {
    many += R"({"type":"user","message":{"content":"m)" + std::to_string(i) + R"("}})" "\n";
  }
  WriteText(Claude("p/many.jsonl"), many);
  auto m = ReadNativeSession(Opts(), "claude", "p/many.jsonl");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Summary.MessageCount, 500);
  EXPECT_EQ(m->Messages.size(), 500u);
  EXPECT_EQ(m->Summary.Preview, "m500");
  EXPECT_EQ(m->Summary.Title, "m1");

  // Cuts on character boundaries; the timestamp is redacted before its cut.
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "\xe2\x82\xac";  // 300 bytes
  // Cut first, the key would keep 13 readable bytes too short to be matched.
  const std::string ts = std::string(50, 't') + " sk-abcdefghijklmnopqrstuvwxyz012345";
  WriteText(Claude("p/cut.jsonl"),
            R"({"type":"user","timestamp":")" + ts + R"(","message":{"content":"a)" + euros +
                R"(\nsecond line"}})" "\n" +
                R"({"type":"assistant","message":{"content":")" + euros + euros + R"("}})" "\n");
  auto c = ReadNativeSession(Opts(), "claude", "p/cut.jsonl");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Summary.Title, "a" + euros.substr(0, 117));  // 118 bytes
  EXPECT_EQ(c->Summary.Preview, euros.substr(0, 240));
  // A placeholder the cut would split goes whole.
  EXPECT_EQ(c->Messages[0].Timestamp, std::string(50, 't') + " ");
  EXPECT_LE(c->Messages[0].Timestamp.size(), kMaxTimestampBytes);

  // The native id and its fallback title are redacted with the file's map.
  WriteText(Claude("p/secret.jsonl"),
            R"({"sessionId":"me@example.com","type":"assistant","message":{"content":"to me@example.com"}})" "\n");
  auto s = ReadNativeSession(Opts(), "claude", "p/secret.jsonl");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Summary.NativeID, "[orv:email:1]");
  EXPECT_EQ(s->Summary.Title, "[orv:email:1]");
  EXPECT_EQ(s->Summary.Preview, "to [orv:email:1]");
}

TEST_F(Native, InvalidUtf8InsideStringsReadsAsReplacement) {
  WriteText(Claude("u.jsonl"), "{\"type\":\"user\",\"message\":{\"content\":\"bad \xff byte\"}}\n"
                               "{\"type\":\"user\",\xff\"message\":{\"content\":\"outside\"}}\n");
  auto d = ReadNativeSession(Opts(), "claude", "u.jsonl");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Messages.size(), 1u);
  EXPECT_EQ(d->Messages[0].Text, "bad \xef\xbf\xbd byte");
}

TEST_F(Native, ListingNewestFirstAcrossBothSources) {
  const std::string user = R"({"type":"user","message":{"content":"q"}})" "\n";
  WriteText(Claude("p1/a.jsonl"), user);
  WriteText(Claude("p1/b.jsonl"), user);
  WriteText(Claude("p2/d/1/2/3/4/ok.jsonl"), user);     // six "/": listed
  WriteText(Claude("p2/d/1/2/3/4/5/too.jsonl"), user);  // seven: skipped
  WriteText(Claude("notes.txt"), user);
  WriteText(Claude("big.jsonl"), user + std::string(5000, ' '));
  WriteText(Claude("empty.jsonl"), "");
  WriteText(outside_ / "o.jsonl", user);
  fs::create_symlink(outside_ / "o.jsonl", Claude("link-out.jsonl"));
  fs::create_symlink("p1/a.jsonl", Claude("link-in.jsonl"));
  fs::create_symlink(outside_.path(), Claude("dir-out"));
  ASSERT_EQ(::mkfifo(Claude("fifo.jsonl").c_str(), 0600), 0);
  WriteText(Codex("2025/01/r1.jsonl"), R"({"payload":{"id":"c1","type":"user_message","message":"hi"}})" "\n");
  SetMTime(Claude("p1/a.jsonl"), 1000);
  SetMTime(Claude("p1/b.jsonl"), 3000);
  SetMTime(Claude("p2/d/1/2/3/4/ok.jsonl"), 500);
  SetMTime(Claude("empty.jsonl"), 100);
  SetMTime(Codex("2025/01/r1.jsonl"), 2000);

  NativeOptions o = Opts();
  o.MaxFileBytes = 4096;
  auto list = DiscoverNativeSessions(base::Context::Background(), o);
  std::vector<std::string> rels;
  for (const auto& s : list) rels.push_back(s.Source + ":" + s.RelPath);
  // a and link-in share a time: ordered by id.
  std::vector<std::string> tie = {"claude:p1/a.jsonl", "claude:link-in.jsonl"};
  if (NativeSessionID("claude", "link-in.jsonl") < NativeSessionID("claude", "p1/a.jsonl")) {
    std::swap(tie[0], tie[1]);
  }
  const std::vector<std::string> want = {"claude:p1/b.jsonl", "codex:2025/01/r1.jsonl", tie[0],
                                         tie[1], "claude:p2/d/1/2/3/4/ok.jsonl",
                                         "claude:empty.jsonl"};
  EXPECT_EQ(rels, want);
  ASSERT_EQ(list.size(), want.size());
  EXPECT_EQ(list[0].UpdatedAt, 3000000);
  EXPECT_EQ(list[1].NativeID, "c1");
  EXPECT_EQ(list.back().MessageCount, 0);
  EXPECT_EQ(list.back().Preview, "");

  // A short listing keeps the newest sessions of both tools.
  o.MaxFiles = 2;
  auto two = DiscoverNativeSessions(base::Context::Background(), o);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].RelPath, "p1/b.jsonl");
  EXPECT_EQ(two[1].Source, "codex");

  o.MaxWalkDepth = 1;
  o.MaxFiles = 0;
  auto shallow = DiscoverNativeSessions(base::Context::Background(), o);
  EXPECT_EQ(shallow.size(), 4u);  // p1/a, p1/b, link-in, empty (r1 is two deep)
}

TEST_F(Native, ListingOfNothing) {
  EXPECT_TRUE(DiscoverNativeSessions(base::Context::Background(), Opts()).empty());
  WriteText(Claude("a.jsonl"), "{}\n");
  base::Context done;
  done.Cancel();
  EXPECT_TRUE(DiscoverNativeSessions(done, Opts()).empty());
  EXPECT_EQ(DiscoverNativeSessions(base::Context::Background(), Opts()).size(), 1u);
  ScopedEnv no_home("HOME", "");
  EXPECT_TRUE(DiscoverNativeSessions(base::Context::Background(), NativeOptions{}).empty());
}

}  // namespace
}  // namespace orv::discover

namespace orv::discover {
namespace {

// Titles and previews are redacted a second time after their cut: the
// redactor must leave its own placeholders alone.
TEST(NativeRedaction, PlaceholdersSurviveASecondPass) {
  TempDir home;
  std::string secrets =
      "a@example.com eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U "
      "sk-abcdefghijklmnopqrstuvwxyz012345 ghp_AbCdEfGhIjKlMnOpQrStUv123456 AKIAIOSFODNN7EXAMPLE "
      "AIzaSyA-1234567890abcdefghijklmnopqrstu xoxb-123456789012-abcdefABCDEF creem_live_AbCdEf12 "
      "10.1.2.3 fe80::1 +44 20 7946 0958 555-123-4567";
  WriteText(home / ".claude/projects/s.jsonl",
            R"({"type":"user","message":{"content":")" + secrets + R"("}})" "\n");
  NativeOptions o;
  o.HomeDir = home.path();
  o.MaxLineBytes = 0;
  auto d = ReadNativeSession(o, "claude", "s.jsonl");
  ASSERT_TRUE(d);
  const std::string& text = d->Messages[0].Text;
  EXPECT_EQ(text.find("example.com"), std::string::npos) << text;
  EXPECT_EQ(d->Summary.Preview, text.substr(0, kMaxPreviewBytes));
  // The cut falls before a placeholder it would split.
  const std::string title = text.substr(0, text.rfind('[', kMaxTitleBytes));
  EXPECT_EQ(d->Summary.Title, title);
  redact::Map fresh;
  EXPECT_EQ(fresh.Apply(text), text);
}

}  // namespace
}  // namespace orv::discover
