#include "desktop/core/server_probe.h"

#include <curl/curl.h>

#include <boost/json.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace orv::desktop {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUserAgent = "OrvDesktop/2.3.1";
constexpr long kConnectTimeoutMs = 4000;
constexpr long kProbeTimeoutMs = 5000;
constexpr long kProxyTimeoutMs = 8000;
constexpr std::size_t kProbeBodyCap = 64 * 1024;
constexpr std::size_t kProxyBodyCap = 512 * 1024;
constexpr std::size_t kProxyRequestCap = 256 * 1024;
// Header block bytes a server may send before the answer counts as hostile.
constexpr std::size_t kHeaderCap = 64 * 1024;

std::atomic<bool> g_cancelled{false};

int OnProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return g_cancelled.load() ? 1 : 0; }

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, CurlDeleter>;
using ListPtr = std::unique_ptr<curl_slist, CurlDeleter>;

// One easy handle with the settings every call to a server shares.
struct PinnedClient {
  EasyPtr easy;
  ListPtr resolve;
};

ServerResult<PinnedClient> build_pinned_client(const ValidatedServerEndpoint& ep,
                                               const std::optional<PinnedAddress>& pinned, long total_timeout_ms,
                                               const ServerCallOptions& opts) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // Calls run with signals off (CURLOPT_NOSIGNAL), so a server that closes
  // while the request is still being written must not end the shell.
  base::HandleSigpipe();
  PinnedClient c;
  c.easy.reset(curl_easy_init());
  const auto failed = [](std::string_view why) {
    return std::unexpected(ServerRefusal{"network_error", "HTTP client initialization failed: " + std::string(why)});
  };
  if (!c.easy) return failed("curl_easy_init failed");
  CURL* e = c.easy.get();
  if (pinned) {
    // "host:port:addr[,addr...]": curl takes these answers for the name and
    // makes no lookup of its own; Host and the TLS name stay the host name.
    std::string entry = ep.host + ":" + std::to_string(pinned->port) + ":";
    for (std::size_t i = 0; i < pinned->addresses.size(); ++i) {
      entry += (i ? "," : "") + pinned->addresses[i].PinText();
    }
    c.resolve.reset(curl_slist_append(nullptr, entry.c_str()));
    if (!c.resolve) return failed("out of memory");
  }
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_TIMEOUT_MS, total_timeout_ms);
  set(CURLOPT_USERAGENT, kUserAgent.data());
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.ca_file.empty()) set(CURLOPT_CAINFO, opts.ca_file.c_str());
  if (c.resolve) set(CURLOPT_RESOLVE, c.resolve.get());
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, OnProgress);
  if (rc != CURLE_OK) return failed(curl_easy_strerror(rc));
  return c;
}

// What became of one exchange. The callbacks tell apart an answer refused on
// purpose (status, declared or actual size) from a transport failure, and a
// failure before the final header block from one while reading the body.
struct Exchange {
  enum class Outcome { kComplete, kNoAnswer, kStatusRefused, kTooLarge, kBodyFailed };
  Outcome outcome = Outcome::kNoAnswer;
  long status = 0;
  std::string body;
  std::string error;  // the client's text for kNoAnswer and kBodyFailed
};

struct ExchangeState {
  std::size_t cap = 0;
  bool (*refuse_status)(long) = nullptr;
  long status = 0;
  bool headers_complete = false;
  bool refused_status = false;
  bool too_large = false;
  bool declared_too_large = false;  // of the block being read
  std::optional<std::size_t> declared;
  bool headers_too_large = false;
  std::size_t header_bytes = 0;
  std::string body;
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<ExchangeState*>(user);
  const std::string_view line(data, size * n);
  st->header_bytes += line.size();
  if (st->header_bytes > kHeaderCap) {
    st->headers_too_large = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    const auto sp = line.find(' ');
    st->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return line.size();
  }
  const std::string lower = base::AsciiLower(line);
  if (lower.starts_with("content-length:")) {
    // A declared length past the cap ends the exchange before the body, once
    // the status has been judged.
    const std::string_view v = base::TrimSpace(std::string_view(lower).substr(15));
    if (!v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos) {
      if (v.size() > 12 || std::stoull(std::string(v)) > st->cap) {
        st->declared_too_large = true;
      } else {
        st->declared = std::stoull(std::string(v));
      }
    }
  }
  if (line == "\r\n" || line == "\n") {
    if (st->status >= 100 && st->status < 200) {  // an interim block; the final one follows
      st->declared_too_large = false;
      st->declared.reset();
      return line.size();
    }
    st->headers_complete = true;
    if (st->refuse_status(st->status)) {
      st->refused_status = true;
      return 0;
    }
    if (st->declared_too_large) {
      st->too_large = true;
      return 0;
    }
    // One buffer: the declared size, when there is one, is all it needs.
    if (st->declared) st->body.reserve(*st->declared);
  }
  return line.size();
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<ExchangeState*>(user);
  const std::size_t len = size * n;
  if (st->body.size() + len > st->cap) {
    st->too_large = true;
    return 0;
  }
  st->body.append(data, len);
  return len;
}

Exchange Perform(CURL* e, std::size_t cap, bool (*refuse_status)(long)) {
  ExchangeState st;
  st.cap = cap;
  st.refuse_status = refuse_status;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &st);
  const CURLcode rc = curl_easy_perform(e);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  Exchange x;
  x.status = st.status;
  if (st.refused_status) {
    x.outcome = Exchange::Outcome::kStatusRefused;
  } else if (st.too_large) {
    x.outcome = Exchange::Outcome::kTooLarge;
  } else if (rc == CURLE_OK && st.headers_complete) {
    x.outcome = Exchange::Outcome::kComplete;
    x.body = std::move(st.body);
  } else {
    x.outcome = st.headers_complete ? Exchange::Outcome::kBodyFailed : Exchange::Outcome::kNoAnswer;
    if (st.headers_too_large) {
      x.error = "response headers exceed " + std::to_string(kHeaderCap / 1024) + " KiB";
    } else {
      x.error = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      if (rc == CURLE_OK) x.error = "incomplete response";
    }
  }
  return x;
}

// ---- the information document ----

struct RawServerInfo {
  std::optional<std::string> mode, deployment_mode, version, selfhost_tier;
  std::optional<bool> direct_only, gateway_pool_enabled;
};

constexpr std::string_view kInfoKeys[] = {"mode", "deployment_mode", "version", "direct_only", "selfhost_tier",
                                          "gateway_pool_enabled"};

// Sets field i from a parsed value; false for a wrong type. null is absent.
bool SetInfoField(RawServerInfo& info, std::size_t i, const boost::json::value& v) {
  if (v.is_null()) return true;
  const bool is_bool_field = i == 3 || i == 5;
  if (is_bool_field ? !v.is_bool() : !v.is_string()) return false;
  switch (i) {
    case 0: info.mode = std::string(v.as_string()); break;
    case 1: info.deployment_mode = std::string(v.as_string()); break;
    case 2: info.version = std::string(v.as_string()); break;
    case 3: info.direct_only = v.as_bool(); break;
    case 4: info.selfhost_tier = std::string(v.as_string()); break;
    case 5: info.gateway_pool_enabled = v.as_bool(); break;
  }
  return true;
}

std::optional<RawServerInfo> ReadServerInfo(std::string_view text) {
  RawServerInfo info;
  const std::string_view t = base::TrimSpace(text);
  if (t.starts_with('[')) {
    auto parsed = base::ParseJson(t, 64);
    if (!parsed || !parsed->is_array() || parsed->as_array().size() > 6) return std::nullopt;
    const auto& arr = parsed->as_array();
    for (std::size_t i = 0; i < arr.size(); ++i) {
      if (!SetInfoField(info, i, arr[i])) return std::nullopt;
    }
    return info;
  }
  // Members as received, so a listed key given twice is seen.
  auto members = base::ScanObject(t, 64);
  if (!members) return std::nullopt;
  bool seen[6] = {};
  for (const base::RawMember& m : *members) {
    for (std::size_t i = 0; i < 6; ++i) {
      if (m.key != kInfoKeys[i]) continue;
      if (seen[i]) return std::nullopt;
      seen[i] = true;
      auto v = base::ParseJson(m.raw, 64);
      if (!v || !SetInfoField(info, i, *v)) return std::nullopt;
    }
  }
  return info;
}

ServerInfoProbeResult ProbeErr(std::string_view url, std::string code, std::string message,
                               std::optional<uint16_t> status, std::optional<uint64_t> latency) {
  ServerInfoProbeResult r;
  r.url = std::string(url);
  r.status = status;
  r.latency_ms = latency;
  r.error_code = std::move(code);
  r.error = std::move(message);
  return r;
}

HubProxyResponse HubProxyErr(std::string_view url, std::string code, std::string message,
                             std::optional<uint16_t> status, std::optional<uint64_t> latency) {
  HubProxyResponse r;
  r.url = std::string(url);
  r.status = status;
  r.latency_ms = latency;
  r.error_code = std::move(code);
  r.error = std::move(message);
  return r;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

template <class T>
void OptionalField(base::JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  if (!v) return;
  w.Key(key);
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(*v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(*v);
  } else {
    w.Uint(*v);
  }
}

}  // namespace

void cancel_server_calls() { g_cancelled.store(true); }

std::string DecodeUtf8Lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // The well-formed ranges of each lead byte's second byte (Unicode table
    // 3-7); a sequence broken at any point is replaced up to that point.
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < s.size()) {
      const auto c = static_cast<unsigned char>(s[j]);
      if (c < lo || c > hi) break;
      lo = 0x80;
      hi = 0xBF;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(s.substr(i, j - i));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i = j;
  }
  return out;
}

std::string ServerInfoProbeResult::ToJson() const {
  base::JsonWriter w(base::JsonMode::kPlain);
  w.BeginObject().Field("ok", ok).Field("url", url);
  OptionalField(w, "status", status);
  OptionalField(w, "mode", mode);
  OptionalField(w, "version", version);
  OptionalField(w, "direct_only", direct_only);
  OptionalField(w, "selfhost_tier", selfhost_tier);
  OptionalField(w, "gateway_pool_enabled", gateway_pool_enabled);
  OptionalField(w, "latency_ms", latency_ms);
  OptionalField(w, "error_code", error_code);
  OptionalField(w, "error", error);
  w.EndObject();
  return w.str();
}

std::string HubProxyResponse::ToJson() const {
  base::JsonWriter w(base::JsonMode::kPlain);
  w.BeginObject().Field("ok", ok).Field("url", url);
  OptionalField(w, "status", status);
  OptionalField(w, "body", body);
  OptionalField(w, "latency_ms", latency_ms);
  OptionalField(w, "error_code", error_code);
  OptionalField(w, "error", error);
  w.EndObject();
  return w.str();
}

ServerInfoProbeResult probe_server_info(std::string_view url, const ServerCallOptions& opts) {
  auto ep = validate_server_url(url);
  if (!ep) return ProbeErr(url, ep.error().code, ep.error().message, std::nullopt, std::nullopt);
  const auto start = Clock::now();
  const std::string& base = ep->base_url;
  auto pinned = resolve_endpoint_address(*ep, opts.resolve);
  if (!pinned) return ProbeErr(base, pinned.error().code, pinned.error().message, std::nullopt, elapsed_millis(start));
  auto client = build_pinned_client(*ep, *pinned, kProbeTimeoutMs, opts);
  if (!client) return ProbeErr(base, client.error().code, client.error().message, std::nullopt, elapsed_millis(start));

  CURL* e = client->easy.get();
  const std::string target = base + "/api/v1/server/info";
  ListPtr headers(curl_slist_append(nullptr, "Accept: application/json"));
  curl_easy_setopt(e, CURLOPT_URL, target.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  const Exchange x = Perform(e, kProbeBodyCap, [](long s) { return s < 200 || s > 299; });
  const auto status = static_cast<uint16_t>(x.status);
  switch (x.outcome) {
    case Exchange::Outcome::kNoAnswer:
      return ProbeErr(base, "network_error", "Connection failed: " + x.error, std::nullopt, elapsed_millis(start));
    case Exchange::Outcome::kStatusRefused:
      return ProbeErr(base, "http_error", "HTTP " + std::to_string(x.status), status, elapsed_millis(start));
    case Exchange::Outcome::kTooLarge:
      return ProbeErr(base, "invalid_response", "Server info response exceeds 64 KiB safety limit", status,
                      elapsed_millis(start));
    case Exchange::Outcome::kBodyFailed:
      return ProbeErr(base, "network_error", "Failed reading server info body: " + x.error, status,
                      elapsed_millis(start));
    case Exchange::Outcome::kComplete:
      break;
  }
  auto info = ReadServerInfo(x.body);
  if (!info) {
    return ProbeErr(base, "invalid_response", "Server did not return valid /api/v1/server/info JSON", status,
                    elapsed_millis(start));
  }
  ServerInfoProbeResult r;
  r.ok = true;
  r.url = base;
  r.status = status;
  r.mode = info->deployment_mode ? info->deployment_mode : info->mode ? info->mode : std::string("selfhost");
  r.version = info->version.value_or("v2.3.1");
  r.direct_only = info->direct_only;
  r.selfhost_tier = info->selfhost_tier;
  r.gateway_pool_enabled = info->gateway_pool_enabled;
  r.latency_ms = elapsed_millis(start);
  return r;
}

base::Result<HubProxyRequest> read_hub_proxy_request(std::string_view json) {
  constexpr std::string_view kFields[] = {"base_url", "path", "method", "body", "bearer_token", "csrf_token"};
  HubProxyRequest req;
  bool seen[6] = {};
  // Field i from a parsed value; null is absent except for method.
  const auto set = [&](std::size_t i, const boost::json::value& v) -> base::Result<> {
    const std::string name(kFields[i]);
    if (v.is_null() && i >= 3) return {};
    if (!v.is_string()) return base::FailText("invalid type for field `" + name + "`: expected a string");
    std::string s(v.as_string());
    switch (i) {
      case 0: req.base_url = std::move(s); break;
      case 1: req.path = std::move(s); break;
      case 2: req.method = std::move(s); break;
      case 3: req.body = std::move(s); break;
      case 4: req.bearer_token = std::move(s); break;
      case 5: req.csrf_token = std::move(s); break;
    }
    seen[i] = true;
    return {};
  };
  const std::string_view t = base::TrimSpace(json);
  if (t.starts_with('[')) {
    auto parsed = base::ParseJson(t, 64);
    if (!parsed) return base::FailText(parsed.error().message());
    const auto& arr = parsed->as_array();
    if (arr.size() < 2 || arr.size() > 6) {
      return base::FailText("invalid length " + std::to_string(arr.size()) + ", expected 2 to 6 elements");
    }
    for (std::size_t i = 0; i < arr.size(); ++i) {
      if (auto ok = set(i, arr[i]); !ok) return base::Fail(ok.error());
    }
    return req;
  }
  auto members = base::ScanObject(t, 64);
  if (!members) return base::FailText(members.error().message());
  for (const base::RawMember& m : *members) {
    for (std::size_t i = 0; i < 6; ++i) {
      if (m.key != kFields[i]) continue;
      if (seen[i]) return base::FailText("duplicate field `" + m.key + "`");
      auto v = base::ParseJson(m.raw, 64);
      if (!v) return base::FailText(v.error().message());
      if (auto ok = set(i, *v); !ok) return base::Fail(ok.error());
      seen[i] = true;  // a null optional counts as given, so a second one is a duplicate
    }
  }
  if (!seen[0]) return base::FailText("missing field `base_url`");
  if (!seen[1]) return base::FailText("missing field `path`");
  return req;
}

HubProxyResponse proxy_hub_request(const HubProxyRequest& req, const ServerCallOptions& opts) {
  auto ep = validate_server_url(req.base_url);
  if (!ep) return HubProxyErr(req.base_url, ep.error().code, ep.error().message, std::nullopt, std::nullopt);
  const std::string& base = ep->base_url;
  auto path = validate_hub_api_path(req.path);
  if (!path) return HubProxyErr(base, path.error().code, path.error().message, std::nullopt, std::nullopt);
  std::string method = AsciiUpper(base::TrimSpace(req.method));
  if (method != "GET" && method != "POST" && method != "PATCH" && method != "DELETE") {
    return HubProxyErr(base, "invalid_method", "HTTP method '" + method + "' is not allowed on Hub proxy", std::nullopt,
                       std::nullopt);
  }
  if (req.body && req.body->size() > kProxyRequestCap) {
    return HubProxyErr(base, "payload_too_large", "Hub proxy request body exceeds 256 KiB limit", std::nullopt,
                       std::nullopt);
  }
  const auto start = Clock::now();
  auto pinned = resolve_endpoint_address(*ep, opts.resolve);
  if (!pinned) return HubProxyErr(base, pinned.error().code, pinned.error().message, std::nullopt, elapsed_millis(start));
  auto client = build_pinned_client(*ep, *pinned, kProxyTimeoutMs, opts);
  if (!client) return HubProxyErr(base, client.error().code, client.error().message, std::nullopt, elapsed_millis(start));
  const std::string url = base + *path;

  std::vector<std::string> lines{"Accept: application/json"};
  for (const auto& [value, name] : {std::pair{&req.bearer_token, "Authorization: Bearer "},
                                    std::pair{&req.csrf_token, "X-Orv-CSRF: "}}) {
    if (!*value) continue;
    auto checked = validate_header_value(**value);
    if (!checked) return HubProxyErr(url, checked.error().code, checked.error().message, std::nullopt, std::nullopt);
    lines.push_back(name + *checked);
  }
  CURL* e = client->easy.get();
  if (req.body) {
    lines.push_back("Content-Type: application/json");
  } else if (method == "POST") {
    lines.push_back("Content-Type:");  // curl's form type is not added to a bodiless POST
  }
  lines.push_back("Expect:");  // no wait for a 100 before a larger body
  ListPtr headers;
  for (const std::string& l : lines) {
    curl_slist* next = curl_slist_append(headers.get(), l.c_str());
    if (next == nullptr) return HubProxyErr(url, "network_error", "HTTP client initialization failed: out of memory",
                                            std::nullopt, elapsed_millis(start));
    (void)headers.release();
    headers.reset(next);
  }
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (req.body || method == "POST") {
    const std::string_view body = req.body ? std::string_view(*req.body) : std::string_view();
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data() != nullptr ? body.data() : "");
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  const Exchange x = Perform(e, kProxyBodyCap, [](long s) { return s >= 300 && s <= 399; });
  const auto status = static_cast<uint16_t>(x.status);
  switch (x.outcome) {
    case Exchange::Outcome::kNoAnswer:
      return HubProxyErr(url, "network_error", "Hub request failed: " + x.error, std::nullopt, elapsed_millis(start));
    case Exchange::Outcome::kStatusRefused:
      return HubProxyErr(url, "redirect_blocked", "Hub proxy refused redirect HTTP " + std::to_string(x.status), status,
                         elapsed_millis(start));
    case Exchange::Outcome::kTooLarge:
      return HubProxyErr(url, "invalid_response", "Hub response exceeds 512 KiB safety limit", status,
                         elapsed_millis(start));
    case Exchange::Outcome::kBodyFailed:
      return HubProxyErr(url, "network_error", "Failed reading Hub response body: " + x.error, status,
                         elapsed_millis(start));
    case Exchange::Outcome::kComplete:
      break;
  }
  HubProxyResponse r;
  r.url = url;
  r.status = status;
  r.body = DecodeUtf8Lossy(x.body);
  if (x.status >= 200 && x.status <= 299) {
    r.ok = true;
    r.latency_ms = elapsed_millis(start);
    return r;
  }
  r.error_code = "http_error";
  r.error = "HTTP " + std::to_string(x.status);
  r.latency_ms = elapsed_millis(start);
  return r;
}

}  // namespace orv::desktop
