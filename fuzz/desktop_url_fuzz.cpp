// The shell's URL parser and the address rules built on it: no crash; a URL
// the parser accepts reads back as itself; a preview address or server base
// URL that a rule accepts is accepted again unchanged; the hub request reader
// and the lossy text decoder never fail on any bytes, and the decoder's
// output is valid UTF-8.
#include "desktop/core/security.h"
#include "desktop/core/server_probe.h"
#include "desktop/core/server_url.h"
#include "desktop/core/url.h"
#include "fuzz/fuzz.h"
#include "internal/base/text.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  if (auto u = desktop::ParseUrl(in); u && u->special) {
    auto again = desktop::ParseUrl(u->href);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->href == u->href);
  }
  if (auto p = desktop::validate_preview_url(in)) {
    auto again = desktop::validate_preview_url(*p);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *p);
  }
  // (Percent-encoding may take a base URL past the length the rule allows
  // for typed text; only those within it are read again.)
  if (auto ep = desktop::validate_server_url(in); ep && ep->base_url.size() <= 2048) {
    auto again = desktop::validate_server_url(ep->base_url);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->base_url == ep->base_url);
    FUZZ_CHECK(again->port == ep->port);
  }
  (void)desktop::read_hub_proxy_request(in);
  (void)desktop::validate_hub_api_path(in);
  FUZZ_CHECK(base::ValidUtf8(desktop::DecodeUtf8Lossy(in)));
  return 0;
}
