#include "internal/discover/methods.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/discover/testutil_test.h"
#include "internal/nodestore/nodestore.h"

namespace orv::discover {
namespace {

namespace json = boost::json;
using testing::TempDir;
using testing::WriteText;

json::value Parse(const std::string& s) {
  auto v = base::ParseJson(s);
  EXPECT_TRUE(v) << s;
  return v ? *v : json::value();
}

class Methods : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = nodestore::Store::Open(node_.path());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    std::filesystem::create_directories(work_ / "proj");
    env_.native.HomeDir = home_.path();
    env_.store = store_.get();
    env_.ensure_project = [this](const base::Context& ctx,
                                 std::string_view id) -> base::Result<std::string> {
      ++ensure_calls_;
      if (!id.empty()) {
        ORV_TRY(p, store_->GetProject(ctx, id));
        return p.ID;
      }
      ORV_TRY(p, store_->AddProject(ctx, "", work_ / "proj", ""));
      return p.ID;
    };
  }
  void TearDown() override { (void)store_->Close(); }

  base::Result<std::string> Call(std::string_view method, std::string_view params) {
    return HandleMethod(base::Context::Background(), env_, method, params);
  }
  std::size_t SessionCount() {
    auto l = store_->ListSessions(base::Context::Background(), "");
    EXPECT_TRUE(l);
    return l ? l->size() : 0;
  }

  TempDir node_;
  TempDir home_;
  TempDir work_;
  std::unique_ptr<nodestore::Store> store_;
  MethodEnv env_;
  int ensure_calls_ = 0;
};

TEST_F(Methods, ImportNativeStoresEveryMessage) {
  WriteText(home_ / ".claude/projects/p/s.jsonl",
            R"({"type":"user","sessionId":"sess-9","timestamp":"2025-01-01T00:00:00Z","message":{"content":"hello <b> & a@example.com"}})" "\n"
            R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi\u2028there"}]}})" "\n");
  auto r = Call("session.import_native",
                R"({"source":"claude","rel_path":"p/s.jsonl","project_id":null,"bot_id":"bot-1","other":[1]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->starts_with(R"({"imported_messages":2,"session":{)")) << *r;
  auto v = Parse(*r).as_object();
  const auto& s = v["session"].as_object();
  EXPECT_EQ(s.at("status").as_string(), "idle");
  EXPECT_EQ(s.at("agent_kind").as_string(), "claude");
  EXPECT_EQ(s.at("bot_id").as_string(), "bot-1");
  EXPECT_EQ(s.at("imported_from").as_string(), "claude:sess-9");
  EXPECT_EQ(s.at("title").as_string(), "hello <b> & [orv:email:1]");
  EXPECT_EQ(s.at("worktree_path").as_string(), work_ / "proj");  // the store's default
  auto proj = store_->GetProjectByPath(base::Context::Background(), work_ / "proj");
  ASSERT_TRUE(proj);
  EXPECT_EQ(s.at("project_id").as_string(), proj->ID);

  auto events = store_->ListEvents(base::Context::Background(),
                                   std::string(s.at("id").as_string()), 0, 0);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].Kind, "text_delta");
  EXPECT_EQ((*events)[0].PayloadJSON,
            R"({"imported":true,"role":"user","text":"hello \u003cb\u003e \u0026 [orv:email:1]","timestamp":"2025-01-01T00:00:00Z"})");
  EXPECT_EQ((*events)[1].PayloadJSON,
            R"({"imported":true,"role":"assistant","text":"hi\u2028there","timestamp":""})");
}

TEST_F(Methods, ASecretInASessionFileNameIsNeverListedAndImportStillFindsTheFile) {
  const std::string token = "sk-proj-" + std::string(24, 'Q');
  WriteText(home_ / (".claude/projects/" + token + "/s.jsonl"),
            R"({"type":"user","sessionId":"s1","message":{"content":"hello"}})" "\n");
  // A second file whose name differs only in its secret is listed alike.
  WriteText(home_ / ".claude/projects/other/" + (token + ".jsonl"),
            R"({"type":"user","message":{"content":"two"}})" "\n");
  auto list = Call("session.discover_native", "{}");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->find(token), std::string::npos) << *list;
  std::string listed;
  const boost::json::value parsed = Parse(*list);
  for (const auto& item : parsed.as_array()) {
    const std::string rel(item.at("rel_path").as_string());
    if (rel.ends_with("/s.jsonl")) listed = rel;
  }
  ASSERT_EQ(listed, "[orv:openai:1]/s.jsonl") << *list;

  auto r = Call("session.import_native", R"({"source":"claude","rel_path":")" + listed + R"("})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->find(token), std::string::npos) << *r;
  EXPECT_EQ(Parse(*r).at("imported_messages").as_int64(), 1);
  // A name as listed that stands for no file is refused as before.
  auto missing = Call("session.import_native", R"({"source":"claude","rel_path":"[orv:openai:1]/x.jsonl"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().find(token), std::string::npos) << missing.error().message();
}

TEST_F(Methods, ImportNativeOfAnEmptySession) {
  WriteText(home_ / ".codex/sessions/e.jsonl", "");
  auto r = Call("session.import_native", R"({"source":"codex","rel_path":"e.jsonl"})");
  ASSERT_TRUE(r) << r.error().message();
  auto v = Parse(*r).as_object();
  EXPECT_EQ(v["imported_messages"].as_int64(), 0);
  EXPECT_EQ(v["session"].at("imported_from").as_string(), "codex:e");
  EXPECT_EQ(v["session"].at("title").as_string(), "e");
  EXPECT_EQ(SessionCount(), 1u);
}

TEST_F(Methods, ImportNativeFailuresCreateNothing) {
  WriteText(home_ / ".claude/projects/ok.jsonl", R"({"type":"user","message":{"content":"x"}})" "\n");
  struct Case {
    std::string params;
    const base::Sentinel* want;
  };
  const std::vector<Case> cases = {
      {R"({"source":"cursor","rel_path":"ok.jsonl"})", &kUnsupportedNativeSource},
      {R"({"source":"claude","rel_path":"../ok.jsonl"})", &kPathEscapes},
      {R"({"source":"claude","rel_path":5})", &base::kJsonType},
      {R"([1])", &base::kJsonType},
      {R"({"source":"claude")", &base::kJsonSyntax},
      {R"({"source":"claude","rel_path":"ok.jsonl","project_id":"prj_missing"})",
       &nodestore::kNotFound},
  };
  for (const auto& c : cases) {
    auto r = Call("session.import_native", c.params);
    ASSERT_FALSE(r) << c.params;
    EXPECT_TRUE(base::Is(r.error(), *c.want)) << c.params << ": " << r.error().message();
  }
  EXPECT_EQ(SessionCount(), 0u);
  // The native session is read before the project is looked at.
  EXPECT_EQ(ensure_calls_, 1);

  MethodEnv bare;
  bare.native = env_.native;
  auto r = HandleMethod(base::Context::Background(), bare, "session.import_native",
                        R"({"source":"claude","rel_path":"ok.jsonl"})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::IsExactly(r.error(), kNoStore));
}

TEST_F(Methods, Listings) {
  auto empty = Call("session.discover_native", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "[]");

  WriteText(home_ / ".claude/projects/a.jsonl",
            R"({"type":"user","sessionId":"s1","message":{"content":"<q>"}})" "\n");
  auto one = Call("session.discover_native", "null");
  ASSERT_TRUE(one);
  auto list = Parse(*one).as_array();
  ASSERT_EQ(list.size(), 1u);
  const auto& o = list[0].as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "source", "native_id", "rel_path", "title",
                                            "preview", "message_count", "updated_at"}));
  EXPECT_NE(one->find(R"("title":"<q>")"), std::string::npos) << *one;  // plain mode

  env_.cli.HomeDir = home_.path();
  env_.cli.LookPath = [](const std::string& name) -> base::Result<std::string> {
    if (name == "codex") return std::string("/fake/codex");
    return base::Fail(base::kNotFoundOnPath);
  };
  env_.cli.RunVersion = [](const base::Context&, const std::string&,
                           const std::vector<std::string>&) -> base::Result<std::string> {
    return std::string("codex-cli 0.30.0\n");
  };
  auto clis = Call("cli.discover", "{}");
  ASSERT_TRUE(clis);
  auto arr = Parse(*clis).as_array();
  ASSERT_EQ(arr.size(), 8u);
  EXPECT_EQ(arr[1].at("version").as_string(), "codex-cli 0.30.0");
  EXPECT_FALSE(arr[0].as_object().contains("version"));
  EXPECT_TRUE(arr[0].at("config_dir_exists").as_bool());  // ~/.claude exists now

  auto unknown = Call("session.list", "");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::IsExactly(unknown.error(), kUnknownMethod));
  for (const char* m : {"cli.discover", "session.discover_native", "session.import_native"}) {
    EXPECT_TRUE(IsDiscoverMethod(m)) << m;
  }
  for (const char* m : {"CLI.discover", "session.import", "ports.discover", ""}) {
    EXPECT_FALSE(IsDiscoverMethod(m)) << m;
  }
}

}  // namespace
}  // namespace orv::discover
