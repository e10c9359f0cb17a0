// The computer-use readers (an action, the two requests, the accessibility
// probe's output): no crash; an action that reads writes back to JSON that
// reads as the same action; its canonical binding JSON is valid and the
// digest counts its bytes; a probe output that reads gives nodes that write
// as JSON and a window frame whose point test never overflows.
#include "desktop/core/computer_action.h"
#include "desktop/core/exec_policy.h"
#include "fuzz/fuzz.h"
#include "internal/base/json.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  if (auto a = desktop::ReadComputerAction(in)) {
    auto again = desktop::ReadComputerAction(desktop::ToJson(*a));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *a);
    (void)desktop::validate_computer_action(*a);
    const std::string canonical = desktop::CanonicalActionJson(*a, " title ", "bundle");
    FUZZ_CHECK(base::ValidJson(canonical));
    auto digest = desktop::canonical_action_digest(*a, " title ", "bundle");
    FUZZ_CHECK(digest.has_value());
    FUZZ_CHECK(digest->starts_with("v2:" + std::to_string(canonical.size()) + ":"));
  }
  (void)desktop::ReadRegisterApprovalRequest(in);
  (void)desktop::ReadExecuteActionRequest(in);
  if (auto p = desktop::ReadAccessibilityProbe(in)) {
    for (const auto& n : p->nodes) FUZZ_CHECK(base::ValidJson(desktop::ToJson(n)));
    if (p->window_frame) {
      (void)p->window_frame->Contains(INT32_MAX, INT32_MIN);
      (void)p->window_frame->Contains(0, 0);
    }
  }
  return 0;
}
