// Rules for the control-plane server ("hub") URLs the user types: the URL
// check with its normalised base URL, the address rule applied to IP
// literals and to every address a name resolves to, the bounded name lookup
// whose checked answers are the only addresses later contacted (so a second
// lookup cannot steer a request elsewhere), and the path and header rules of
// relayed hub calls.
//
// Every refusal is a fixed snake_case code and a message for the user.
//
// Threads: everything here may run on any thread; resolve_endpoint_address
// blocks its caller for up to the lookup bound and must not run on the GTK
// main thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orv::desktop {

struct ServerRefusal {
  std::string code;
  std::string message;
};
template <class T = void>
using ServerResult = std::expected<T, ServerRefusal>;

struct IpAddress {
  bool v6 = false;
  uint32_t v4 = 0;                // when !v6
  std::array<uint8_t, 16> a6{};   // when v6
  // Dotted decimal, or RFC 5952 text (IPv4-mapped addresses end in dotted
  // decimal); the form used in messages.
  std::string Text() const;
  // The form libcurl's address override takes (IPv6 in brackets).
  std::string PinText() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct ValidatedServerEndpoint {
  std::string base_url;  // scheme://host[:port][/path], no trailing "/"
  std::string scheme;    // "http" or "https"
  std::string host;      // lower case, no brackets, no trailing dots
  uint16_t port = 0;     // the URL's, or the scheme's default
  std::optional<IpAddress> literal_ip;
};

ServerResult<ValidatedServerEndpoint> validate_server_url(std::string_view raw);
// Blocked addresses for every scheme, then (scheme "http" only) the
// plain-http rule: RFC 1918, 127/8 and ::1.
ServerResult<> validate_resolved_ip(const IpAddress& ip, std::string_view scheme);

std::optional<uint32_t> parse_strict_ipv4(std::string_view s);
bool is_ambiguous_numeric_ip_host(std::string_view h);
bool is_valid_ascii_hostname(std::string_view h);
bool is_allowed_http_hostname(std::string_view h);
bool is_blocked_metadata_host(std::string_view h);

// A name lookup: the addresses for (host, port) in the resolver's order, or
// the resolver's error text.
using HostResolver =
    std::function<std::expected<std::vector<IpAddress>, std::string>(const std::string& host, uint16_t port)>;
// getaddrinfo with SOCK_STREAM.
HostResolver SystemResolver();

struct ResolveOptions {
  HostResolver resolver;  // empty: the system's
  std::chrono::milliseconds timeout{4000};
};

// The checked addresses a request may go to (in the resolver's order) and
// the endpoint's port. Every answer of the lookup passed validate_resolved_ip.
struct PinnedAddress {
  std::vector<IpAddress> addresses;
  uint16_t port = 0;
};

// Nothing for a literal host; else one bounded lookup whose answers are all
// checked. Lookups run on their own threads, at most a few at a time: one
// that outlives its bound is abandoned, and while the bound on concurrent
// lookups is full a new one is refused as timed out rather than queued.
ServerResult<std::optional<PinnedAddress>> resolve_endpoint_address(const ValidatedServerEndpoint& ep,
                                                                     const ResolveOptions& opts = {});

// Whole milliseconds since start, at least 1.
uint64_t elapsed_millis(std::chrono::steady_clock::time_point start);

// Returns the trimmed path, case kept.
ServerResult<std::string> validate_hub_api_path(std::string_view path);
// Returns the trimmed value.
ServerResult<std::string> validate_header_value(std::string_view value);

}  // namespace orv::desktop
