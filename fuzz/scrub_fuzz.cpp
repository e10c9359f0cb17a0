// The redactor, the slot-secret scrubber and the joiner of streamed chunks.
// Input: the slot secret, a line feed, then the text. A planted secret never
// survives scrubbing, neither in free text nor in any string of a JSON value;
// a private key planted in the text, in any of the shapes agents print it,
// leaves no piece of its body, whole or streamed in chunks cut where the
// input says; a text without a BEGIN marker passes the joiner unchanged.
#include <boost/json/value.hpp>

#include "fuzz/fuzz.h"
#include "internal/agentrun/scrub.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/redact/pem.h"
#include "internal/redact/redact.h"

using namespace orv;

namespace {

// text with every placeholder ("[orv:" up to the next "]") cut out and a
// separator left in its place: what remains is text kept in clear.
std::string Clear(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = text.find("[orv:", at);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find(']', open);
    if (close == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    out.push_back('\n');
    at = close + 1;
  }
  out.append(text.substr(at));
  return out;
}

bool Leaks(std::string_view text, std::string_view secret) {
  return Clear(text).find(secret) != std::string::npos;
}

// Whether a string anywhere in v (keys are kept as they are) leaks secret.
bool Holds(const boost::json::value& v, std::string_view secret) {
  if (const auto* s = v.if_string()) return Leaks(*s, secret);
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) {
      if (Holds(e, secret)) return true;
    }
  }
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o) {
      if (Holds(m.value(), secret)) return true;
    }
  }
  return false;
}

// The lines of the planted key's body.
constexpr std::string_view kBody[] = {
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj",
    "MIBwLfRhk1ZJh5vo0p9fN3DBq6tmjVKkXgS8P2dTF0y6Qj0W2LrZ8xPc4nAe1u",
    "Yb3xQ9t0wG5Kp==",
};

// A piece of the key's body in text; pieces the text around the planted key
// already held anywhere (the fuzzer copies the body's bytes into its inputs)
// do not count, not even inside a look-alike placeholder of that text: the
// planted key may split it, and what was its tail then reads as clear.
bool BodyLeaks(std::string_view text, std::string_view around = {}) {
  const std::string clear = Clear(text);
  for (auto line : kBody) {
    for (std::size_t i = 0; i + 12 <= line.size(); i += 4) {
      const std::string_view piece = line.substr(i, 12);
      if (around.find(piece) != std::string_view::npos) continue;
      if (clear.find(piece) != std::string::npos) return true;
    }
  }
  return false;
}

// text fed to a joiner in chunks whose lengths the bytes of cuts give,
// each part redacted as the scrubber does when redact is set.
std::string Joined(std::string_view text, std::string_view cuts, std::size_t max_hold,
                   bool redact = true) {
  redact::Map m;
  redact::ChunkJoiner j(max_hold);
  std::string out;
  std::size_t k = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t len =
        cuts.empty() ? text.size() : 1 + static_cast<uint8_t>(cuts[k++ % cuts.size()]) % 97;
    const std::string part = j.Push(m, text.substr(at, len));
    out += redact ? m.Apply(part) : part;
    at += len;
  }
  const std::string rest = j.Flush(m);
  out += redact ? m.Apply(rest) : rest;
  FUZZ_CHECK(!j.Holding());
  return out;
}

void PlantedKeys(std::string_view cuts, std::string_view text) {
  if (text.find("-----BEGIN ") == std::string_view::npos) {
    FUZZ_CHECK(Joined(text, cuts, 256, false) == text);
  }
  // Line breaks, a JSON string's escapes (once and twice), blanks.
  constexpr std::string_view kSeparators[] = {"\n", "\\n", "\\\\n", " ", "\r\n", "\\r\\n"};
  const std::size_t pick = cuts.empty() ? 0 : static_cast<uint8_t>(cuts[0]) % 6;
  const std::string_view sep = kSeparators[pick];
  std::string key = "-----BEGIN RSA PRIVATE KEY-----";
  for (auto line : kBody) {
    key += sep;
    key += line;
  }
  key += sep;
  key += "-----END RSA PRIVATE KEY-----";
  // The key between the two halves of the text.
  const std::size_t half = text.size() / 2;
  const std::string planted = std::string(text.substr(0, half)) + key + std::string(text.substr(half));
  FUZZ_CHECK(!BodyLeaks(redact::Apply(nullptr, planted), text));
  FUZZ_CHECK(!BodyLeaks(Joined(planted, cuts, redact::ChunkJoiner::kDefaultMaxHold), text));
  FUZZ_CHECK(!BodyLeaks(Joined(planted, cuts, 64), text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto [raw_secret, text] = fuzz::SplitLine(fuzz::AsText(data, size));

  redact::Map m;
  const std::string once = m.Apply(text);
  FUZZ_CHECK(m.Apply(text) == once);  // the same map gives the same placeholders
  std::string in_place(text);
  const bool changed = m.ApplyInPlace(in_place);
  FUZZ_CHECK(in_place == once);
  FUZZ_CHECK(changed == (once != text));

  const std::string sanitized = agentrun::sanitizeErrorText(text);
  FUZZ_CHECK(!sanitized.empty());

  // The invariant is checked for secrets without brackets, colons or line
  // feeds: otherwise a placeholder next to clear text could spell the secret
  // without any of it having leaked. Placeholders themselves are no leak.
  const std::string secret(base::TrimSpace(raw_secret));
  agentrun::SecretScrubber scrubber(raw_secret);
  const std::string scrubbed = scrubber.String(text);
  auto value = base::ParseJson(text, 64);
  std::optional<boost::json::value> scrubbed_value;
  if (value) scrubbed_value = scrubber.Value(*value);
  PlantedKeys(raw_secret, text);
  if (secret.empty() || secret.find_first_of("[]:\n") != std::string::npos) return 0;
  FUZZ_CHECK(!Leaks(scrubbed, secret));
  if (scrubbed_value) FUZZ_CHECK(!Holds(*scrubbed_value, secret));
  return 0;
}
