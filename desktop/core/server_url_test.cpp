/*
 * Checks the server URL rules with a table of cases from a JSON file, with direct calls to the
 * host, path and header checks, and with name lookups answered by fake resolvers. Path, header and
 * lookup results are flattened to one string and compared whole, so a changed message fails as
 * well as a changed code. V4 and V6 build addresses with the code under test, so the lookup tests
 * also rest on parsing. The slow-lookup test fills a process-wide limit and then waits for it to
 * clear.
 */
#include "desktop/core/server_url.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <thread>

namespace orv::desktop {
namespace {

using std::chrono::milliseconds;

// A row with a code expects that refusal with its exact message; a row without one expects the
// normalised endpoint.
TEST(ValidateServerUrl, SharedTableOfCases) {
  std::ifstream in(std::string(ORV_DESKTOP_TESTDATA) + "/server_url_cases.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const auto table = boost::json::parse(ss.str()).as_object();
  const auto& cases = table.at("cases").as_array();
  // Guards against an emptied or cut-down table, with which the loop would pass while testing
  // little.
  ASSERT_GT(cases.size(), 100u);
  for (const auto& c : cases) {
    const auto& row = c.as_object();
    const std::string url(row.at("url").as_string());
    SCOPED_TRACE("url: " + url.substr(0, 120));
    auto got = validate_server_url(url);
    if (const auto* code = row.if_contains("code")) {
      // This has to be an ASSERT, since calling error() on a result that holds a value is
      // undefined.
      ASSERT_FALSE(got.has_value()) << got->base_url;
      EXPECT_EQ(got.error().code, code->as_string());
      EXPECT_EQ(got.error().message, row.at("error").as_string());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().code << ": " << got.error().message;
    EXPECT_EQ(got->base_url, row.at("base_url").as_string());
    EXPECT_EQ(got->host, row.at("host").as_string());
    EXPECT_EQ(got->port, row.at("port").as_int64());
    const auto* lit = row.if_contains("literal_ip");
    // Rows without literal_ip expect a name, so a host wrongly taken for an address fails here
    // too.
    EXPECT_EQ(got->literal_ip ? got->literal_ip->Text() : "", lit ? std::string(lit->as_string()) : "");
  }
}

TEST(ServerUrlRules, HostPredicates) {
  EXPECT_TRUE(is_ambiguous_numeric_ip_host("0x"));       // a browser reads it as 0.0.0.0
  EXPECT_TRUE(is_ambiguous_numeric_ip_host("1.2.0X1f"));
  // Five parts or an empty label isn't a numeric address form, so both are left to the hostname
  // rules.
  EXPECT_FALSE(is_ambiguous_numeric_ip_host("1.2.3.4.5"));
  EXPECT_FALSE(is_ambiguous_numeric_ip_host("1..2"));
  EXPECT_FALSE(is_ambiguous_numeric_ip_host("1.2.3.4"));
  EXPECT_FALSE(is_ambiguous_numeric_ip_host("1.a"));
  EXPECT_FALSE(parse_strict_ipv4("+1.2.3.4"));
  EXPECT_FALSE(parse_strict_ipv4("1.2.3.4 "));
  EXPECT_FALSE(parse_strict_ipv4("1.2.3.1000"));
  EXPECT_EQ(parse_strict_ipv4("0.0.0.0"), 0u);
  EXPECT_TRUE(is_valid_ascii_hostname(std::string(63, 'a') + "." + std::string(63, 'b')));
  EXPECT_FALSE(is_valid_ascii_hostname(std::string(250, 'a') + ".com"));  // 254 bytes
  EXPECT_FALSE(is_valid_ascii_hostname("Example.com"));
  // The dot before the suffix has to be there, and .local needs at least one character in front of
  // it.
  EXPECT_FALSE(is_allowed_http_hostname("xlocalhost"));
  EXPECT_TRUE(is_allowed_http_hostname("a.localhost"));
  EXPECT_FALSE(is_allowed_http_hostname("a.loca"));
  EXPECT_FALSE(is_allowed_http_hostname(".local"));
}

TEST(HubPathAndHeaders, Rules) {
  struct Case {
    std::string_view in, want;  // want: the returned text, or "code: message"
  };
  // The row ending in a tab shows that control characters are looked for before trimming; the
  // spaces around the second row are trimmed and do no harm.
  const Case paths[] = {
      {"/api/v1/", "/api/v1/"},
      {"  /api/v1/Items?limit=5&q=A  ", "/api/v1/Items?limit=5&q=A"},
      {"/api/v1/x\t", "control_chars: Hub API path contains control characters"},
      {" ", "invalid_path: Hub API path is empty or exceeds 512 bytes"},
      {"/api/v2/x", "invalid_path: Hub API path must begin with /api/v1/"},
      {"api/v1/x", "invalid_path: Hub API path must begin with /api/v1/"},
      {"/API/v1/x", "invalid_path: Hub API path must begin with /api/v1/"},
      {"/api/v1/../admin", "invalid_path: Hub API path contains forbidden traversal or smuggling characters"},
      {"/api/v1/a#b", "invalid_path: Hub API path contains forbidden traversal or smuggling characters"},
      {"/api/v1/a b", "invalid_path: Hub API path contains forbidden traversal or smuggling characters"},
      {"/api/v1/a\u00a0b", "invalid_path: Hub API path contains forbidden traversal or smuggling characters"},
      {"/api/v1/a@b", "invalid_path: Hub API path contains forbidden traversal or smuggling characters"},
      {"/api/v1/http://x", "invalid_path: Hub API path contains forbidden traversal or smuggling characters"},
      {"/api/v1/a\\b", "invalid_path: Hub API path contains forbidden traversal or smuggling characters"},
      {"/api/v1/%2E%2e/x", "invalid_path: Hub API path contains encoded traversal characters"},
      {"/api/v1/a%5Cb", "invalid_path: Hub API path contains encoded traversal characters"},
  };
  const auto show = [](const ServerResult<std::string>& r) {
    return r ? *r : r.error().code + ": " + r.error().message;
  };
  for (const Case& c : paths) EXPECT_EQ(show(validate_hub_api_path(c.in)), c.want) << c.in;
  // The prefix is 8 bytes, so 504 more make 512, the longest accepted path; the check after it
  // adds one byte.
  std::string long_path = "/api/v1/" + std::string(504, 'a');
  EXPECT_EQ(show(validate_hub_api_path(long_path)), long_path);
  EXPECT_EQ(show(validate_hub_api_path(long_path + "a")), "invalid_path: Hub API path is empty or exceeds 512 bytes");

  const Case headers[] = {
      {"  tok-123  ", "tok-123"},
      {"a\tb", "invalid_header: Header value contains control characters or non-ASCII bytes"},
      {"a\nb", "invalid_header: Header value contains control characters or non-ASCII bytes"},
      {"t\u00e9", "invalid_header: Header value contains control characters or non-ASCII bytes"},
      {"   ", "invalid_header: Header value is empty or exceeds 2048 bytes"},
      {"", "invalid_header: Header value is empty or exceeds 2048 bytes"},
  };
  for (const Case& c : headers) EXPECT_EQ(show(validate_header_value(c.in)), c.want) << c.in;
  EXPECT_TRUE(validate_header_value(std::string(2048, 'x')));
  EXPECT_FALSE(validate_header_value(std::string(2049, 'x')));
}

// Dereferences without a check, so s must be strict dotted decimal.
IpAddress V4(std::string_view s) { return IpAddress{.v4 = *parse_strict_ipv4(s)}; }
// Uses the URL check as the IPv6 parser, so the address has to be one that https accepts: for
// fe80::1 the result would be an error with no value to dereference.
IpAddress V6(std::string_view s) {
  auto ep = validate_server_url("https://[" + std::string(s) + "]");
  return *ep->literal_ip;
}

// Gives three outcomes one string form: a refusal, "literal" for an empty optional, or the
// addresses in order with the port. An expected holding an optional needs both levels tested.
std::string Show(const ServerResult<std::optional<PinnedAddress>>& r) {
  if (!r) return r.error().code + ": " + r.error().message;
  if (!*r) return "literal";
  std::string out;
  for (const IpAddress& a : (*r)->addresses) out += (out.empty() ? "" : ",") + a.PinText();
  return out + " port " + std::to_string((*r)->port);
}

// Answers come from a fake resolver: private and link-local answers are
// judged, never contacted, and no query leaves the machine.
TEST(ResolveEndpointAddress, EveryAnswerIsCheckedAndAllArePinned) {
  struct Case {
    std::string_view url;
    std::vector<IpAddress> answer;
    std::string_view want;
  };
  const Case cases[] = {
      {"https://hub.example.com:8443", {V4("203.0.113.7"), V6("2001:db8::7")}, "203.0.113.7,[2001:db8::7] port 8443"},
      {"https://hub.example.com", {V4("203.0.113.7"), V4("169.254.169.254")},
       "imds_ip_denied: blocked link-local, multicast, or cloud IMDS IP: 169.254.169.254"},
      {"https://hub.example.com", {V4("10.0.0.5")}, "10.0.0.5 port 443"},
      {"http://localhost", {V4("127.0.0.1"), V6("::1")}, "127.0.0.1,[::1] port 80"},
      {"http://printer.local", {V4("192.168.1.20"), V4("93.184.216.34")},
       "http_not_allowed: plain http:// is only allowed for loopback or RFC1918 private IPs, refused 93.184.216.34"},
      {"http://printer.local", {V4("169.254.3.4")},
       "imds_ip_denied: blocked link-local, multicast, or cloud IMDS IP: 169.254.3.4"},
      {"http://printer.local", {V6("::ffff:8.8.8.8")},
       "http_not_allowed: plain http:// is only allowed for loopback or RFC1918 private IPs, refused ::ffff:8.8.8.8"},
      {"https://hub.example.com", {}, "network_error: DNS returned no addresses"},
      {"https://10.0.0.9", {V4("8.8.8.8")}, "literal"},
  };
  for (const Case& c : cases) {
    auto ep = validate_server_url(c.url);
    ASSERT_TRUE(ep) << c.url;
    int calls = 0;
    ResolveOptions opts;
    opts.resolver = [&](const std::string& host, uint16_t port) -> std::expected<std::vector<IpAddress>, std::string> {
      ++calls;
      EXPECT_EQ(host, ep->host);
      EXPECT_EQ(port, ep->port);
      return c.answer;
    };
    EXPECT_EQ(Show(resolve_endpoint_address(*ep, opts)), c.want) << c.url;
    // A literal host must not reach the resolver; a name is looked up exactly once.
    EXPECT_EQ(calls, ep->literal_ip ? 0 : 1) << c.url;
  }
  // The resolver's own error text has to arrive in the message, behind the fixed prefix.
  auto ep = validate_server_url("https://nx.example.com");
  ResolveOptions failing;
  failing.resolver = [](const std::string&, uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
    return std::unexpected(std::string("Name or service not known"));
  };
  EXPECT_EQ(Show(resolve_endpoint_address(*ep, failing)), "network_error: DNS resolution failed: Name or service not known");
}

// A hanging resolver is abandoned at the bound; while the bound on lookups
// in flight is full, further lookups are refused at once instead of piling
// up threads.
TEST(ResolveEndpointAddress, SlowLookupsAreAbandonedAndBounded) {
  auto ep = validate_server_url("https://slow.example.com");
  ASSERT_TRUE(ep);
  // Shared with the abandoned lookups, which may outlive the test.
  auto started = std::make_shared<std::atomic<int>>(0);
  // One switch ends all the hanging resolvers; until it is set, each keeps its thread and its
  // slot.
  auto release = std::make_shared<std::atomic<bool>>(false);
  ResolveOptions opts;
  opts.timeout = milliseconds(150);
  opts.resolver = [started, release](const std::string&, uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
    ++*started;
    while (!*release) std::this_thread::sleep_for(milliseconds(5));
    return std::vector<IpAddress>{V4("203.0.113.1")};
  };
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Show(resolve_endpoint_address(*ep, opts)), "network_error: DNS resolution timed out");
  EXPECT_GE(elapsed_millis(t0), 150u);
  // The first lookup still holds a slot, so seven of these can start and wait out their 150 ms;
  // the other 13 are refused at once with the same message.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Show(resolve_endpoint_address(*ep, opts)), "network_error: DNS resolution timed out");
  }
  // At most 8 and not exactly 8, since a thread that has been created may not have reached the
  // counter yet.
  EXPECT_LE(started->load(), 8);  // the rest never got a thread
  *release = true;
  // The abandoned lookups end and free their places.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string got;
  // Longer than before, so that a lookup that gets a slot has ample time to answer.
  opts.timeout = milliseconds(2000);
  // The resolvers notice release only after a sleep of up to about 5 ms, so early tries may still
  // find the limit full. A result other than the timeout ends the loop and is compared below.
  while (std::chrono::steady_clock::now() < deadline) {
    got = Show(resolve_endpoint_address(*ep, opts));
    if (got != "network_error: DNS resolution timed out") break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(got, "203.0.113.1 port 443");
}

// The two clock readings are normally far less than a millisecond apart, so the raw count is 0 and
// the floor gives 1.
TEST(ElapsedMillis, NeverZero) { EXPECT_EQ(elapsed_millis(std::chrono::steady_clock::now()), 1u); }

}  // namespace
}  // namespace orv::desktop
