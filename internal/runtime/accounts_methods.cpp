/*
 * Answers the account, server-profile and routing requests and stores a changed account route. A
 * request goes from HandleAccountMethod to its row in kAccountMethods, whose Run instance parses
 * the params, checks for the account service where the method needs it, and calls the handler.
 * Handlers return a Value, either ready JSON or a typed result, and hand failures back as errors.
 * Permissions and the local-only mark are only data in the rows here; the caller applies them
 * before the handler runs. Runtime::SetRoute stands apart from the table and updates the service,
 * the in-memory config and config.json in that order.
 */
#include "internal/runtime/accounts_methods.h"

#include <unistd.h>

#include <array>
#include <climits>
#include <utility>

#include <boost/json.hpp>

#include "internal/accounts/provider.h"
#include "internal/accounts/service.h"
#include "internal/accounts/telemetry.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/config/servers.h"
#include "internal/runtime/runtime.h"

namespace orv::runtime {
namespace {

namespace json = boost::json;

// A blank provider, or one the account service knows.
bool ProviderFilterOK(std::string_view provider) {
  const std::string_view p = base::TrimSpace(provider);
  return p.empty() || accounts::Known(p);
}

void WritePresets(base::JsonWriter& w, const std::vector<accounts::PlanPreset>& presets) {
  w.BeginArray();
  for (const auto& p : presets) accounts::WritePlanPreset(w, p);
  w.EndArray();
}

// Write errors are not checked call by call; one that makes the text unencodable surfaces here, at
// Take.
base::Result<orvproto::Value> Raw(base::JsonWriter& w) {
  ORV_TRY(bytes, w.Take());
  return orvproto::Value(orvproto::RawJSON{std::move(bytes)});
}

base::Result<orvproto::Value> TelemetryList(const AccountDeps& deps, const json::object& p) {
  ORV_TRY(provider, base::GetString(p, "provider"));
  ORV_TRY(label_param, base::GetString(p, "node_label"));
  const std::string prov = provider.value_or("");
  std::string label(base::TrimSpace(label_param.value_or("")));
  // The label was trimmed first, so one made only of spaces also falls back to the host label.
  if (label.empty()) label = deps.host_label;

  // The label must be settled before this call, because the export puts it into the slots.
  auto slots = deps.accts->ExportSanitizedTelemetry(deps.node_id, label);
  const std::string_view filter = base::TrimSpace(prov);
  if (!filter.empty()) {
    if (!accounts::Known(filter)) return base::Fail(accounts::kUnknownProvider);
    // Slots are compared by normalized name, so a filter such as " Claude " still finds its slots.
    // A name that is not known is an error, not an empty list.
    const std::string want = accounts::NormalizeProvider(filter);
    std::erase_if(slots, [&](const accounts::AccountSlotTelemetry& t) { return t.Provider != want; });
  }
  // Summarized after the filter, so the totals count just the slots that are listed.
  const accounts::TelemetrySummary summary = accounts::SummarizeTelemetry(slots);

  // Key-table result: keys in ascending byte order.
  base::JsonWriter w(base::JsonMode::kPlain);
  // The order comes from the sequence of calls below, so a new key has to be put at its sorted
  // place.
  w.BeginObject();
  w.Field("node_id", deps.node_id);
  w.Field("node_label", label);
  w.Key("presets");
  WritePresets(w, accounts::PresetsForProvider(prov));
  w.Key("slots").BeginArray();
  for (const auto& t : slots) accounts::WriteJson(w, t);
  w.EndArray();
  w.Key("summary");
  accounts::WriteJson(w, summary);
  w.EndObject();
  return Raw(w);
}

// Does not touch the account service, so it also answers on a node without one.
base::Result<orvproto::Value> PresetsList(const AccountDeps&, const json::object& p) {
  ORV_TRY(provider, base::GetString(p, "provider"));
  const std::string prov = provider.value_or("");
  if (!ProviderFilterOK(prov)) return base::Fail(accounts::kUnknownProvider);
  base::JsonWriter w(base::JsonMode::kPlain);
  WritePresets(w, accounts::PresetsForProvider(prov));
  return Raw(w);
}

// Both reads of the params come before Calibrate, so malformed params change nothing.
base::Result<orvproto::Value> SlotCalibrate(const AccountDeps& deps, const json::object& p) {
  ORV_TRY(id, base::GetString(p, "id"));
  ORV_TRY(req, accounts::ReadCalibrateRequest(p));
  const std::string slot = id.value_or("");
  ORV_RETURN_IF_ERROR(deps.accts->Calibrate(slot, req));
  // The calibration stays applied even when this read fails.
  ORV_TRY(t, deps.accts->SlotTelemetry(slot, deps.node_id, deps.host_label));
  return orvproto::Value(std::move(t));
}

// Weighs this node's slots against telemetry of other nodes, which comes entirely from the
// request. The provider is not checked here; RecommendTaskRoute reports an unknown one.
base::Result<orvproto::Value> RouteRecommend(const AccountDeps& deps, const json::object& p) {
  ORV_TRY(provider, base::GetString(p, "provider"));
  ORV_TRY(min_pct, base::GetInt(p, "min_remaining_pct"));
  std::vector<accounts::AccountSlotTelemetry> peers;
  // Absent or null means no peers; any other value that is not an array is a type error.
  if (auto it = p.find("peer_telemetry"); it != p.end() && !it->value().is_null()) {
    const json::array* arr = it->value().if_array();
    if (arr == nullptr) return base::Fail(base::Error(base::kJsonType).Wrap("peer_telemetry"));
    // Both limits are checked before any entry is decoded.
    if (arr->size() > kMaxPeerTelemetrySlots) return base::Fail(kPeerTelemetrySlots);
    // This pass only counts. Entries without a quotas array are skipped and left to the decoding
    // loop below. One slot with 17 quotas refuses the whole request.
    for (const json::value& v : *arr) {
      const json::object* o = v.if_object();
      if (o == nullptr) continue;
      auto q = o->find("quotas");
      if (q == o->end()) continue;
      if (const json::array* qs = q->value().if_array(); qs && qs->size() > kMaxPeerTelemetryQuotas) {
        return base::Fail(kPeerTelemetryQuotas);
      }
    }
    peers.reserve(arr->size());
    // One entry that cannot be decoded fails the request; no route is computed from the rest.
    for (const json::value& v : *arr) {
      auto t = accounts::ReadSlotTelemetry(v);
      if (!t) return base::Fail(t.error().Prefix("peer_telemetry"));
      peers.push_back(std::move(*t));
    }
  }
  auto local = deps.accts->ExportSanitizedTelemetry(deps.node_id, deps.host_label);
  ORV_TRY(rec, accounts::RecommendTaskRoute(provider.value_or(""), deps.node_id, deps.host_label,
                                          local, peers, min_pct.value_or(0), base::SysTime{}));
  return orvproto::Value(std::move(rec));
}

// Shared end of the four profile handlers: each answers with the whole store, so a client sees the
// state after its change.
base::Result<orvproto::Value> ProfileStore(base::Result<config::ServerStore> store) {
  if (!store) return base::Fail(store.error());
  return orvproto::Value(std::move(*store));
}

base::Result<orvproto::Value> ProfileList(const AccountDeps& deps, const json::object&) {
  return ProfileStore(config::LoadServerStore(deps.node_home));
}

// The params object itself is the profile; there is no key around it.
base::Result<orvproto::Value> ProfileAdd(const AccountDeps& deps, const json::object& p) {
  ORV_TRY(profile, config::ServerProfileFromJson(p));
  return ProfileStore(config::AddServerProfile(deps.node_home, std::move(profile)));
}

base::Result<orvproto::Value> ProfileSelect(const AccountDeps& deps, const json::object& p) {
  // A missing id goes on as empty text, and the config call decides what to do with it.
  ORV_TRY(id, base::GetString(p, "id"));
  return ProfileStore(config::SelectServerProfile(deps.node_home, id.value_or("")));
}

base::Result<orvproto::Value> ProfileRemove(const AccountDeps& deps, const json::object& p) {
  ORV_TRY(id, base::GetString(p, "id"));
  return ProfileStore(config::RemoveServerProfile(deps.node_home, id.value_or("")));
}

using Handler = base::Result<orvproto::Value> (*)(const AccountDeps& deps, const json::object& p);

// The row handler of one method: the params as one JSON object, read once
// here; a method of the account service answers "not available" on a node
// without one.
template <Handler F, bool kNeedsService = false>
base::Result<orvproto::Value> Run(const AccountDeps& deps, std::string_view method,
                                  std::string_view params) {
  ORV_TRY(p, base::ParseParamsObject(params));
  // Handlers use deps.accts without a null check of their own, so a row whose handler needs the
  // service must pass true.
  if (kNeedsService && deps.accts == nullptr) {
    return base::Fail(base::Error(kNotAvailable).Wrap(method));
  }
  return F(deps, p);
}

// A third value of true marks a method as local only. The array length is written out, so a new
// row needs a higher count.
constexpr std::array<AccountMethod, 8> kAccountMethods{{
    {{"account.telemetry.list", "workspace.read"}, Run<TelemetryList, true>},
    {{"account.presets.list", "workspace.read"}, Run<PresetsList>},
    {{"account.slot.calibrate", "workspace.write"}, Run<SlotCalibrate, true>},
    {{"server.profile.list", "workspace.read"}, Run<ProfileList>},
    {{"server.profile.add", "workspace.write", true}, Run<ProfileAdd>},
    {{"server.profile.select", "workspace.write", true}, Run<ProfileSelect>},
    {{"server.profile.remove", "workspace.write", true}, Run<ProfileRemove>},
    {{"task.route.recommend", "workspace.read"}, Run<RouteRecommend, true>},
}};

}  // namespace

std::span<const AccountMethod> AccountMethods() { return kAccountMethods; }

// Searches the same rows as the dispatch, so the two cannot disagree about a name.
bool IsAccountMethod(std::string_view method) {
  return orvproto::FindRow(AccountMethods(), method) != nullptr;
}

std::string HostNodeLabel() {
  // Zeroed, and gethostname is given one byte less, so the text stays terminated even if a long
  // name fills the space without a terminator.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(base::TrimSpace(buf));
}

base::Result<orvproto::Value> HandleAccountMethod(const AccountDeps& deps, std::string_view method,
                                                  std::string_view params) {
  const AccountMethod* row = orvproto::FindRow(AccountMethods(), method);
  if (row == nullptr) return base::Fail(kUnknownMethod);
  // The name is passed on for the "not available" error, which is wrapped with it.
  return row->handler(deps, method, params);
}

// ---- Runtime::SetRoute ----

base::Result<> Runtime::SetRoute(std::string_view strategy, std::string_view pinned) {
  // The service judges the strategy first; if it refuses, neither the config in memory nor the
  // file is touched.
  if (auto ok = accts_->SetRoute(strategy, pinned); !ok) return ok;
  // Held until the file is written, so two calls cannot mix their changes to layout_ and
  // config.json.
  std::lock_guard lock(config_mu_);
  layout_.Config.RouteStrategy = std::string(strategy);
  layout_.Config.PinnedAccount = std::string(pinned);
  // A locked read-modify-write of config.json, so a change made meanwhile by
  // the command line is kept.
  auto saved = config::Update(layout_.Dir, [&](config::File& f) -> base::Result<> {
    f.RouteStrategy = std::string(strategy);
    f.PinnedAccount = std::string(pinned);
    return {};
  });
  // By now the service and layout_ already hold the new route; the error tells the caller that it
  // was not stored.
  if (!saved) return base::Fail(saved.error());
  return {};
}

}  // namespace orv::runtime
