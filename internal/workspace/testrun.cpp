#include "internal/workspace/testrun.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>

#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/workspace/child.h"
#include "internal/workspace/confined.h"
#include "internal/workspace/git.h"

namespace orv::workspace {

namespace {

bool FileExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool IsFailureLine(std::string_view line) {
  if (line.find("--- FAIL:") != std::string_view::npos) return true;
  if (line.starts_with("FAIL")) return true;
  std::string lower = base::AsciiLower(line);
  for (std::string_view needle : {"assertionerror", "panic:", "error:", "failed"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

// s without a UTF-8 sequence cut short at its end.
std::string DropIncompleteTail(std::string_view s) {
  std::size_t back = 0;
  while (back < 3 && back < s.size() &&
         (static_cast<unsigned char>(s[s.size() - 1 - back]) & 0xC0) == 0x80) {
    ++back;
  }
  if (back < s.size()) {
    const unsigned char lead = static_cast<unsigned char>(s[s.size() - 1 - back]);
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (lead >= 0xC0 && need > back + 1) return std::string(s.substr(0, s.size() - 1 - back));
  }
  return std::string(s);
}

}  // namespace

void WriteJson(base::JsonWriter& w, const TestResult& r) {
  w.BeginObject();
  w.Key("argv");
  w.BeginArray();
  for (const auto& a : r.argv) w.String(a);
  w.EndArray();
  w.Field("workdir", r.workdir);
  w.Field("passed", r.passed);
  w.Field("exit_code", r.exit_code);
  w.Field("timed_out", r.timed_out);
  w.Field("truncated", r.truncated);
  w.Field("duration_ms", r.duration_ms);
  w.Field("output", r.output);
  if (!r.failed_excerpt.empty()) w.Field("failed_excerpt", r.failed_excerpt);
  w.EndObject();
}

std::vector<std::string> DetectDefaultTestArgv(std::string_view folder) {
  const std::string f(folder);
  if (FileExists(base::JoinPath(f, "go.mod"))) return {"go", "test", "./..."};
  if (FileExists(base::JoinPath(f, "package.json"))) return {"npm", "test"};
  if (FileExists(base::JoinPath(f, "pyproject.toml"))) return {"pytest"};
  if (FileExists(base::JoinPath(f, "pytest.ini"))) return {"pytest"};
  return {};
}

std::string ExtractFailedExcerpt(std::string_view output, std::size_t limit) {
  std::vector<std::string_view> lines;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = output.find('\n', i);
    if (j == std::string_view::npos) {
      lines.push_back(output.substr(i));
      break;
    }
    lines.push_back(output.substr(i, j - i));
    i = j + 1;
  }
  std::string collected;
  bool any = false;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (!IsFailureLine(lines[k])) continue;
    for (std::size_t m = k; m < lines.size() && m <= k + 3; ++m) {
      if (any) collected += '\n';
      collected += lines[m];
      any = true;
    }
    if (collected.size() > limit) break;  // nothing after this can be kept
  }
  std::string_view text = any ? std::string_view(collected) : base::TrimSpace(output);
  return std::string(base::TrimSpace(base::CutUtf8(text, limit)));
}

base::Result<TestResult> RunTests(const base::Context& ctx, std::string_view root, std::string_view folder,
                                  const std::vector<std::string>& argv_in, std::int64_t timeout_seconds,
                                  std::int64_t max_output_bytes) {
  auto dir = DirInside(root, folder);
  if (!dir) return base::Fail(dir.error());
  std::vector<std::string> argv = argv_in.empty() ? DetectDefaultTestArgv(*dir) : argv_in;
  if (argv.empty()) return base::Fail(kInvalidArgument, "test argv required");
  for (const auto& a : argv) {
    if (a.empty() || a.find('\0') != std::string::npos) return base::Fail(kInvalidArgument, "invalid test argv");
  }
  std::int64_t secs = timeout_seconds <= 0 ? kDefaultTestTimeoutSeconds
                                           : std::min(timeout_seconds, kMaxTestTimeoutSeconds);
  std::int64_t cap = max_output_bytes <= 0 ? kDefaultTestOutputBytes
                                           : std::min(max_output_bytes, kMaxTestOutputBytes);

  // A test suite's servers and daemons end with the run, whatever session
  // they moved to.
  auto out = RunCommand(ctx, argv, *dir, ChildEnvironment(), std::chrono::seconds(secs),
                        static_cast<std::size_t>(cap), /*track_descendants=*/true);
  if (!out) return base::Fail(out.error());

  TestResult r;
  r.argv = std::move(argv);
  r.workdir = *dir;
  r.timed_out = out->timed_out;
  r.truncated = out->out_truncated;
  r.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(out->duration).count();
  // A cut at the cap must not split a character.
  r.output = out->out_truncated ? DropIncompleteTail(out->out) : std::move(out->out);
  const bool exited = out->wait_status >= 0 && WIFEXITED(out->wait_status);
  if (exited && !out->cancelled && !out->timed_out) {
    r.exit_code = WEXITSTATUS(out->wait_status);
  } else {
    r.exit_code = -1;
  }
  r.passed = Succeeded(*out);
  if (!r.passed) r.failed_excerpt = ExtractFailedExcerpt(r.output, kFailedExcerptLimit);
  return r;
}

}  // namespace orv::workspace
