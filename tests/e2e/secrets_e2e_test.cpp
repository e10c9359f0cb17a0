// Planted secrets through the whole node: fake agent tools on the PATH of a
// real orv serve print private keys in the shapes agents print them, and a
// native session file holds them; no piece of a key may reach an event a
// subscriber receives, the session's log, a byte of the node home (node.db
// with its journal) or the node's own output, while the rest of the run's
// output and its rate-limit detection stay intact.
#include <sys/stat.h>

#include <boost/json.hpp>

#include "tests/e2e/e2e.h"

namespace orv::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Base64 lines of a made-up key: n lines of 64 characters, then a short one.
std::vector<std::string> KeyLines(int n, uint32_t seed) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::string> lines;
  for (int i = 0; i <= n; ++i) {
    std::string l;
    for (int j = 0; j < (i < n ? 64 : 22); ++j) {
      seed = seed * 1664525u + 1013904223u;
      l += kAlphabet[(seed >> 24) & 63];
    }
    if (i == n) l += "==";
    lines.push_back(l);
  }
  return lines;
}

std::string Join(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += sep;
    out += l;
  }
  return out;
}

// The first 12-byte window of a key line found in text; empty when none is.
std::string Leak(std::string_view text, const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    for (std::size_t i = 0; i + 12 <= l.size(); i += 4) {
      if (text.find(l.substr(i, 12)) != std::string_view::npos) return l.substr(i, 12);
    }
  }
  return {};
}

// One JSON line of a tool's stream.
std::string StreamLine(json::object o) { return json::serialize(o) + "\n"; }

// A gemini stream-json model chunk (the real CLI prints each as one line).
std::string GeminiChunk(std::string_view text) {
  return StreamLine({{"type", "message"},
               {"timestamp", "2025-10-14T09:12:04.101Z"},
               {"role", "assistant"},
               {"content", text},
               {"delta", true}});
}

std::string GeminiResult() {
  return StreamLine({{"type", "result"},
               {"timestamp", "2025-10-14T09:12:09.120Z"},
               {"status", "success"},
               {"stats", {{"total_tokens", 2134}}}});
}

// text cut into pieces at the given offsets.
std::vector<std::string> Cut(std::string_view text, std::vector<std::size_t> at) {
  std::vector<std::string> out;
  std::size_t from = 0;
  at.push_back(text.size());
  for (std::size_t to : at) {
    out.emplace_back(text.substr(from, to - from));
    from = to;
  }
  return out;
}

// One planted shape: what the fake tool prints and what must come through.
struct Plant {
  std::string name;
  std::string program, kind;  // the tool's program and the run's agent kind
  std::string out, err;       // its standard output and error
  int exit = 0;
  std::vector<std::string> key;   // the key lines planted
  std::vector<std::string> keep;  // texts that must reach the session's events
  std::string code;               // the error event's code; empty: the run completes
};

Plant NewPlant(std::string name, std::string program, std::string kind) {
  Plant p;
  p.name = std::move(name);
  p.program = std::move(program);
  p.kind = std::move(kind);
  return p;
}

class SecretsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "home";
    project_ = tmp_ / "shop";
    bin_ = tmp_ / "bin";
    user_ = tmp_ / "user";
    for (const auto& d : {project_, bin_, user_}) fs::create_directories(d);
    OrvProcess init({"init"}, OrvEnv(home_));
    ASSERT_TRUE(init.started());
    ASSERT_EQ(init.WaitExit(30s), std::optional<int>(0)) << init.Stderr();
    std::string cfg = Slurp(home_ + "/config.json");
    const std::string none = R"("workspaces": null)";
    const auto at = cfg.find(none);
    ASSERT_NE(at, std::string::npos) << cfg;
    cfg.replace(at, none.size(), R"("workspaces": [")" + project_ + "\"]");
    std::ofstream(home_ + "/config.json", std::ios::trunc) << cfg;

    token_ = base::Base64Std(std::string(32, '\x42'));
    base::Environment env = OrvEnv(home_, {});
    const char* path = std::getenv("PATH");
    base::SetVar(env, "PATH", bin_ + ":" + (path ? path : "/usr/bin:/bin"));
    base::SetVar(env, "HOME", user_);  // where native sessions are found
    base::SetVar(env, "LOCAL_TOKEN", token_);
    node_ = std::make_unique<OrvProcess>(std::vector<std::string>{"serve", "--desktop-sidecar"},
                                         std::move(env));
    ASSERT_TRUE(node_->started());
    const std::string hello = node_->ReadLine(30s);
    const std::string key = R"({"addr":")";
    ASSERT_EQ(hello.rfind(key, 0), 0u) << hello << node_->Stderr();
    addr_ = hello.substr(key.size(), hello.find('"', key.size()) - key.size());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (node_->Stderr().find("orv serve " + addr_ + "\n") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << node_->Stderr();
      std::this_thread::sleep_for(10ms);
    }
  }

  void TearDown() override {
    if (node_ && node_->started() && !stopped_) {
      node_->Signal(SIGTERM);
      EXPECT_TRUE(node_->WaitExit(30s).has_value()) << node_->Stderr();
    }
  }

  std::map<std::string, std::string> Auth() const {
    return {{"Authorization", "Bearer " + token_}, {"Origin", "http://localhost"}};
  }

  // One request over NDJSON; its parsed answer.
  json::value Call(const std::string& method, const std::string& params) {
    HttpReply r = Post(addr_, "/v1/ndjson", Auth(),
                       R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params +
                           "}\n");
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    return Parse(r.body);
  }
  json::value Result(const std::string& method, const std::string& params) {
    json::value v = Call(method, params);
    if (!v.is_object() || !v.as_object().contains("result")) {
      ADD_FAILURE() << method << " " << params << ": " << json::serialize(v);
      return nullptr;
    }
    return v.at("result");
  }

  void WriteTool(const Plant& p) {
    const std::string dir = tmp_ / p.name;
    fs::create_directories(dir);
    std::ofstream(dir + "/out", std::ios::binary) << p.out;
    std::ofstream(dir + "/err", std::ios::binary) << p.err;
    const std::string tool = bin_ + "/" + p.program;
    std::ofstream(tool, std::ios::trunc) << "#!/bin/sh\ncat " << Q(dir + "/out") << "\ncat "
                                         << Q(dir + "/err") << " >&2\nexit " << p.exit << "\n";
    ::chmod(tool.c_str(), 0755);
  }

  // Waits until the session's run has ended; its log of events.
  json::array RunToEnd(const std::string& sid) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      json::value s = Result("session.get", R"({"id":")" + sid + R"("})");
      if (s.is_object() && s.at("running") == json::value(false)) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "run did not end: " << json::serialize(s);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    json::value log = Result("session.events", R"({"session_id":")" + sid + R"(","limit":2000})");
    return log.is_array() ? log.as_array() : json::array{};
  }

  // Every byte the node keeps in its home: node.db with its journal files,
  // the vault, configuration and logs.
  std::string HomeBytes() {
    std::string all;
    for (const auto& f : fs::recursive_directory_iterator(home_)) {
      if (f.is_regular_file()) all += Slurp(f.path());
    }
    return all;
  }

  TempDir tmp_;
  std::string home_, project_, bin_, user_, token_, addr_;
  std::unique_ptr<OrvProcess> node_;
  bool stopped_ = false;
};

TEST_F(SecretsE2E, NoPlantedKeyLeavesInAnyShape) {
  // The streams below are made up, in the shapes the real tools print: a
  // claude stream-json tool_result, gemini's one line per model chunk, and
  // the plain text of tools without a JSON mode (aider).
  std::vector<Plant> plants;
  uint32_t seed = 1;
  auto key = [&seed] { return KeyLines(8, seed++ * 7919); };
  const std::string b = "-----BEGIN PRIVATE KEY-----", e = "-----END PRIVATE KEY-----";
  const std::string rb = "-----BEGIN RSA PRIVATE KEY-----", re = "-----END RSA PRIVATE KEY-----";
  const std::string ob = "-----BEGIN OPENSSH PRIVATE KEY-----", oe = "-----END OPENSSH PRIVATE KEY-----";
  auto account_file = [&](const std::vector<std::string>& k) {
    return "{\n  \"type\": \"service_account\",\n  \"project_id\": \"shop-prod\",\n"
           "  \"private_key\": \"" + b + "\\n" + Join(k, "\\n") + "\\n" + e + "\\n\",\n"
           "  \"token_uri\": \"https://oauth2.googleapis.com/token\"\n}\n";
  };
  {
    // The agent reads a service-account file: its text, JSON escapes and
    // all, is the tool_result's content.
    Plant p = NewPlant("escaped tool result", "claude", "claude");
    p.key = key();
    json::object result{{"tool_use_id", "toolu_01AbQ4wE7rT9yU2iO5pL8kJh"},
                        {"type", "tool_result"},
                        {"content", account_file(p.key)}};
    p.out = StreamLine({{"type", "user"},
                  {"message", {{"role", "user"}, {"content", json::array{result}}}},
                  {"session_id", "6f1c2a9e-3b7d-4c1e-9a55-0d2e8f7b1c44"}}) +
            StreamLine({{"type", "result"}, {"subtype", "success"}, {"is_error", false},
                  {"result", "The file holds a service account for shop-prod."}});
    p.keep = {"oauth2.googleapis.com/token", "service account for shop-prod"};
    plants.push_back(std::move(p));
  }
  {
    Plant p = NewPlant("escaped printed", "aider", "aider");
    p.key = key();
    p.out = "Reading sa.json:\n" + account_file(p.key) + "That file must not be committed.\n";
    p.keep = {"Reading sa.json:", "\"token_uri\"", "That file must not be committed."};
    plants.push_back(std::move(p));
  }
  {
    Plant p = NewPlant("one line", "aider", "aider");
    p.key = key();
    p.out = "deploy key: " + rb + " " + Join(p.key, " ") + " " + re + " (from vault)\nAll set.\n";
    p.keep = {"deploy key: ", " (from vault)", "All set."};
    plants.push_back(std::move(p));
  }
  {
    // BEGIN, body and END arrive in separate chunks, cut anywhere.
    Plant p = NewPlant("streamed deltas", "gemini", "gemini");
    p.key = key();
    const std::string text =
        "Here is the key you asked for:\n" + ob + "\n" + Join(p.key, "\n") + "\n" + oe + "\nDone.";
    for (const auto& c : Cut(text, {20, 40, 47, 80, 81, 200, 350, 500, 600, 614, 618, 630, 640}))
      p.out += GeminiChunk(c);
    p.out += GeminiResult();
    p.keep = {"Here is the key you ", "asked for:\n", "Done."};
    plants.push_back(std::move(p));
  }
  {
    Plant p = NewPlant("streamed escaped", "gemini", "gemini");
    p.key = key();
    const std::string text = "The file says:\n" + account_file(p.key);
    for (const auto& c : Cut(text, {70, 95, 96, 97, 300, 301, 600})) p.out += GeminiChunk(c);
    p.out += GeminiResult();
    p.keep = {"The file says:", "oauth2.googleapis.com/token"};
    plants.push_back(std::move(p));
  }
  {
    // The key on standard error, line by line and on one line, then a
    // failed exit: the error event's text holds none of it.
    Plant p = NewPlant("error text", "aider", "aider");
    p.key = key();
    p.out = "Applying edit to cart.go\n";
    p.err = "fatal: key " + rb + " " + Join(p.key, " ") + " " + re + " refused\nloading " + ob +
            "\n" + Join(p.key, "\n") + "\n" + oe + "\n";
    p.exit = 1;
    p.keep = {"Applying edit to cart.go", "fatal: key ", " refused", "loading "};
    p.code = "process_error";
    plants.push_back(std::move(p));
  }
  {
    // A mention of a marker, the answer, then a rate limit: the answer is
    // kept and the rate limit still ends the attempt.
    Plant p = NewPlant("mention then rate limit", "aider", "aider");
    p.out = "Private keys start with " + rb + "\nThe cart total is rounded now.\n";
    p.err = "litellm.RateLimitError: Error code: 429 - rate limit exceeded\n";
    p.exit = 1;
    p.keep = {"Private keys start with ", "The cart total is rounded now."};
    p.code = "rate_limit_exceeded";
    plants.push_back(std::move(p));
  }

  WsClient ws(addr_, Auth());
  ASSERT_TRUE(ws.ok()) << ws.error();
  ASSERT_NE(ws.Call(R"({"jsonrpc":"2.0","id":1,"method":"session.subscribe","params":{}})").find("subscription_id"),
            std::string::npos);
  std::vector<std::string> all_keys_text;
  std::size_t events = 0;
  std::string logs;
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.name);
    WriteTool(p);
    json::value d = Result("bot.dispatch", R"({"prompt":"Check the keys","agent_kind":")" + p.kind + "\"}");
    ASSERT_TRUE(d.is_object());
    const std::string sid = Str(d.at("session"), "id");
    json::array log = RunToEnd(sid);
    events += log.size();
    const std::string text = json::serialize(log);
    logs += text;
    EXPECT_EQ(Leak(text, p.key), "") << text;
    for (const auto& k : p.keep) {
      const std::string quoted = json::serialize(json::value(k));
      EXPECT_NE(text.find(quoted.substr(1, quoted.size() - 2)), std::string::npos) << k << "\n" << text;
    }
    ASSERT_FALSE(log.empty());
    const json::value& last = log.back();
    if (p.code.empty()) {
      EXPECT_EQ(Str(last, "kind"), "done") << text;
    } else {
      EXPECT_EQ(Str(last, "kind"), "error") << text;
      EXPECT_EQ(Str(last.at("payload"), "code"), p.code) << text;
    }
  }

  // A native claude session holding keys, imported.
  Plant native = NewPlant("native import", "", "");
  native.key = key();
  const std::vector<std::string> native_body2 = key();
  {
    const std::string dir = user_ + "/.claude/projects/-work-shop";
    fs::create_directories(dir);
    std::ofstream f(dir + "/4a1f0d5e.jsonl", std::ios::binary);
    f << StreamLine({{"type", "user"},
               {"message", {{"role", "user"},
                            {"content", "use this key: " + rb + " " + Join(native.key, " ") + " " + re}}},
               {"timestamp", "2025-10-14T09:12:01.482Z"},
               {"sessionId", "4a1f0d5e-2b3c-4d5e-8f60-718293a4b5c6"}})
      << StreamLine({{"type", "assistant"},
               {"message", {{"role", "assistant"},
                            {"content", json::array{{{"type", "text"},
                                                     {"text", "Stored it as " + account_file(native_body2)}}}}}},
               {"timestamp", "2025-10-14T09:12:04.101Z"}});
  }
  native.key.insert(native.key.end(), native_body2.begin(), native_body2.end());
  json::value listed = Result("session.discover_native", "{}");
  EXPECT_EQ(Leak(json::serialize(listed), native.key), "") << json::serialize(listed);
  json::value imported = Result("session.import_native",
                                R"({"source":"claude","rel_path":"-work-shop/4a1f0d5e.jsonl"})");
  ASSERT_TRUE(imported.is_object());
  EXPECT_EQ(imported.at("imported_messages"), json::value(2));
  {
    const std::string sid = Str(imported.at("session"), "id");
    json::array log = RunToEnd(sid);
    const std::string text = json::serialize(log);
    logs += text;
    EXPECT_EQ(Leak(text, native.key), "") << text;
    EXPECT_NE(text.find("use this key: "), std::string::npos) << text;
    EXPECT_NE(text.find("Stored it as "), std::string::npos) << text;
  }

  // The subscriber received every event of the runs, none with a key.
  std::string published;
  for (std::size_t n = 0; n < events; ++n) {
    std::string msg = ws.Read();
    ASSERT_EQ(msg.rfind("read error", 0), std::string::npos) << msg;
    published += msg;
  }

  // Stop the node so that everything is in its files, then read them all.
  node_->Signal(SIGTERM);
  ASSERT_TRUE(node_->WaitExit(30s).has_value());
  stopped_ = true;
  const std::string disk = HomeBytes();
  plants.push_back(native);
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(Leak(published, p.key), "");
    EXPECT_EQ(Leak(disk, p.key), "");
    EXPECT_EQ(Leak(node_->Stderr(), p.key), "");
  }
  EXPECT_NE(logs.find("[orv:pem:"), std::string::npos);
}

}  // namespace
}  // namespace orv::e2e
