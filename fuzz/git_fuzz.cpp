// The parsers of git's status, diff, conflict and worktree output: no crash,
// no hang, whatever a repository's file names and contents hold. The first
// byte picks the parser.
#include "fuzz/fuzz.h"
#include "internal/base/json.h"
#include "internal/workspace/git.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::AsText(data + 1, size - 1);
  const auto encode = [](const auto& record) {
    base::JsonWriter w;
    workspace::WriteJson(w, record);
    FUZZ_CHECK(w.Take().has_value());
  };
  switch (data[0] % 4) {
    case 0:
      encode(workspace::ParseStatus(text));
      break;
    case 1:
      for (const auto& d : workspace::ParseDiff(text)) encode(d);
      break;
    case 2:
      for (const auto& h : workspace::ParseConflictHunks(text)) encode(h);
      break;
    default:
      for (const auto& t : workspace::ParseWorktrees(text)) encode(t);
      break;
  }
  (void)workspace::ExtractFirstURL(text);
  return 0;
}
