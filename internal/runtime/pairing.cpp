#include "internal/runtime/pairing.h"

#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/auth/store.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/config/servers.h"
#include "internal/runtime/runtime.h"

namespace orv::runtime {
namespace {

struct PairCreated {
  std::string url;
  std::string server_mode;
  std::string hub_url;
};
// Key-table result: keys in ascending byte order.
void WriteJson(base::JsonWriter& w, const PairCreated& p) {
  w.BeginObject()
      .Field("hub_url", p.hub_url)
      .Field("server_mode", p.server_mode)
      .Field("url", p.url)
      .EndObject();
}

struct PairOk {};
void WriteJson(base::JsonWriter& w, const PairOk&) {
  w.BeginObject().Field("ok", true).EndObject();
}

constexpr std::array<orvproto::MethodSpec, 4> kPairingMethods{{
    {"pair.list", "", true},
    {"pair.create", "", true},
    {"pair.revoke", "", true},
    {"pair.redeem", ""},
}};

}  // namespace

std::span<const orvproto::MethodSpec> PairingMethods() { return kPairingMethods; }

bool IsPairingMethod(std::string_view method) {
  return orvproto::HasMethod(kPairingMethods, method);
}

base::Result<orvproto::Value> Runtime::Pairing(std::string_view method, std::string_view params) {
  auth::Store& store = *pairing_;
  if (method == "pair.list") return orvproto::Value(store.List());
  if (method == "pair.redeem") {
    ORV_TRY(device, auth::RedeemRequest(store, params));
    return orvproto::Value(std::move(device));
  }
  ORV_TRY(p, base::ParseParamsObject(params));
  if (method == "pair.revoke") {
    ORV_TRY(id, base::GetString(p, "id"));
    ORV_RETURN_IF_ERROR(store.Revoke(id.value_or("")));
    return orvproto::Value(PairOk{});
  }

  // pair.create.
  ORV_TRY(perms, base::GetStringList(p, "perms"));
  ORV_TRY(ttl, base::GetInt(p, "ttl_seconds"));
  ORV_TRY(mode_param, base::GetString(p, "server_mode"));
  ORV_TRY(hub_param, base::GetString(p, "hub_url"));

  // 1-3. Permissions (all seven by default), time to live, mode and hub.
  std::vector<std::string> wanted = perms.value_or(std::vector<std::string>{});
  if (wanted.empty()) wanted = auth::AllPermissions();
  const int64_t ttl_s = ttl.value_or(0);
  const std::chrono::seconds life = ttl_s > 0 ? std::chrono::seconds(ttl_s) : auth::kDefaultPairingTTL;
  auth::PairingEndpoint ep;
  ep.ServerMode = std::string(base::TrimSpace(mode_param.value_or("")));
  ep.HubURL = std::string(base::TrimSpace(hub_param.value_or("")));
  // 4. The LAN endpoint from the listen address.
  const config::File& cfg = layout_.Config;
  ep.LAN = config::HTTPEndpoint(cfg.ListenAddr);
  // 5. Without either parameter the active server profile decides.
  if (ep.ServerMode.empty() && ep.HubURL.empty()) {
    if (auto prof = config::ActiveServerProfile(layout_.Dir)) {
      ep.ServerMode = prof->Mode;
      ep.HubURL = prof->HubURL;
      ep.DirectOnly = prof->DirectOnly || prof->Mode == config::kModeLocalDirect;
    }
  }
  // 6. The relay endpoint.
  if (!ep.DirectOnly && ep.ServerMode != config::kModeLocalDirect) {
    ep.Relay = config::HTTPEndpoint(cfg.RelayURL);
  }
  // 7-8.
  PairCreated out;
  out.server_mode = ep.ServerMode;
  out.hub_url = ep.HubURL;
  ORV_TRY(uri, store.CreatePairingWithEndpoint(wanted, life, std::move(ep)));
  out.url = std::move(uri);
  return orvproto::Value(std::move(out));
}

}  // namespace orv::runtime
