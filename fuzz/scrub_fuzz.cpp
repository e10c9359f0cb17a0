// The redactor and the slot-secret scrubber. Input: the slot secret, a line
// feed, then the text. A planted secret never survives scrubbing, neither in
// free text nor in any string of a JSON value.
#include <boost/json/value.hpp>

#include "fuzz/fuzz.h"
#include "internal/agentrun/scrub.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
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
  if (secret.empty() || secret.find_first_of("[]:\n") != std::string::npos) return 0;
  FUZZ_CHECK(!Leaks(scrubbed, secret));
  if (scrubbed_value) FUZZ_CHECK(!Holds(*scrubbed_value, secret));
  return 0;
}
