#include "pkg/orvproto/pairuri.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <utility>

#include "internal/base/codec.h"
#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "pkg/orvproto/labels.h"
#include "pkg/orvproto/serverurl.h"

namespace orv::orvproto {
namespace {

constexpr std::string_view kScheme = "orv";
constexpr std::string_view kHost = "pair";
constexpr std::size_t kMaxNonceChars = 128;
constexpr std::size_t kMaxPermChars = 64;

// The 14 query keys.
constexpr std::array<std::string_view, 14> kKeys{
    "v",     "node_id", "pubkey", "nonce",       "exp",     "perms",       "lan",
    "vpn",   "public",  "relay",  "server_mode", "hub_url", "direct_only", "sig",
};
// Keys whose value may not be empty in a URI.
constexpr std::array<std::string_view, 6> kNonEmptyKeys{"lan",   "vpn",     "public",
                                                       "relay", "hub_url", "server_mode"};
constexpr std::array<std::string_view, 3> kModes{"cloud", "selfhost", "local_direct"};

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

base::Error Invalid(std::string_view detail) {
  return base::Error(kInvalidServerURL).Wrap(detail);
}

// Key to value, iterated in bytewise key order.
using FieldTable = std::map<std::string, std::string, std::less<>>;

bool IsHex64(std::string_view s) {
  return s.size() == 64 && base::DecodeHex(s).has_value();
}

// The perms rule: trimmed, split at ",", each item trimmed, 1 to 64
// characters of [a-z0-9_:-], none twice.
base::Result<std::vector<std::string>> ParsePerms(std::string_view text) {
  std::string_view all = base::TrimSpace(text);
  if (all.empty()) return base::Fail(Invalid("perms"));
  std::vector<std::string> out;
  while (true) {
    std::size_t comma = all.find(',');
    std::string_view item = base::TrimSpace(all.substr(0, comma));
    if (item.empty() || item.size() > kMaxPermChars) return base::Fail(Invalid("perms"));
    for (char c : item) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
                c == '-';
      if (!ok) return base::Fail(Invalid("perms"));
    }
    if (std::find(out.begin(), out.end(), item) != out.end()) return base::Fail(Invalid("perms"));
    out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    all.remove_prefix(comma + 1);
  }
  return out;
}

std::string JoinPerms(const std::vector<std::string>& perms) {
  std::string out;
  for (std::size_t i = 0; i < perms.size(); ++i) {
    if (i > 0) out += ',';
    out += perms[i];
  }
  return out;
}

// The offer's normalised field table, with or without "sig".
base::Result<FieldTable> PairFields(const PairOffer& o, bool with_sig) {
  if (!o.Version.empty() && o.Version != "1") return base::FailText("orvproto: pair version");
  std::string node_id = base::AsciiLower(base::TrimSpace(o.NodeID));
  if (!IsHex64(node_id)) return base::FailText("orvproto: node_id");
  if (o.PubKey.size() != base::kEd25519PublicKeySize) return base::FailText("orvproto: pubkey");
  if (o.Nonce.empty() || o.Exp <= 0) return base::FailText("orvproto: nonce or exp");
  auto perms = ParsePerms(JoinPerms(o.Perms));
  if (!perms) return base::Fail(perms.error());
  if (!o.ServerMode.empty() && !OneOf(kModes, o.ServerMode)) {
    return base::FailText("orvproto: server_mode");
  }
  FieldTable t;
  t["v"] = "1";
  t["node_id"] = std::move(node_id);
  t["pubkey"] = base::Base64URL(o.PubKey);
  t["nonce"] = o.Nonce;
  t["exp"] = std::to_string(o.Exp);
  t["perms"] = JoinPerms(*perms);
  for (auto [key, value] : {std::pair<std::string_view, const std::string*>{"lan", &o.LAN},
                            {"vpn", &o.VPN},
                            {"public", &o.Public},
                            {"relay", &o.Relay}}) {
    if (value->empty()) continue;
    auto url = ValidateServerURL(*value);
    if (!url) return base::Fail(url.error());
    t[std::string(key)] = std::move(*url);
  }
  if (!o.ServerMode.empty()) t["server_mode"] = o.ServerMode;
  if (!o.HubURL.empty()) {
    auto url = ValidateServerURL(o.HubURL);
    if (!url) return base::Fail(url.error());
    t["hub_url"] = std::move(*url);
  }
  if (o.DirectOnlySet) t["direct_only"] = o.DirectOnly ? "1" : "0";
  if (with_sig) t["sig"] = base::Base64URL(o.Sig);
  return t;
}

// Query-component unescaping: "+" is a blank, "%XX" a byte. Bad escapes and
// raw bytes outside printable ASCII fail.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = base::HexDigitValue(s[i + 1]);
      int lo = base::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c < 0x20 || c >= 0x7f) {
      return std::nullopt;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return base::AsciiLower(a) == base::AsciiLower(b);
}

bool ValidScheme(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (i == 0 ? !alpha : !(alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      return false;
    }
  }
  return true;
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string EscapePairQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += base::kUpperHexDigits[c >> 4];
      out += base::kUpperHexDigits[c & 0x0f];
    }
  }
  return out;
}

base::Result<std::string> CanonicalPairSigningBytes(const PairOffer& offer) {
  auto t = PairFields(offer, false);
  if (!t) return base::Fail(t.error());
  std::string out(kPairOfferLabel);
  out += '\n';
  for (const auto& [k, v] : *t) {
    out += k;
    out += '=';
    out += v;
    out += '\n';
  }
  return out;
}

base::Result<std::string> BuildPairURI(std::string_view private_key, PairOffer offer) {
  if (offer.Version.empty()) offer.Version = "1";
  auto bytes = CanonicalPairSigningBytes(offer);
  if (!bytes) return base::Fail(bytes.error());
  if (offer.Sig.empty()) {
    if (private_key.size() != base::kEd25519PrivateKeySize) {
      return base::FailText("orvproto: ed25519 private key required");
    }
    auto sig = base::Ed25519Sign(private_key, *bytes);
    if (!sig) return base::Fail(sig.error());
    offer.Sig = std::move(*sig);
  } else if (offer.Sig.size() != base::kEd25519SignatureSize) {
    return base::FailText("orvproto: invalid pair signature");
  }
  auto t = PairFields(offer, true);
  if (!t) return base::Fail(t.error());
  std::string out = "orv://pair?";
  bool first = true;
  for (const auto& [k, v] : *t) {
    if (!first) out += '&';
    first = false;
    out += EscapePairQuery(k);
    out += '=';
    out += EscapePairQuery(v);
  }
  return out;
}

base::Result<PairOffer> ParsePairURI(std::string_view uri) {
  // 1. The raw text, before any URL parsing.
  std::string_view s = base::TrimSpace(uri);
  if (s.empty()) return base::Fail(Invalid("invalid pair uri"));
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '\\' || c == ';' || c == '#') {
      return base::Fail(Invalid("invalid pair uri"));
    }
  }
  // 2. orv://pair with nothing between the host and the query. The URL is
  // split by hand so that bad escapes in the query reach the query checks.
  const base::Error not_pair = Invalid("pairing uri must use orv://pair");
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || !ValidScheme(s.substr(0, colon)) ||
      !EqualFoldASCII(s.substr(0, colon), kScheme)) {
    return base::Fail(not_pair);
  }
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return base::Fail(not_pair);
  rest.remove_prefix(2);
  std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos || !EqualFoldASCII(authority, kHost)) {
    return base::Fail(not_pair);
  }
  if (end == std::string_view::npos) return base::Fail(Invalid("missing pair query"));
  if (rest[end] == '/') return base::Fail(not_pair);
  std::string_view raw_query = rest.substr(end + 1);
  if (raw_query.empty()) return base::Fail(not_pair);

  // 4. The parameters, in order.
  std::map<std::string, std::string, std::less<>> q;
  while (true) {
    std::size_t amp = raw_query.find('&');
    std::string_view part = raw_query.substr(0, amp);
    std::size_t eq = part.find('=');
    if (part.empty() || eq == std::string_view::npos) {
      return base::Fail(Invalid("malformed pair query"));
    }
    auto key = Unescape(part.substr(0, eq));
    auto value = Unescape(part.substr(eq + 1));
    if (!key || !value) return base::Fail(Invalid("malformed pair query"));
    if (!OneOf(kKeys, *key)) return base::Fail(Invalid("unknown pair param " + base::Quote(*key)));
    if (q.contains(*key)) return base::Fail(Invalid("duplicate pair param " + base::Quote(*key)));
    if (value->empty() && OneOf(kNonEmptyKeys, *key)) {
      return base::Fail(Invalid("empty pair param " + base::Quote(*key)));
    }
    q.emplace(std::move(*key), std::move(*value));
    if (amp == std::string_view::npos) break;
    raw_query.remove_prefix(amp + 1);
  }
  auto get = [&q](std::string_view k) -> const std::string* {
    auto it = q.find(k);
    return it == q.end() ? nullptr : &it->second;
  };

  PairOffer o;
  // 5. v.
  if (const std::string* v = get("v"); v == nullptr || *v != "1") {
    return base::Fail(Invalid("pair version"));
  }
  o.Version = "1";
  // 6. node_id.
  {
    const std::string* v = get("node_id");
    std::string id = v ? base::AsciiLower(*v) : std::string();
    if (!IsHex64(id)) return base::Fail(Invalid("node_id"));
    o.NodeID = std::move(id);
  }
  // 7. pubkey.
  {
    const std::string* v = get("pubkey");
    auto key = v ? base::DecodeBase64URL(*v) : base::Result<std::string>(std::string());
    if (!key || key->size() != base::kEd25519PublicKeySize) return base::Fail(Invalid("pubkey"));
    o.PubKey = std::move(*key);
  }
  // 8. nonce.
  {
    const std::string* v = get("nonce");
    if (v == nullptr || v->empty() || v->size() > kMaxNonceChars ||
        !base::DecodeBase64URL(*v).has_value()) {
      return base::Fail(Invalid("nonce"));
    }
    o.Nonce = *v;
  }
  // 9. exp.
  {
    const std::string* v = get("exp");
    auto exp = v ? ParseDecimal(*v) : std::nullopt;
    if (!exp || *exp <= 0) return base::Fail(Invalid("exp"));
    o.Exp = *exp;
  }
  // 10. perms.
  {
    const std::string* v = get("perms");
    auto perms = ParsePerms(v ? *v : std::string());
    if (!perms) return base::Fail(perms.error());
    o.Perms = std::move(*perms);
  }
  // 11. server_mode.
  if (const std::string* v = get("server_mode")) {
    if (!OneOf(kModes, *v)) return base::Fail(Invalid("server_mode"));
    o.ServerMode = *v;
  }
  // 12. hub_url.
  if (const std::string* v = get("hub_url")) {
    auto url = ValidateServerURL(*v);
    if (!url) return base::Fail(url.error());
    o.HubURL = std::move(*url);
  }
  // 13. direct_only.
  if (const std::string* v = get("direct_only")) {
    if (*v != "0" && *v != "1") return base::Fail(Invalid("direct_only"));
    o.DirectOnly = *v == "1";
    o.DirectOnlySet = true;
  }
  // 14. sig.
  {
    const std::string* v = get("sig");
    auto sig = v ? base::DecodeBase64URL(*v) : base::Result<std::string>(std::string());
    if (!sig || sig->size() != base::kEd25519SignatureSize) return base::Fail(Invalid("sig"));
    o.Sig = std::move(*sig);
  }
  // 15. The endpoints.
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"lan", &o.LAN},
                            {"vpn", &o.VPN},
                            {"public", &o.Public},
                            {"relay", &o.Relay}}) {
    const std::string* v = get(key);
    if (v == nullptr) continue;
    auto url = ValidateServerURL(*v);
    if (!url) return base::Fail(url.error());
    *field = std::move(*url);
  }
  return o;
}

base::Result<> VerifyPairURISignature(const PairOffer& offer) {
  return VerifyPairURISignature(offer, NowUnix());
}

base::Result<> VerifyPairURISignature(const PairOffer& offer, int64_t now_unix) {
  if (offer.PubKey.size() != base::kEd25519PublicKeySize ||
      offer.Sig.size() != base::kEd25519SignatureSize) {
    return base::Fail(Invalid("pair signature"));
  }
  auto bytes = CanonicalPairSigningBytes(offer);
  if (!bytes) return base::Fail(bytes.error());
  if (!base::Ed25519Verify(offer.PubKey, *bytes, offer.Sig)) {
    return base::Fail(Invalid("pair signature"));
  }
  // The node id must name the key that signed: otherwise an offer signed by
  // any key could claim any node.
  if (base::AsciiLower(base::TrimSpace(offer.NodeID)) != base::Hex(offer.PubKey)) {
    return base::Fail(Invalid("node_id"));
  }
  if (now_unix >= offer.Exp) return base::Fail(Invalid("pair expired"));
  return {};
}

}  // namespace orv::orvproto
