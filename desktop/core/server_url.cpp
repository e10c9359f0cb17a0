/*
 * Turns a user-typed server URL into a normalised endpoint and decides which addresses a request
 * to it may reach. validate_server_url comes first: it checks the raw text, parses it, then judges
 * the host as an IP literal or a name. Its result goes to resolve_endpoint_address, which returns
 * at once for a literal and otherwise looks the name up on a detached thread and puts the answers
 * through validate_resolved_ip, the same rule literals have passed. Calls share only the g_lookups
 * counter. The hub path and header checks stand apart from this flow.
 */
#include "desktop/core/server_url.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "desktop/core/url.h"
#include "internal/base/text.h"

namespace orv::desktop {

namespace {

std::unexpected<ServerRefusal> Refuse(std::string code, std::string message) {
  return std::unexpected(ServerRefusal{std::move(code), std::move(message)});
}

constexpr std::string_view kHttpNotAllowedName =
    "Remote servers require https://; http:// is only allowed for loopback, RFC1918, or .local";

// Instance-metadata names of the major clouds. Exact: the short single-label
// names, the providers' fully qualified names, and one provider's metadata
// zone; the zone and two providers' internal names with their subdomains.
constexpr std::string_view kMetadataExact[] = {
    "metadata", "instance-data", "metadata.google.internal", "instance-data.ec2.internal", "metadata.tencentyun.com",
    "metadata.goog",
};
constexpr std::string_view kMetadataSuffix[] = {"metadata.goog", "metadata.google.internal",
                                                "instance-data.ec2.internal"};
// One provider's metadata service outside 169.254/16, and one provider's IPv6
// (unique-local) metadata address.
constexpr uint32_t kMetadataIPv4 = 0x646464C8;  // 100.100.100.200
constexpr std::array<uint8_t, 16> kMetadataIPv6 = {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};

// True for ::ffff:a.b.c.d: ten zero bytes, then two of 0xFF, with the IPv4 address in the last
// four.
bool IsMapped(const std::array<uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xFF && a[11] == 0xFF;
}

// Reads those last four bytes big-endian, in the same form as IpAddress::v4: 0x0A, 0, 0, 5 becomes
// 0x0A000005.
uint32_t Tail32(const std::array<uint8_t, 16>& a) {
  return static_cast<uint32_t>(a[12]) << 24 | static_cast<uint32_t>(a[13]) << 16 | static_cast<uint32_t>(a[14]) << 8 |
         a[15];
}

bool HasNonAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return true;
  }
  return false;
}

bool IsWhiteSpaceAnywhere(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const char32_t c = base::DecodeRune(s, i, &len);
    if (base::IsUnicodeSpace(c)) return true;
    i += len;
  }
  return false;
}

// Bound on lookups in flight, abandoned ones included.
constexpr int kMaxLookups = 8;
// A slot is taken by the caller and normally given back by the lookup thread once the resolver
// returns, so an abandoned lookup keeps its slot until then.
std::atomic<int> g_lookups{0};

}  // namespace

std::string IpAddress::Text() const { return v6 ? FormatIPv6Text(a6) : FormatIPv4(v4); }
std::string IpAddress::PinText() const { return v6 ? "[" + FormatIPv6Canonical(a6) + "]" : FormatIPv4(v4); }

std::optional<uint32_t> parse_strict_ipv4(std::string_view s) {
  uint32_t out = 0;
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    // Up to four digits are read, one more than is valid, so 1000 shows up as length 4 and is
    // refused while v can't overflow.
    uint32_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 4) v = v * 10 + static_cast<uint32_t>(s[i++] - '0');
    const std::size_t len = i - start;
    // A lone 0 is fine, but 010 is refused because some parsers read a leading zero as octal,
    // making it 8.
    if (len == 0 || len > 3 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out = out << 8 | v;
    ++parts;
    if (i == s.size()) break;
    if (s[i] != '.' || parts == 4) return std::nullopt;
    ++i;
  }
  if (parts != 4) return std::nullopt;
  return out;
}

// True when all labels are decimal or 0x numbers but the whole isn't strict dotted decimal, as in
// 127.1 or 0177.0.0.1. Some parsers turn such text into an address, so validate_server_url refuses
// it before calling ParseUrl.
bool is_ambiguous_numeric_ip_host(std::string_view h) {
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    const auto dot = h.find('.', start);
    labels.push_back(h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() > 4) return false;
  for (std::string_view l : labels) {
    if (l.size() >= 2 && l[0] == '0' && (l[1] == 'x' || l[1] == 'X')) {
      // "0x" alone counts as numeric too: a browser reads it as 0.
      if (l.substr(2).find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) return false;
    } else if (l.empty() || l.find_first_not_of("0123456789") != std::string_view::npos) {
      // The empty test is needed because find_first_not_of finds nothing in an empty label, which
      // would then count as digits.
      return false;
    }
  }
  if (labels.size() < 4) return true;
  return !parse_strict_ipv4(h).has_value();
}

// Expects lower-case input without a trailing dot: an upper-case letter fails, and so does the
// empty label after a final dot.
bool is_valid_ascii_hostname(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (std::size_t start = 0;;) {
    const auto dot = h.find('.', start);
    const std::string_view l = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
    for (char c : l) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_allowed_http_hostname(std::string_view h) {
  return h == "localhost" || (h.size() >= 10 && h.ends_with(".localhost")) || (h.size() > 6 && h.ends_with(".local"));
}

bool is_blocked_metadata_host(std::string_view h) {
  for (std::string_view m : kMetadataExact) {
    if (h == m) return true;
  }
  for (std::string_view m : kMetadataSuffix) {
    // The size test comes first so that the index can't wrap below zero. For x.metadata.goog it is
    // 15 - 13 - 1 = 1, the dot; xmetadata.goog has an x at index 0 and doesn't match.
    if (h.size() > m.size() && h.ends_with(m) && h[h.size() - m.size() - 1] == '.') return true;
  }
  return false;
}

// Judges one address, from a URL literal or a DNS answer. The blocked ranges come before the http
// rule, so a link-local address under http gets imds_ip_denied and not http_not_allowed.
ServerResult<> validate_resolved_ip(const IpAddress& ip, std::string_view scheme) {
  const bool as_v4 = !ip.v6 || IsMapped(ip.a6);
  const uint32_t v4 = ip.v6 ? Tail32(ip.a6) : ip.v4;
  const auto in = [v4](uint32_t net, int bits) { return (v4 >> (32 - bits)) == (net >> (32 - bits)); };
  const std::string shown = ip.Text();
  const std::string blocked_msg =
      std::string(ip.v6 ? "blocked link-local, multicast, or cloud IMDS IPv6: " : "blocked link-local, multicast, or cloud IMDS IP: ") +
      shown;
  if (as_v4) {
    if ((v4 >> 24) == 0 || in(0xA9FE0000, 16) || v4 == kMetadataIPv4 || (v4 >> 24) >= 224) {
      return Refuse("imds_ip_denied", blocked_msg);
    }
  } else {
    const auto& a = ip.a6;
    bool zero = true;
    for (uint8_t b : a) zero = zero && b == 0;
    // The mask keeps the top two bits of the second byte, so fe80 through febf match (0xBF & 0xC0
    // is 0x80) and fec0 doesn't. A first byte of 0xFF is multicast.
    if (zero || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) || a[0] == 0xFF || a == kMetadataIPv6) {
      return Refuse("imds_ip_denied", blocked_msg);
    }
  }
  if (scheme == "http") {
    bool allowed;
    if (as_v4) {
      allowed = in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16);
    } else {
      allowed = ip.a6[15] == 1;
      for (int i = 0; i < 15; ++i) allowed = allowed && ip.a6[i] == 0;
    }
    if (!allowed) {
      return Refuse("http_not_allowed", "plain http:// is only allowed for loopback or RFC1918 private IPs, refused " + shown);
    }
  }
  return {};
}

// The first failed check decides the code, so reordering the checks changes what callers see. The
// text checks come before ParseUrl so that they judge what the user typed.
ServerResult<ValidatedServerEndpoint> validate_server_url(std::string_view raw) {
  // Runs before trimming, so a trailing newline or tab is refused here and not silently dropped.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7F) return Refuse("control_chars", "Server URL contains disallowed control characters");
  }
  const std::string_view t = base::TrimSpace(raw);
  if (t.empty()) return Refuse("empty", "Server URL is required");
  if (t.size() > 2048) return Refuse("too_long", "Server URL exceeds maximum length");
  if (t.find('\\') != std::string_view::npos || IsWhiteSpaceAnywhere(t)) {
    return Refuse("invalid_chars", "Server URL must not contain backslashes or whitespace");
  }
  constexpr std::string_view kQueryMsg = "Server URL must not include query parameters or fragments";
  if (t.find_first_of("?#") != std::string_view::npos) return Refuse("query_or_fragment_forbidden", std::string(kQueryMsg));
  const auto sep = t.find("://");
  if (sep == std::string_view::npos) {
    // A colon without :// is taken for a scheme, so localhost:8080 gets invalid_scheme and plain
    // localhost gets invalid_url.
    if (t.find(':') != std::string_view::npos) {
      return Refuse("invalid_scheme", "Server URL must use https:// or local http://");
    }
    return Refuse("invalid_url", "Malformed server URL");
  }
  const std::string_view scheme_text = t.substr(0, sep);
  const std::string scheme = base::AsciiLower(scheme_text);
  if (scheme != "http" && scheme != "https") {
    return Refuse("invalid_scheme", "Server URL scheme '" + std::string(scheme_text) + "' is not allowed");
  }
  const std::string_view rest = t.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return Refuse("invalid_url", "Server URL is missing host");
  if (authority.find('@') != std::string_view::npos) {
    return Refuse("userinfo_forbidden", "Server URL must not embed credentials");
  }
  std::string_view host_part, port_text;
  if (authority.front() == '[') {
    // The brackets stay in host_part, which is how the numeric check below recognises an IPv6
    // host: [::1]:8080 splits into [::1] and 8080.
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Refuse("invalid_url", "Malformed IPv6 host in server URL");
    host_part = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Refuse("invalid_url", "Malformed port after IPv6 host");
      port_text = after.substr(1);
    }
  } else {
    const auto first = authority.find(':');
    if (first != std::string_view::npos && authority.find(':', first + 1) != std::string_view::npos) {
      return Refuse("invalid_url", "Invalid host or unbracketed IPv6 in server URL");
    }
    host_part = authority.substr(0, first);
    if (first != std::string_view::npos) port_text = authority.substr(first + 1);
  }
  if (HasNonAscii(host_part)) {
    // Picks the code and message only, as both outcomes refuse. U+FF10 to U+FF19 and U+FF0E are
    // the fullwidth digits and full stop, which host normalisation can fold to ASCII, giving an IP
    // address.
    bool numeric = true;
    for (std::size_t i = 0; i < host_part.size();) {
      std::size_t len = 1;
      const char32_t c = base::DecodeRune(host_part, i, &len);
      numeric = numeric && ((c >= '0' && c <= '9') || (c >= 0xFF10 && c <= 0xFF19) || c == '.' || c == 0xFF0E);
      i += len;
    }
    if (numeric) return Refuse("ambiguous_ip_denied", "Non-ASCII or fullwidth numeric IP hostnames are denied");
    return Refuse("invalid_url", "Non-ASCII characters are not allowed in server hostname");
  }
  if (host_part.find('%') != std::string_view::npos) {
    return Refuse("invalid_url", "IPv6 zone IDs are not allowed in server URL");
  }
  if (!port_text.empty()) {
    // The five-digit limit also keeps stoi in range, as the largest value it can see is 99999.
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string_view::npos) {
      return Refuse("invalid_port", "Invalid port number in server URL");
    }
    const int port = std::stoi(std::string(port_text));
    if (port == 0 || port > 65535) return Refuse("invalid_port", "Port must be between 1 and 65535");
  }
  // One trailing dot names the root; a run of them is no host at all, and
  // dropping the run would hand back a different host (`a.1..` is a name to
  // a URL parser, `a.1` an address it refuses).
  std::string h = base::AsciiLower(host_part);
  if (h.ends_with('.')) h.pop_back();
  if (h.empty() || h.front() == '.' || h.back() == '.' || h.find("..") != std::string::npos) {
    return Refuse("invalid_url", "Server URL must include a valid host");
  }
  if (h.front() != '[' && is_ambiguous_numeric_ip_host(h)) {
    return Refuse("ambiguous_ip_denied", "Non-standard decimal, octal, hex, or shorthand numeric IP hostnames are denied");
  }

  // Scheme, userinfo, query and host are checked again on the parsed result, so where ParseUrl
  // reads the text differently from the splitting above, its reading has to pass as well.
  auto parsed = ParseUrl(t);
  if (!parsed) return Refuse("invalid_url", "Malformed server URL");
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return Refuse("invalid_scheme", "Server URL must use https:// or local http://");
  }
  if (!parsed->username.empty() || !parsed->password.empty()) {
    return Refuse("userinfo_forbidden", "Server URL must not embed credentials");
  }
  if (parsed->query || parsed->fragment) return Refuse("query_or_fragment_forbidden", std::string(kQueryMsg));
  if (parsed->host.empty()) return Refuse("invalid_url", "Server URL is missing host");

  std::string_view hv = parsed->host;
  while (hv.starts_with('[')) hv.remove_prefix(1);
  while (hv.ends_with(']')) hv.remove_suffix(1);
  if (hv.ends_with('.')) hv.remove_suffix(1);
  const std::string host = base::AsciiLower(hv);
  if (host.empty()) return Refuse("invalid_url", "Server URL is missing host");
  if (is_blocked_metadata_host(host) || is_blocked_metadata_host(h)) {
    return Refuse("metadata_host_denied", "Cloud metadata hosts are blocked");
  }

  ValidatedServerEndpoint ep;
  ep.scheme = parsed->scheme;
  ep.port = parsed->port.value_or(ep.scheme == "https" ? 443 : 80);
  if (auto a6 = ParseIPv6(host)) {
    IpAddress ip{.v6 = true, .a6 = *a6};
    if (auto ok = validate_resolved_ip(ip, ep.scheme); !ok) return std::unexpected(ok.error());
    ep.literal_ip = ip;
  } else if (auto a4 = parse_strict_ipv4(host)) {
    IpAddress ip{.v4 = *a4};
    if (auto ok = validate_resolved_ip(ip, ep.scheme); !ok) return std::unexpected(ok.error());
    ep.literal_ip = ip;
  } else {
    if (!is_valid_ascii_hostname(host)) return Refuse("invalid_url", "Invalid server hostname '" + host + "'");
    // For http the name is only a first filter: the addresses it resolves to still have to be
    // loopback or private.
    if (ep.scheme == "http" && !is_allowed_http_hostname(host)) {
      return Refuse("http_not_allowed", std::string(kHttpNotAllowedName));
    }
  }
  ep.host = host;
  std::string path = parsed->path;
  while (path.ends_with('/')) path.pop_back();
  // A colon in host means IPv6 here, since is_valid_ascii_hostname refuses one. With host ::1,
  // port 8443 and path /x/, the part after the scheme is [::1]:8443/x.
  ep.base_url = ep.scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                (parsed->port ? ":" + std::to_string(*parsed->port) : "") + path;
  return ep;
}

HostResolver SystemResolver() {
  return [](const std::string& host, uint16_t port) -> std::expected<std::vector<IpAddress>, std::string> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) return std::unexpected(std::string(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
    std::vector<IpAddress> out;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        out.push_back(IpAddress{.v4 = ntohl(sa->sin_addr.s_addr)});
      } else if (ai->ai_family == AF_INET6) {
        const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        IpAddress ip{.v6 = true};
        std::memcpy(ip.a6.data(), &sa->sin6_addr, 16);
        out.push_back(ip);
      }
    }
    ::freeaddrinfo(res);
    return out;
  };
}

ServerResult<std::optional<PinnedAddress>> resolve_endpoint_address(const ValidatedServerEndpoint& ep,
                                                                     const ResolveOptions& opts) {
  if (ep.literal_ip) return std::optional<PinnedAddress>{};
  const auto timed_out = [] { return Refuse("network_error", "DNS resolution timed out"); };

  // Shared by the caller and its lookup thread through a shared_ptr: after a timeout the thread
  // still writes its answer, and whichever side ends last frees it. mu guards done and answer.
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::expected<std::vector<IpAddress>, std::string> answer;
  };
  // Adding first and testing the old value makes the reservation one atomic step, so two callers
  // can't both take the last slot. Old values 0 to 7 pass; 8 means full, and the add is undone.
  if (g_lookups.fetch_add(1) >= kMaxLookups) {
    g_lookups.fetch_sub(1);
    return timed_out();
  }
  auto lookup = std::make_shared<Lookup>();
  HostResolver resolver = opts.resolver ? opts.resolver : SystemResolver();
  try {
    // Captures no reference to ep or opts, because the detached thread may outlive this call and
    // its arguments.
    std::thread([lookup, resolver = std::move(resolver), host = ep.host, port = ep.port] {
      std::expected<std::vector<IpAddress>, std::string> answer;
      try {
        answer = resolver(host, port);
      } catch (const std::exception& e) {
        // An exception leaving a thread function ends the process, so it is turned into an error
        // answer.
        answer = std::unexpected(std::string(e.what()));
      }
      // Given back before the answer is published, so a caller that has its answer no longer
      // occupies a slot when it starts another lookup.
      g_lookups.fetch_sub(1);
      std::lock_guard lock(lookup->mu);
      lookup->answer = std::move(answer);
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // No lookup thread exists to give the slot back, so the caller does it.
    g_lookups.fetch_sub(1);
    return Refuse("network_error", std::string("DNS resolution failed: ") + e.what());
  }
  std::unique_lock lock(lookup->mu);
  // The predicate covers spurious wake-ups and an answer that arrived before the wait began. On
  // timeout the slot isn't released here; the thread still holds it.
  if (!lookup->cv.wait_for(lock, opts.timeout, [&] { return lookup->done; })) return timed_out();
  if (!lookup->answer) return Refuse("network_error", "DNS resolution failed: " + lookup->answer.error());
  if (lookup->answer->empty()) return Refuse("network_error", "DNS returned no addresses");
  // One bad address refuses the whole answer and isn't just filtered out, so a name that mixes
  // public and link-local addresses yields nothing to connect to.
  for (const IpAddress& ip : *lookup->answer) {
    if (auto ok = validate_resolved_ip(ip, ep.scheme); !ok) return std::unexpected(ok.error());
  }
  return std::optional<PinnedAddress>(PinnedAddress{std::move(*lookup->answer), ep.port});
}

uint64_t elapsed_millis(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // duration_cast drops the fraction, so 0.9 ms counts as 0 and is raised to 1.
  return ms.count() < 1 ? 1 : static_cast<uint64_t>(ms.count());
}

ServerResult<std::string> validate_hub_api_path(std::string_view path) {
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) return Refuse("control_chars", "Hub API path contains control characters");
  }
  const std::string_view p = base::TrimSpace(path);
  if (p.empty() || p.size() > 512) return Refuse("invalid_path", "Hub API path is empty or exceeds 512 bytes");
  if (!p.starts_with("/api/v1/")) return Refuse("invalid_path", "Hub API path must begin with /api/v1/");
  if (p.find_first_of("\\#@") != std::string_view::npos || p.find("://") != std::string_view::npos ||
      p.find("..") != std::string_view::npos || IsWhiteSpaceAnywhere(p)) {
    return Refuse("invalid_path", "Hub API path contains forbidden traversal or smuggling characters");
  }
  // Folded for the search only, since escapes may use either case: %2E becomes %2e. The path is
  // returned with its case unchanged.
  const std::string folded = base::AsciiLower(p);
  if (folded.find("%2e") != std::string::npos || folded.find("%5c") != std::string::npos) {
    return Refuse("invalid_path", "Hub API path contains encoded traversal characters");
  }
  return std::string(p);
}

// A line break in a value would end the header and begin another, so CR and LF are refused, and
// tab with them. As this runs before trimming, only spaces are left to trim off.
ServerResult<std::string> validate_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7E) {
      return Refuse("invalid_header", "Header value contains control characters or non-ASCII bytes");
    }
  }
  const std::string_view v = base::TrimSpace(value);
  if (v.empty() || v.size() > 2048) return Refuse("invalid_header", "Header value is empty or exceeds 2048 bytes");
  return std::string(v);
}

}  // namespace orv::desktop
