/*
 * Ties an approval to one action and one window by writing both as a single canonical JSON text
 * and hashing it. issue checks action and target, drops expired entries and stores the approval
 * under a random id. consume takes the entry out of the map first, then rebuilds the digest from
 * the request and compares it together with the fields. Both go through CanonicalActionJson, so a
 * change to its key order, escaping or trimming changes the digests and must reach both sides at
 * once.
 */
#include "desktop/core/exec_policy.h"

#include <limits>
#include <utility>

#include "desktop/core/bounded_command.h"
#include "desktop/core/takeover.h"
#include "internal/base/codec.h"
#include "internal/base/text.h"

namespace orv::desktop {
namespace {

// One text for every kind of mismatch: the caller is not told whether the tag, the action, the
// title, the bundle or the digest differed.
constexpr std::string_view kBindingMismatch =
    "execpolicy fail-closed: approval binding mismatch (action payload or target window differed from approved "
    "request)";

// A JSON string by the binding's own rule, which differs from the general
// writer's: DEL, U+2028/U+2029 and every other character above 0x1F are
// written raw.
void AppendCanonicalString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    // Without the cast, bytes from 0x80 on would be negative where char is signed and fall into
    // the control branch. As unsigned values they reach the default case, and UTF-8 text is copied
    // byte by byte.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(base::kLowerHexDigits[c >> 4]);
          out.push_back(base::kLowerHexDigits[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void AppendKey(std::string& out, std::string_view key) {
  AppendCanonicalString(out, key);
  out.push_back(':');
}

void AppendInt(std::string& out, std::string_view key, int32_t v) {
  AppendKey(out, key);
  out += std::to_string(v);
}

__extension__ typedef unsigned __int128 Uint128;  // a GNU type; __extension__ for -Wpedantic

// 128-bit FNV-1a: offset basis 0x6c62272e07bb014262b821756295c58d, prime
// 2^88 + 0x13B, arithmetic modulo 2^128.
Uint128 Fnv1a128(std::string_view bytes) {
  const Uint128 kPrime = (static_cast<Uint128>(1) << 88) + 0x13B;
  Uint128 h = (static_cast<Uint128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
  for (char c : bytes) {
    // The XOR comes before the multiplication, as the 1a variant requires; swapping the two gives
    // other hashes. Unsigned overflow supplies the modulo, and empty input returns the offset
    // basis.
    h ^= static_cast<unsigned char>(c);
    h *= kPrime;
  }
  return h;
}

std::string Hex128(Uint128 v) {
  std::string out(32, '0');
  // Fills from the right and keeps leading zeros, so the result has 32 digits for any value: 0x1f
  // becomes thirty zeros and "1f".
  for (int i = 31; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = base::kLowerHexDigits[static_cast<unsigned>(v & 0xF)];
    v >>= 4;
  }
  return out;
}

// The first `limit` characters of s, never splitting one.
std::string_view FirstChars(std::string_view s, std::size_t limit) {
  // i counts bytes and n counts characters. With a limit of 2, "aéb" moves i to 1 and then to 3,
  // and the result is the three bytes of "aé".
  std::size_t i = 0;
  for (std::size_t n = 0; n < limit && i < s.size(); ++n) {
    std::size_t len = 1;
    base::DecodeRune(s, i, &len);
    i += len;
  }
  return s.substr(0, i);
}

}  // namespace

std::string CanonicalActionJson(const ComputerActionKind& action, std::string_view window_title,
                                std::string_view bundle_id) {
  std::string out;
  out.reserve(128 + window_title.size() + bundle_id.size());
  out += "{";
  AppendKey(out, "action");
  out += "{";
  const std::string_view kind = ActionKindName(action);
  // Each branch writes its keys by hand in ascending order, so a new field must go in at its
  // sorted place. A new action type needs its own branch: unmatched, it would be written as an
  // empty object and its fields would not reach the digest.
  if (const auto* a = std::get_if<ClickAction>(&action)) {
    AppendKey(out, "button");
    AppendCanonicalString(out, a->button);
    out += ",";
    AppendKey(out, "kind");
    AppendCanonicalString(out, kind);
    out += ",";
    AppendInt(out, "x", a->x);
    out += ",";
    AppendInt(out, "y", a->y);
  } else if (const auto* t = std::get_if<TypeTextAction>(&action)) {
    AppendKey(out, "kind");
    AppendCanonicalString(out, kind);
    out += ",";
    AppendKey(out, "text");
    AppendCanonicalString(out, t->text);
  } else if (const auto* k = std::get_if<KeyComboAction>(&action)) {
    // "key" stands before "kind" because e sorts before i.
    AppendKey(out, "key");
    AppendCanonicalString(out, k->key);
    out += ",";
    AppendKey(out, "kind");
    AppendCanonicalString(out, kind);
    out += ",";
    AppendKey(out, "modifiers");
    out += "[";
    // The modifiers keep the order given: the same keys listed in another order give another text
    // and so another digest.
    for (std::size_t i = 0; i < k->modifiers.size(); ++i) {
      if (i > 0) out += ",";
      AppendCanonicalString(out, k->modifiers[i]);
    }
    out += "]";
  } else if (const auto* s = std::get_if<ScrollAction>(&action)) {
    AppendInt(out, "delta_y", s->delta_y);
    out += ",";
    AppendKey(out, "kind");
    AppendCanonicalString(out, kind);
    out += ",";
    AppendInt(out, "x", s->x);
    out += ",";
    AppendInt(out, "y", s->y);
  }
  out += "},";
  AppendKey(out, "bundle_id");
  // Trimmed here as well, because issue passes texts already trimmed while consume passes those of
  // the request as they came; both must give the same bytes.
  AppendCanonicalString(out, base::TrimSpace(bundle_id));
  out += ",";
  AppendKey(out, "window_title");
  AppendCanonicalString(out, base::TrimSpace(window_title));
  out += "}";
  return out;
}

base::Result<std::string> canonical_action_digest(const ComputerActionKind& action, std::string_view window_title,
                                                  std::string_view bundle_id) {
  // Writing by hand cannot fail; the error text of a failed writing,
  // "failed serializing canonical action binding: {}", has no cause here.
  const std::string json = CanonicalActionJson(action, window_title, bundle_id);
  return "v2:" + std::to_string(json.size()) + ":" + Hex128(Fnv1a128(json));
}

ExecPolicyRegistry::ExecPolicyRegistry() : ExecPolicyRegistry(now_unix_ms, SecureRandomBytes) {}

ExecPolicyRegistry::ExecPolicyRegistry(Clock clock, RandomSource random)
    : clock_(std::move(clock)), random_(std::move(random)) {}

base::Result<ExecPolicyApproval> ExecPolicyRegistry::issue(const ComputerActionKind& action,
                                                           std::string_view window_title, std::string_view bundle_id,
                                                           std::string_view target_summary) {
  ORV_TRY(tag, validate_computer_action(action));
  const std::string_view title = base::TrimSpace(window_title);
  const std::string_view bundle = base::TrimSpace(bundle_id);
  // Either text is enough to identify the target; only when both are blank after trimming is the
  // approval refused.
  if (title.empty() && bundle.empty()) {
    return base::FailText(
        "execpolicy fail-closed: cannot issue approval without probed window_title or bundle_id");
  }
  if (auto trigger = detect_takeover_trigger_full(title, bundle, std::nullopt, std::nullopt, {})) {
    return base::FailText("execpolicy fail-closed: sensitive target refused (human takeover required) — " +
                          trigger->reason);
  }
  // Read once, so the purge, the issue time and the expiry all rest on the same instant.
  const uint64_t now = clock_();
  // An approval is still good in its expiry millisecond, so it is purged
  // only after it.
  std::erase_if(approvals_, [now](const auto& entry) { return entry.second.expires_at_unix_ms < now; });
  // Counted after the purge, so only unexpired approvals take up room: with 64 of them open the
  // next issue fails until one is spent, revoked or expired.
  if (approvals_.size() >= kApprovalCapacity) {
    return base::FailText("execpolicy fail-closed: active approval capacity (" + std::to_string(kApprovalCapacity) +
                          ") exceeded");
  }
  ORV_TRY(digest, canonical_action_digest(action, title, bundle));
  auto random = random_(16);
  if (!random) return base::FailText("failed generating execpolicy approval id: " + random.error().message());
  // Sixteen bytes give the 32 hex digits of the id; a shorter result is refused rather than turned
  // into a shorter id.
  if (random->size() != 16) return base::FailText("failed generating execpolicy approval id: short read");

  ExecPolicyApproval a;
  a.approval_id = "execpol_" + base::Hex(*random);
  a.action_tag = std::string(tag);
  a.action_digest = std::move(digest);
  a.action = action;
  a.window_title = std::string(title);
  a.bundle_id = std::string(bundle);
  a.target_summary = std::string(FirstChars(base::TrimSpace(target_summary), kTargetSummaryLimit));
  a.issued_at_unix_ms = now;
  // Compared by subtraction because the sum itself could overflow. Near the top of the range now +
  // 120000 would wrap to a small number and the approval would be expired at birth, so the expiry
  // stays at the maximum instead.
  a.expires_at_unix_ms =
      now > std::numeric_limits<uint64_t>::max() - kApprovalLifetimeMs ? std::numeric_limits<uint64_t>::max()
                                                                        : now + kApprovalLifetimeMs;
  // Stored only after every step that can fail, so a refused issue adds nothing. The map keeps a
  // copy and the caller gets its own.
  approvals_.insert_or_assign(a.approval_id, a);
  return a;
}

base::Result<std::string_view> ExecPolicyRegistry::consume(const ExecuteActionRequest& request) {
  ORV_TRY(tag, validate_computer_action(request.action));
  const std::string_view id = base::TrimSpace(request.approval_id);
  if (id.empty()) return base::FailText("execpolicy fail-closed: missing approval_id");
  // extract removes the entry and hands it to node, so a second request with the same id finds
  // nothing. The reference taken below stays valid because node lives until the return.
  auto node = approvals_.extract(std::string(id));
  if (node.empty()) return base::FailText("execpolicy fail-closed: unknown or already-consumed approval_id");
  // From here on the approval is spent, whatever the checks below decide.
  const ExecPolicyApproval& approved = node.mapped();
  // Strictly greater, to match the purge in issue: an approval expiring at 120000 still passes at
  // 120000 and fails at 120001.
  if (clock_() > approved.expires_at_unix_ms) return base::FailText("execpolicy fail-closed: approval_id expired");
  ORV_TRY(digest, canonical_action_digest(request.action, request.window_title, request.bundle_id));
  // The stored title and bundle were trimmed at issue, so the request's are trimmed before the
  // comparison; outer white space alone does not break the binding.
  const bool bound = approved.action_tag == tag && approved.action == request.action &&
                     base::TrimSpace(request.window_title) == approved.window_title &&
                     base::TrimSpace(request.bundle_id) == approved.bundle_id && digest == approved.action_digest;
  if (!bound) return base::FailText(std::string(kBindingMismatch));
  return tag;
}

bool ExecPolicyRegistry::revoke(std::string_view approval_id) {
  const std::string_view id = base::TrimSpace(approval_id);
  // A blank id returns false without a look at the map. An id already spent or purged also gives
  // false, so revoking twice does no harm.
  return !id.empty() && approvals_.erase(std::string(id)) > 0;
}

}  // namespace orv::desktop
