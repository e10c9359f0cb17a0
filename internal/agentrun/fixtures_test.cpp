// Replays the recorded agent output streams of tests/fixtures/agents through
// the parser and compares every line's result with the reviewed expectation
// beside it (<name>.expected.jsonl; <name>.stderr.expected.jsonl for standard
// error). Set ORV_UPDATE_FIXTURES=1 to rewrite the expectations after a
// deliberate change, then review the diff.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/agentrun/parse.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace orv::agentrun {
namespace {

namespace fs = std::filesystem;

fs::path FixtureRoot() {
  if (const char* src = std::getenv("ORV_SOURCE_DIR"); src && *src) {
    return fs::path(src) / "tests/fixtures/agents";
  }
  return fs::path(__FILE__).parent_path().parent_path().parent_path() / "tests/fixtures/agents";
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lines as the engine reads them: split at "\n", a trailing "\r" dropped.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    pos = end + 1;
  }
  return out;
}

std::string Expect(std::size_t n, const ParseResult& r) {
  base::JsonWriter w;
  w.BeginObject().Field("line", static_cast<int64_t>(n)).Field("ok", r.ok);
  if (r.ok) {
    w.Field("kind", r.kind);
    w.Key("payload").Value(boost::json::value(r.payload));
    w.Field("cost_cents", r.costCents);
    w.Field("cost_cumulative", r.costCumulative);
    w.Field("rate_limited", r.rateLimited);
    w.Field("retry_after", static_cast<int64_t>(r.retryAfter.count()));
    w.Key("approval");
    if (r.approval) {
      w.BeginObject()
          .Field("kind", r.approval->Kind)
          .Field("title", r.approval->Title)
          .Field("summary", r.approval->Summary)
          .Field("risk_level", r.approval->RiskLevel)
          .Field("wait", r.approval->Wait)
          .EndObject();
    } else {
      w.Null();
    }
    // What the run's error would be, should the attempt fail.
    if (!r.causeText.empty()) w.Field("cause", r.causeText);
  }
  w.EndObject();
  return w.str();
}

std::string StderrExpect(std::size_t n, std::string_view line) {
  const auto [limited, after] = detectRateLimitText(line);
  base::JsonWriter w;
  w.BeginObject()
      .Field("line", static_cast<int64_t>(n))
      .Field("rate_limited", limited)
      .Field("retry_after", static_cast<int64_t>(after.count()))
      .Field("noise", isStderrNoise(line))
      .EndObject();
  return w.str();
}

void Compare(const fs::path& expected_path, const std::string& got) {
  if (const char* u = std::getenv("ORV_UPDATE_FIXTURES"); u && std::string(u) == "1") {
    std::ofstream(expected_path, std::ios::binary) << got;
    return;
  }
  ASSERT_TRUE(fs::exists(expected_path)) << expected_path;
  const auto want = Lines(ReadFile(expected_path));
  const auto have = Lines(got);
  ASSERT_EQ(have.size(), want.size()) << expected_path;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(have[i], want[i]) << expected_path << " line " << i + 1;
  }
}

TEST(Fixtures, EveryRecordedStreamParsesAsExpected) {
  const fs::path root = FixtureRoot();
  ASSERT_TRUE(fs::is_directory(root)) << root;
  int streams = 0;
  for (const auto& tool : fs::directory_iterator(root)) {
    if (!tool.is_directory()) continue;
    for (const auto& f : fs::directory_iterator(tool.path())) {
      const std::string name = f.path().filename().string();
      const bool out = name.ends_with(".jsonl") && !name.ends_with(".expected.jsonl");
      const bool err = name.ends_with(".stderr");
      if (!out && !err) continue;
      SCOPED_TRACE(f.path().string());
      std::string got;
      std::size_t n = 0;
      for (const auto& line : Lines(ReadFile(f.path()))) {
        ++n;
        if (out) {
          got += Expect(n, parseStdoutLine(line));
          got += '\n';
        } else if (auto t = base::TrimSpace(line); !t.empty()) {
          got += StderrExpect(n, t);
          got += '\n';
        }
      }
      fs::path expected = f.path();
      expected.replace_extension(out ? ".expected.jsonl" : ".stderr.expected.jsonl");
      Compare(expected, got);
      ++streams;
    }
  }
  EXPECT_GE(streams, 20);
}

// The replay script that fake agent tools use prints every stream as
// recorded, waits for a reply after each waiting approval request, and stops
// on a rejection.
TEST(Fixtures, ReplayScriptPrintsStreamsAsRecorded) {
  const fs::path root = FixtureRoot();
  const std::string replay = (root / "replay").string();
  const std::string reply = R"({"decision":"approved","note":"","type":"hitl_response"})" "\n";
  int streams = 0;
  for (const auto& tool : fs::directory_iterator(root)) {
    if (!tool.is_directory()) continue;
    for (const auto& f : fs::directory_iterator(tool.path())) {
      const std::string name = f.path().filename().string();
      if (!name.ends_with(".jsonl") || name.ends_with(".expected.jsonl")) continue;
      SCOPED_TRACE(f.path().string());
      const std::string text = ReadFile(f.path());
      std::string replies;
      for (const auto& line : Lines(text)) {
        auto r = parseStdoutLine(line);
        if (r.approval && r.approval->Wait) replies += reply;
      }
      base::RunOptions ro;
      ro.process.argv = {replay, f.path().string()};
      ro.process.env = {"PATH=/usr/bin:/bin"};
      ro.process.pipe_stdin = true;
      ro.stdin_data = replies;
      ro.timeout = std::chrono::seconds(30);
      auto res = base::Run(std::move(ro));
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->exit_code, 0) << res->err;
      EXPECT_EQ(res->out, text);
      fs::path err = f.path();
      err.replace_extension(".stderr");
      EXPECT_EQ(res->err, fs::exists(err) ? ReadFile(err) : "");
      ++streams;
    }
  }
  EXPECT_GE(streams, 20);

  // A rejection ends the replay right after the request, with status 3.
  base::RunOptions ro;
  ro.process.argv = {replay, (root / "acp/approval.jsonl").string()};
  ro.process.env = {"PATH=/usr/bin:/bin"};
  ro.process.pipe_stdin = true;
  ro.stdin_data = R"({"decision":"Reject","note":"no","type":"hitl_response"})" "\n";
  ro.timeout = std::chrono::seconds(30);
  auto res = base::Run(std::move(ro));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->exit_code, 3);
  const auto lines = Lines(res->out);
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_TRUE(parseStdoutLine(lines[1]).approval.has_value());
}

}  // namespace
}  // namespace orv::agentrun
