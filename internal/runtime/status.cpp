// The emergency stop and status.
#include <optional>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "internal/accounts/records.h"
#include "internal/accounts/service.h"
#include "internal/base/json.h"
#include "internal/config/servers.h"
#include "internal/nodestore/nodestore.h"
#include "internal/runtime/runtime.h"
#include "internal/tunnel/tunnel.h"
#include "internal/workspace/roots.h"

namespace orv::runtime {
namespace {

// The audit record of a stop is written under the node's own scope: a client
// that gives up during the stop must not cost the record.
constexpr std::chrono::seconds kAuditDeadline{2};

struct StopResult {
  int cancelled_runs = 0;
  int closed_ptys = 0;
  // Terminals whose command still ran after the close; listed only when
  // there are any.
  std::vector<std::string> unclosed_ptys;
};
void WriteJson(base::JsonWriter& w, const StopResult& r) {
  w.BeginObject()
      .Key("cancelled_runs").Int(r.cancelled_runs)
      .Key("closed_ptys").Int(r.closed_ptys)
      .Field("ok", true);
  if (!r.unclosed_ptys.empty()) {
    w.Key("unclosed_ptys").BeginArray();
    for (const auto& id : r.unclosed_ptys) w.String(id);
    w.EndArray();
  }
  w.EndObject();
}

struct LocalStatus {
  std::vector<accounts::Public> account_pool;
  int64_t active_ptys = 0;
  std::optional<config::ServerProfile> active_server;
  int64_t daily_usd_cents = 0;
  int64_t paired_devices = 0;
  std::string mode;
  int64_t tunnels = 0;
};
// Keys in ascending byte order.
void WriteJson(base::JsonWriter& w, const LocalStatus& s) {
  w.BeginObject().Key("account_pool").BeginArray();
  for (const auto& p : s.account_pool) accounts::WritePublic(w, p);
  w.EndArray().Key("active_ptys").Int(s.active_ptys);
  if (s.active_server) {
    w.Key("active_server");
    config::WriteJson(w, *s.active_server);
  }
  w.Key("daily_usd_cents").Int(s.daily_usd_cents).Key("paired_devices").Int(s.paired_devices);
  w.Key("transport").BeginObject().Field("addr", "").Field("class", "").Field("mode", s.mode).EndObject();
  w.Key("tunnels").Int(s.tunnels).EndObject();
}

struct RemoteStatusResult {
  std::string mode;
};
void WriteJson(base::JsonWriter& w, const RemoteStatusResult& s) {
  w.BeginObject().Field("ok", true).Key("transport").BeginObject().Field("mode", s.mode).EndObject().EndObject();
}

}  // namespace

orvproto::Value Runtime::EmergencyStop() {
  StopResult r;
  // 1. Every agent run, waited for.
  if (agent_) r.cancelled_runs = agent_->CancelAll();
  // 2-3. Every terminal, taken in one step and closed all at once.
  if (terms_) {
    TerminalTable::CloseReport closed = terms_->CloseAll();
    r.closed_ptys = closed.taken;
    r.unclosed_ptys = std::move(closed.unclosed);
  }
  // 4. Tunnels, transport and pairing store are left alone.
  // 5. The audit record; a failure to write it is not reported.
  boost::json::object detail;
  detail["cancelled_runs"] = r.cancelled_runs;
  detail["closed_ptys"] = r.closed_ptys;
  const base::Context scope = base::Context::Background().WithTimeout(kAuditDeadline);
  // The stop has happened; a lost audit row must not undo or fail it.
  (void)nodestore::RecordAudit(store_.get(), scope, "computer_use.emergency_stop", boost::json::value(std::move(detail)));
  scope.Cancel();
  return orvproto::Value(r);
}

orvproto::Value Runtime::Status() {
  LocalStatus s;
  if (accts_) {
    if (auto c = accts_->DailyCents()) s.daily_usd_cents = *c;
    s.account_pool = accts_->List();
  }
  s.mode = transport_.Mode();
  if (s.mode.empty()) s.mode = layout_.Config.Transport;
  s.paired_devices = pairing_ ? static_cast<int64_t>(pairing_->List().size()) : 0;
  s.active_ptys = terms_ ? static_cast<int64_t>(terms_->Count()) : 0;
  s.tunnels = tunn_ ? tunn_->Count() : 0;
  if (auto p = config::ActiveServerProfile(layout_.Dir)) s.active_server = std::move(*p);
  return orvproto::Value(std::move(s));
}

orvproto::Value Runtime::RemoteStatus() {
  RemoteStatusResult s;
  s.mode = transport_.Mode();
  if (s.mode.empty()) s.mode = layout_.Config.Transport;
  return orvproto::Value(std::move(s));
}

base::Result<std::string> Runtime::WorkspaceRootDir() const {
  workspace::RootConfig roots;
  roots.workspaces = layout_.Config.Workspaces;
  roots.node_home = layout_.Dir;
  return workspace::WorkspaceRoot(roots);
}

}  // namespace orv::runtime
