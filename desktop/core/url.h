// The shell's one URL parser, for addresses the user or a page hands it
// (preview addresses, server URLs). It reads absolute URLs the way browsers
// do, so that a host the shell judges is the host a web view or an HTTP
// client would reach: numeric IPv4 shorthands (0x7f.1, 2130706433) become
// dotted addresses, percent-escapes in hosts are decoded, international
// names go through IDNA (UTS 46, non-transitional) to their ASCII form, and
// IPv6 literals are written in one canonical form.
//
// Scope: http, https, ws, wss and ftp are read in full; for any other scheme
// only the scheme itself is reported (`special` false, nothing else set).
// No base URL: relative references fail.
//
// Threads: pure; callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orv::desktop {

inline const base::Sentinel kUrlInvalid{"url: invalid"};

enum class UrlHostKind { kNone, kDomain, kIPv4, kIPv6 };

struct ParsedUrl {
  std::string scheme;  // lower case, without the colon
  bool special = false;
  std::string username;  // percent-encoded as written in href
  std::string password;
  UrlHostKind host_kind = UrlHostKind::kNone;
  std::string host;  // serialised: ASCII domain, dotted IPv4, or [IPv6]
  uint32_t ipv4 = 0;
  std::array<uint8_t, 16> ipv6{};
  std::optional<uint16_t> port;  // absent when none was written or it is the scheme's default
  std::string path;              // serialised, "/" at least
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  std::string href;                     // the whole normalised text
};

// Parses an absolute URL. Fails with kUrlInvalid for what a browser refuses.
[[nodiscard]] base::Result<ParsedUrl> ParseUrl(std::string_view input);

// The host parser on its own (percent-decoding, IDNA, IPv4 and IPv6 forms)
// for a special scheme; input is the host text as it stands in a URL.
[[nodiscard]] base::Result<ParsedUrl> ParseUrlHost(std::string_view input);

// Canonical IPv6 text, as in URLs but without brackets: lower-case hex, the
// first longest run of two or more zero pieces compressed, never dotted.
std::string FormatIPv6Canonical(const std::array<uint8_t, 16>& a);
// RFC 5952 text for messages: like the canonical form, except that an
// IPv4-mapped address (::ffff:0:0/96) ends in dotted decimal.
std::string FormatIPv6Text(const std::array<uint8_t, 16>& a);
std::string FormatIPv4(uint32_t a);
// A bare IPv6 literal (no brackets, no zone) by the browser's rules.
std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view s);

}  // namespace orv::desktop
