/*
 * Answers the four pairing methods over the store that the runtime's Auth() returns. The handlers
 * check no caller themselves: the dispatcher has applied each row's local-only flag before it
 * calls them. Creating a pairing merges parameters, the active server profile and the node's
 * config into one endpoint, from which the store makes the URI; redeeming and revoking pass the
 * store's errors on unchanged.
 */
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

base::Result<orvproto::Value> List(Runtime& rt, const MethodCall&) {
  return orvproto::Value(rt.Auth()->List());
}

// The params are read by the pairing store: the redemption is signed over
// their exact bytes.
base::Result<orvproto::Value> Redeem(Runtime& rt, const MethodCall& c) {
  ORV_TRY(device, auth::RedeemRequest(*rt.Auth(), c.params));
  return orvproto::Value(std::move(device));
}

base::Result<orvproto::Value> Revoke(Runtime& rt, const MethodCall& c) {
  ORV_TRY(p, base::ParseParamsObject(c.params));
  ORV_TRY(id, base::GetString(p, "id"));
  // A missing id is passed on as an empty string, so it is the store that decides the answer.
  ORV_RETURN_IF_ERROR(rt.Auth()->Revoke(id.value_or("")));
  return orvproto::Value(PairOk{});
}

base::Result<orvproto::Value> Create(Runtime& rt, const MethodCall& c) {
  auth::Store& store = *rt.Auth();
  ORV_TRY(p, base::ParseParamsObject(c.params));
  ORV_TRY(perms, base::GetStringList(p, "perms"));
  ORV_TRY(ttl, base::GetInt(p, "ttl_seconds"));
  ORV_TRY(mode_param, base::GetString(p, "server_mode"));
  ORV_TRY(hub_param, base::GetString(p, "hub_url"));

  // 1-3. Permissions (all seven by default), time to live, mode and hub.
  std::vector<std::string> wanted = perms.value_or(std::vector<std::string>{});
  // An absent list and an empty one count the same: both ask for every permission.
  if (wanted.empty()) wanted = auth::AllPermissions();
  const int64_t ttl_s = ttl.value_or(0);
  // Zero, negative and absent values give the default. The upper limit is the store's to enforce:
  // 3601 comes back as its error.
  const std::chrono::seconds life = ttl_s > 0 ? std::chrono::seconds(ttl_s) : auth::kDefaultPairingTTL;
  auth::PairingEndpoint ep;
  // Trimmed before the emptiness test below, so a value of blanks counts as not given.
  ep.ServerMode = std::string(base::TrimSpace(mode_param.value_or("")));
  ep.HubURL = std::string(base::TrimSpace(hub_param.value_or("")));
  // 4. The LAN endpoint from the listen address.
  const config::Layout& layout = rt.Layout();
  const config::File& cfg = layout.Config;
  ep.LAN = config::HTTPEndpoint(cfg.ListenAddr);
  // 5. Without either parameter the active server profile decides.
  if (ep.ServerMode.empty() && ep.HubURL.empty()) {
    // A profile that can't be read is no error: mode and hub stay empty and the pairing is still
    // made.
    if (auto prof = config::ActiveServerProfile(layout.Dir)) {
      ep.ServerMode = prof->Mode;
      ep.HubURL = prof->HubURL;
      ep.DirectOnly = prof->DirectOnly || prof->Mode == config::kModeLocalDirect;
    }
  }
  // 6. The relay endpoint.
  if (!ep.DirectOnly && ep.ServerMode != config::kModeLocalDirect) {
    // The mode is tested beside the flag because a mode given as a parameter leaves DirectOnly
    // unset.
    ep.Relay = config::HTTPEndpoint(cfg.RelayURL);
  }
  // 7-8.
  PairCreated out;
  // Copied before the store call, which moves ep away.
  out.server_mode = ep.ServerMode;
  out.hub_url = ep.HubURL;
  ORV_TRY(uri, store.CreatePairingWithEndpoint(wanted, life, std::move(ep)));
  out.url = std::move(uri);
  return orvproto::Value(std::move(out));
}

// The third field is the local-only flag. pair.redeem goes without it, since the device calls from
// outside.
constexpr std::array<RuntimeMethod, 4> kPairingMethods{{
    {{"pair.list", "", true}, List},
    {{"pair.create", "", true}, Create},
    {{"pair.revoke", "", true}, Revoke},
    {{"pair.redeem", ""}, Redeem},
}};

}  // namespace

std::span<const RuntimeMethod> PairingMethods() { return kPairingMethods; }

}  // namespace orv::runtime
