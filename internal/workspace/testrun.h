// Running a project's test command: a default runner chosen from the folder's
// files, a time limit, an output cap, a failure excerpt, its own process
// group. A failing or timed-out test is a result, not an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orv::workspace {

inline constexpr std::int64_t kDefaultTestTimeoutSeconds = 60;
inline constexpr std::int64_t kMaxTestTimeoutSeconds = 300;
inline constexpr std::int64_t kDefaultTestOutputBytes = 65536;
inline constexpr std::int64_t kMaxTestOutputBytes = 262144;
inline constexpr std::size_t kFailedExcerptLimit = 8192;

struct TestResult {
  std::vector<std::string> argv;
  std::string workdir;
  bool passed = false;
  std::int64_t exit_code = -1;  // -1 when a signal ended the process
  bool timed_out = false;       // only the run's own time limit
  bool truncated = false;
  std::int64_t duration_ms = 0;
  std::string output;          // first max bytes, cut on a character boundary
  std::string failed_excerpt;  // omitted when empty
};
void WriteJson(base::JsonWriter& w, const TestResult& r);

// Runs argv (or the folder's default test command) in folder inside root.
// timeout_seconds <= 0 means 60, at most 300; max_output_bytes <= 0 means
// 65,536, at most 262,144. Errors: the folder's confinement error,
// kInvalidArgument for a missing or malformed command, a start failure.
[[nodiscard]] base::Result<TestResult> RunTests(const base::Context& ctx, std::string_view root, std::string_view folder,
                                  const std::vector<std::string>& argv, std::int64_t timeout_seconds,
                                  std::int64_t max_output_bytes);

// go.mod: go test ./...; package.json: npm test; pyproject.toml or
// pytest.ini: pytest; else empty.
std::vector<std::string> DetectDefaultTestArgv(std::string_view folder);

// The failing lines of a test output, each with the three lines after it; the
// trimmed output when none is recognised. At most limit bytes, cut on a
// character boundary, then trimmed.
std::string ExtractFailedExcerpt(std::string_view output, std::size_t limit);

}  // namespace orv::workspace
