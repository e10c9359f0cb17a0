// Takeover detection: whether a sensitive screen (keychain or system
// authentication, CAPTCHA, two-factor prompt, payment, sign-in) is the
// target, judged from the window's identity, the page address and the
// accessibility texts by fixed term lists; and the two checks made on a live
// accessibility snapshot just before input is sent (a window that cannot be
// identified counts as sensitive; the live window must be the approved one).
//
// Threads: pure functions; any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "desktop/core/computer_action.h"
#include "internal/base/error.h"

namespace orv::desktop {

// The first term found, category by category (keychain, captcha,
// two_factor, payment, login), in a haystack of the title, the bundle
// identifier, the application name and URL when given, and each node's role
// and name: every piece ASCII-folded and followed by one space (so a term
// may span two pieces). Plain terms match anywhere; word terms only between
// boundaries.
std::optional<TakeoverTrigger> detect_takeover_trigger_full(std::string_view window_title, std::string_view bundle_id,
                                                            std::optional<std::string_view> app_name,
                                                            std::optional<std::string_view> url,
                                                            std::span<const AccessibilityNode> nodes);

// Whether word occurs in haystack with neither neighbour byte an ASCII letter
// or digit. An empty word is never found.
bool contains_word_boundary(std::string_view haystack, std::string_view word);

// The snapshot's own trigger, else the unidentified-window trigger when both
// the bundle identifier and the application name are blank, else the term
// test over its texts and nodes.
std::optional<TakeoverTrigger> evaluate_live_ax_safety(const AccessibilitySnapshot& snapshot);

// The live frontmost window is the one the request names: the same trimmed,
// non-empty bundle identifier and, when the request gives a title, the same
// trimmed title (letter case counts). The error is the drift text.
[[nodiscard]] base::Result<void> verify_live_ax_target_binding(const ExecuteActionRequest& request,
                                                               const AccessibilitySnapshot& snapshot);

// The last check before input: a finished "takeover_required" result when
// the live window is sensitive or unidentified, the drift error when it is
// not the approved one, nullopt to proceed.
[[nodiscard]] base::Result<std::optional<ExecuteActionResult>> verify_live_ax_before_dispatch(
    const ExecuteActionRequest& request, const AccessibilitySnapshot& snapshot);

}  // namespace orv::desktop
