// The shell's address rules per call: the server-URL rule and the
// preview-address rule over a mix of accepted and refused URLs, and the URL
// parser on an international host (IDNA). Reference in the same run: Boost.URL
// reading the same texts (RFC 3986 syntax only, no host rules).
#include <benchmark/benchmark.h>

#include <boost/url/parse.hpp>
#include <string>
#include <vector>

#include "desktop/core/security.h"
#include "desktop/core/server_url.h"
#include "desktop/core/url.h"

namespace {

const std::vector<std::string>& Inputs() {
  static const std::vector<std::string> kInputs = {
      "https://hub.example.com",        "HTTPS://Hub.Example.COM:8443/hub/", "http://127.0.0.1:00080/",
      "http://localhost:5173/app",      "https://[::ffff:10.0.0.1]",         "http://hub.local:8080",
      "https://127.1",                  "https://user@hub.example.com",      "https://169.254.169.254",
      "http://example.com",             "https://metadata.google.internal",  "https://h.example/a/../b/./c",
      "https://[fe80::1%25eth0]",       "ftp://example.com",                 "https://a..example.com",
      "https://hub.example.com/?a=1",
  };
  return kInputs;
}

void BM_ValidateServerUrl(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& in : Inputs()) benchmark::DoNotOptimize(orv::desktop::validate_server_url(in));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Inputs().size()));
}
BENCHMARK(BM_ValidateServerUrl);

void BM_ValidatePreviewUrl(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& in : Inputs()) benchmark::DoNotOptimize(orv::desktop::validate_preview_url(in));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Inputs().size()));
}
BENCHMARK(BM_ValidatePreviewUrl);

void BM_ParseUrlIdna(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orv::desktop::ParseUrl("https://b\xC3\xBC" "cher.example/a/b"));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseUrlIdna);

void BM_ReferenceBoostUrl(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& in : Inputs()) benchmark::DoNotOptimize(boost::urls::parse_uri(in));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Inputs().size()));
}
BENCHMARK(BM_ReferenceBoostUrl);

}  // namespace
