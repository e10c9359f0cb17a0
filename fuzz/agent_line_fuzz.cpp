// The parser of agent tools' standard output lines and the rate-limit text
// detection: no crash, bounded retry-after, payloads that encode.
#include <boost/json/value.hpp>

#include "fuzz/fuzz.h"
#include "internal/agentrun/parse.h"
#include "internal/base/json.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  agentrun::ParseResult r = agentrun::parseStdoutLine(text);
  FUZZ_CHECK(r.retryAfter.count() >= 0 && r.retryAfter <= agentrun::kMaxRetryAfter);
  FUZZ_CHECK(r.costCents >= 0 && r.costCents <= static_cast<int64_t>(agentrun::kMaxCostCents));
  // A rate limit is reported, never emitted as an event.
  FUZZ_CHECK(!r.rateLimited || (r.ok && r.kind.empty()));
  if (r.ok && !r.rateLimited) {
    FUZZ_CHECK(!r.kind.empty());
    FUZZ_CHECK(base::EncodeJson(boost::json::value(r.payload)).has_value());
  }
  auto [limited, after] = agentrun::detectRateLimitText(text);
  FUZZ_CHECK(limited == agentrun::isRateLimitString(text));
  if (limited) {
    FUZZ_CHECK(after.count() > 0 && after <= agentrun::kMaxRetryAfter);
  } else {
    FUZZ_CHECK(after.count() == 0);
  }
  return 0;
}
