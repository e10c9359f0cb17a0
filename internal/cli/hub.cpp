#include "internal/base/thread.h"
#include "internal/cli/hub.h"

#include <curl/curl.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/url/parse.hpp>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace orv::cli {

namespace {

std::string_view WithoutTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

std::size_t discard(char* /*data*/, std::size_t size, std::size_t n, void* /*user*/) { return size * n; }

// One POST through libcurl: no signals, no redirects (the bearer must not
// follow one), no proxy, chain and host verification on. The multi
// interface lets abort end a transfer within a poll period.
void CurlSend(const HubRequest& req, std::chrono::milliseconds limit, const std::function<bool()>& abort) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return;
  curl_slist* headers = nullptr;
  for (const auto& h : req.headers) headers = curl_slist_append(headers, h.c_str());
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  CURLM* multi = curl_multi_init();
  if (multi != nullptr && curl_multi_add_handle(multi, easy) == CURLM_OK) {
    int running = 1;
    while (running > 0 && !abort()) {
      if (curl_multi_perform(multi, &running) != CURLM_OK || running == 0) break;
      // Wakes for socket activity or every 100 ms to look at abort; only
      // while a report is in flight.
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
  }
  if (multi != nullptr) curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
}

struct LoopState {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::atomic<bool> abort{false};
  std::mutex join_mu;
  std::thread thread;
};

void report(const HubTelemetryOptions& o, const std::string& hub, LoopState& st) {
  if (st.abort.load()) return;
  auto slots = o.slots ? o.slots() : std::vector<accounts::AccountSlotTelemetry>{};
  const std::string token = hubSessionToken(o.home);
  // The send rule: a hub beyond this machine gets nothing without a session.
  if (token.empty() && !IsLoopbackHub(hub)) return;
  auto req = BuildHubTelemetryRequest(hub, o.node_id, token, slots);
  if (!req) return;
  const HubSender& send = o.send ? o.send : HubSender(CurlSend);
  send(*req, o.limit, [&st] { return st.abort.load(); });
}

}  // namespace

base::Result<HubRequest> BuildHubTelemetryRequest(std::string_view hub_url, std::string_view node_id,
                                                  std::string_view token,
                                                  const std::vector<accounts::AccountSlotTelemetry>& slots) {
  base::JsonWriter w(base::JsonMode::kHtmlSafe);
  w.BeginObject().Key("slots").BeginArray();
  for (const auto& s : slots) accounts::WriteJson(w, s);
  w.EndArray().EndObject();
  ORV_TRY(body, w.Take());
  HubRequest req;
  req.url = std::string(WithoutTrailingSlashes(hub_url)) + "/api/v1/nodes/" + std::string(node_id) +
            "/accounts/telemetry";
  if (!boost::urls::parse_uri(req.url)) return base::FailText("hub: invalid hub URL");
  req.headers.push_back("Content-Type: application/json");
  const std::string_view t = base::TrimSpace(token);
  if (!t.empty()) req.headers.push_back("Authorization: Bearer " + std::string(t));
  req.body = std::move(body);
  return req;
}

bool IsLoopbackHub(std::string_view hub_url) {
  auto u = boost::urls::parse_uri(hub_url);
  if (!u) return false;
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4:
      return u->host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6:
      return u->host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: {
      std::string host = base::AsciiLower(u->encoded_host().decode());
      if (!host.empty() && host.back() == '.') host.pop_back();
      return host == "localhost";
    }
    default:
      return false;
  }
}

std::function<void()> StartHubTelemetryLoop(HubTelemetryOptions opts) {
  if (opts.interval <= std::chrono::milliseconds::zero()) opts.interval = std::chrono::seconds(60);
  if (opts.limit <= std::chrono::milliseconds::zero()) opts.limit = std::chrono::seconds(8);
  auto st = std::make_shared<LoopState>();
  const std::string hub(WithoutTrailingSlashes(opts.hub_url));
  auto started = base::StartThread("hub telemetry", [st, opts = std::move(opts), hub] {
    pthread_setname_np(pthread_self(), "hub-telemetry");
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      report(opts, hub, *st);
      next += opts.interval;
      const auto now = std::chrono::steady_clock::now();
      // A report that overran a tick skips it, as a ticker drops ticks.
      while (next <= now) next += opts.interval;
      std::unique_lock lock(st->mu);
      if (st->cv.wait_until(lock, next, [&] { return st->stop; })) return;
    }
  });
  // Telemetry is optional: without a thread for it the node serves without.
  if (!started) return [] {};
  st->thread = std::move(*started);
  return [st] {
    {
      std::lock_guard hold(st->mu);
      st->stop = true;
      st->abort.store(true);
    }
    st->cv.notify_all();
    std::lock_guard hold(st->join_mu);
    if (st->thread.joinable() && st->thread.get_id() != std::this_thread::get_id()) st->thread.join();
  };
}

}  // namespace orv::cli
