// The request dispatcher: the one method table (the runtime's own rows and the
// join of every owner's rows with its handler), its lookup, local-only rule
// and permission, and the methods the runtime answers itself.
#include <optional>
#include <span>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "internal/base/json.h"
#include "internal/runtime/accounts_methods.h"
#include "internal/discover/methods.h"
#include "internal/base/text.h"
#include "internal/nodestore/nodestore.h"
#include "internal/redact/redact.h"
#include "internal/runtime/method_table.h"
#include "internal/runtime/pairing.h"
#include "internal/runtime/runtime.h"
#include "internal/runtime/sessions.h"
#include "internal/tunnel/discover.h"
#include "internal/tunnel/tunnel.h"
#include "internal/workspace/methods.h"
#include "pkg/orvproto/validate.h"

namespace orv::runtime {
namespace {

namespace json = boost::json;

// The bare success.
struct Ok {};
void WriteJson(base::JsonWriter& w, const Ok&) { w.BeginObject().Field("ok", true).EndObject(); }

struct TunnelOpened {
  std::string id;
  int port = 0;
};
void WriteJson(base::JsonWriter& w, const TunnelOpened& t) {
  w.BeginObject().Field("id", t.id).Field("port", t.port).EndObject();
}

// The answer to hitl.respond.
struct HitlAnswer {
  agentrun::HITLAnswer a;
};
// Key-table result: keys in ascending byte order.
void WriteJson(base::JsonWriter& w, const HitlAnswer& answer) {
  const agentrun::HITLAnswer& a = answer.a;
  w.BeginObject().Key("cards_returned_to_inbox").Int(a.cards_returned).Key("item");
  nodestore::WriteJson(w, a.item);
  w.Key("unblocked").Bool(a.unblocked).EndObject();
}

base::Error NotAvailable(std::string_view method) {
  return base::Error(kNotAvailable).Wrap(method);
}

}  // namespace

base::Result<orvproto::Value> AnswerNotAvailableYet(Runtime&, const MethodCall& call) {
  return base::Fail(NotAvailable(call.method));
}

base::Result<orvproto::Value> AnswerUnknownToRuntime(Runtime&, const MethodCall&) {
  return base::Fail(kUnknownMethod);
}

namespace {

// An owner's row joined to the runtime's call: adapt(handler) makes the
// runtime's handler; a row without a handler stays without one, for the
// table check to refuse.
template <class H, class Adapt>
MethodRow Join(const orvproto::MethodRowOf<H>& r, Adapt adapt) {
  MethodRow row{r.spec, nullptr};
  if (r.handler != nullptr) row.handler = adapt(r.handler);
  return row;
}

// Appends an owner's rows, each joined by adapt (walked by index, as in
// orvproto::FindRow).
template <class H, class Adapt>
void JoinAll(std::vector<MethodRow>& out, std::span<const orvproto::MethodRowOf<H>> rows, Adapt adapt) {
  for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(Join(rows[i], adapt));
}

}  // namespace

std::vector<MethodRow> Runtime::BuildMethodTable() {
  using R = base::Result<orvproto::Value>;
  const RuntimeMethod own[] = {
      {{"ping", "", false, true}, [](Runtime&, const MethodCall&) -> R { return orvproto::Value(Ok{}); }},
      {{"status", ""},
       [](Runtime& rt, const MethodCall& c) -> R {
         return c.caller.Local ? rt.Status() : rt.RemoteStatus();
       }},
      {{"tunnel.open", "tunnel"},
       [](Runtime& rt, const MethodCall& c) { return rt.TunnelOpen(c.ctx, c.caller, c.params); }},
      {{"tunnel.close", "tunnel"},
       [](Runtime& rt, const MethodCall& c) { return rt.TunnelClose(c.caller, c.params); }},
      {{"ports.discover", "tunnel"},
       [](Runtime& rt, const MethodCall& c) { return rt.PortsDiscover(c.ctx); }},
      {{"bot.share", "bot.share", false, true},
       [](Runtime&, const MethodCall&) -> R { return base::Fail(kBotShareUnsupported); }},
      {{"hitl.respond", "board.write"},
       [](Runtime& rt, const MethodCall& c) { return rt.HitlRespond(c.ctx, c.params); }},
      // Parameters ignored, not decoded. Urgent: never behind long requests.
      {{.name = "node.emergency_stop", .permission = "pty", .urgent = true},
       [](Runtime& rt, const MethodCall&) -> R { return rt.EmergencyStop(); }},
      {{.name = "computer_use.emergency_stop", .permission = "pty", .urgent = true},
       [](Runtime& rt, const MethodCall&) -> R { return rt.EmergencyStop(); }},
      // The interface server answers it; the runtime keeps only its
      // local-only rule.
      {{"appserver.set_mode", "", true}, AnswerUnknownToRuntime},
  };
  std::vector<MethodRow> rows;
  auto same = [](MethodHandler h) { return h; };
  JoinAll(rows, std::span<const RuntimeMethod>(own), same);
  for (MethodRow& r : rows) {
    if (r.handler && *r.handler.target<MethodHandler>() == AnswerUnknownToRuntime) r.runtime_answers = false;
  }
  JoinAll(rows, PairingMethods(), same);
  JoinAll(rows, workspace::Methods(), [](workspace::MethodHandler h) {
    return [h](Runtime& rt, const MethodCall& c) { return rt.Workspace(c.ctx, c.caller, h, c.params); };
  });
  JoinAll(rows, SessionMethods(), [](SessionHandler h) {
    return [h](Runtime& rt, const MethodCall& c) { return h(c.ctx, rt.SessionDepsOf(), c.caller, c.params); };
  });
  JoinAll(rows, discover::Methods(), [](discover::MethodHandler h) {
    return [h](Runtime& rt, const MethodCall& c) { return rt.Discover(c.ctx, h, c.params); };
  });
  JoinAll(rows, AccountMethods(), [](AccountHandler h) {
    return [h](Runtime& rt, const MethodCall& c) {
      AccountDeps deps{rt.accts_.get(), rt.layout_.Config.NodeID, rt.layout_.Dir, HostNodeLabel()};
      return h(deps, c.method, c.params);
    };
  });
  JoinAll(rows, TerminalTable::Methods(), [](TerminalTable::Handler h) {
    return [h](Runtime& rt, const MethodCall& c) {
      return ((*rt.terms_).*h)(c.ctx, c.caller, c.params, [&rt] { return rt.WorkspaceRootDir(); });
    };
  });
  return rows;
}

base::Result<> CheckMethodTable(std::span<const MethodRow> rows) {
  std::unordered_map<std::string_view, int> seen;
  for (const MethodRow& r : rows) {
    if (r.spec.name.empty()) return base::Fail(base::Error(kMethodTable).Wrap("a row without a name"));
    if (!r.handler) return base::Fail(base::Error(kMethodTable).Wrap("no handler: " + std::string(r.spec.name)));
    if (++seen[r.spec.name] > 1) {
      return base::Fail(base::Error(kMethodTable).Wrap("two rows: " + std::string(r.spec.name)));
    }
  }
  return {};
}

std::span<const MethodRow> MethodTable() {
  static const std::vector<MethodRow> rows = Runtime::BuildMethodTable();
  return rows;
}

const MethodRow* FindMethod(std::string_view method) {
  // Looked up several times per request (the server's lane, then dispatch):
  // a hash of the names, built once.
  static const std::unordered_map<std::string_view, const MethodRow*> by_name = [] {
    std::unordered_map<std::string_view, const MethodRow*> m;
    for (const MethodRow& r : MethodTable()) m.emplace(r.spec.name, &r);
    return m;
  }();
  auto it = by_name.find(method);
  return it == by_name.end() ? nullptr : it->second;
}

std::optional<std::string_view> MethodPermission(std::string_view method) {
  const MethodRow* r = FindMethod(method);
  if (r == nullptr || r->spec.permission.empty()) return std::nullopt;
  return r->spec.permission;
}

const std::vector<std::string_view>& KnownMethods() {
  static const std::vector<std::string_view> all = [] {
    std::vector<std::string_view> v;
    for (const MethodRow& r : MethodTable()) {
      if (r.runtime_answers) v.push_back(r.spec.name);
    }
    return v;
  }();
  return all;
}

bool LocalOnlyMethod(std::string_view method) {
  const MethodRow* r = FindMethod(method);
  return r != nullptr && r->spec.local_only;
}

bool UrgentMethod(std::string_view method) {
  const MethodRow* r = FindMethod(method);
  return r != nullptr && r->spec.urgent;
}

bool NonBlockingMethod(std::string_view method) {
  const MethodRow* r = FindMethod(method);
  // A name without a row is answered at once as unknown.
  return r == nullptr || r->spec.non_blocking;
}

bool NonBlockingRequest(std::string_view method, std::string_view params) {
  if (NonBlockingMethod(method)) return true;
  if (method != "pty.data") return false;
  // Params the handler refuses are refused at once as well.
  auto members = base::ScanObject(params.empty() ? std::string_view("{}") : params);
  if (!members) return true;
  for (const auto& m : *members) {
    if (m.key == "data" && m.raw != "null" && m.raw != R"("")") return false;
  }
  return true;
}

base::Result<orvproto::Value> Runtime::Handle(const base::Context& ctx, const auth::Caller& caller,
                                              const orvproto::Request& req) {
  auto out = Dispatch(ctx, caller, req);
  if (!out && !caller.Local) {
    // Error texts can carry paths and credentials from tool output: a paired
    // device gets them scrubbed. The identity chain is kept.
    redact::Map m;
    std::string text = m.Apply(out.error().message());
    if (text != out.error().message()) return base::Fail(out.error().WithText(std::move(text)));
  }
  return out;
}

base::Result<orvproto::Value> Runtime::Dispatch(const base::Context& ctx,
                                                const auth::Caller& caller,
                                                const orvproto::Request& req) {
  const MethodRow* row = FindMethod(req.Method);
  // 1. Local-only rule, before any permission.
  if (row != nullptr && row->spec.local_only && !caller.Local) {
    return base::Fail(kLocalIPCRequired);
  }
  // 2. Permission rule.
  if (row != nullptr && !row->spec.permission.empty()) {
    ORV_RETURN_IF_ERROR(caller.Allows(row->spec.permission));
  }
  if (closed_.load() || read_only_) return base::Fail(kClosed);
  // 3. The method's handler. Anything else, the subscription methods
  // included (the interface server answers those), is unknown.
  if (row == nullptr || !row->runtime_answers) return base::Fail(kUnknownMethod);
  return row->handler(*this, MethodCall{ctx, caller, req.Method, req.Params});
}

SessionDeps Runtime::SessionDepsOf() const {
  SessionDeps deps{store_.get(), agent_.get(), accts_.get(), {}};
  deps.roots.workspaces = layout_.Config.Workspaces;
  deps.roots.node_home = layout_.Dir;
  return deps;
}

base::Result<orvproto::Value> Runtime::Workspace(const base::Context& ctx,
                                                 const auth::Caller& caller,
                                                 workspace::MethodHandler handler,
                                                 std::string_view params) {
  workspace::MethodEnv env;
  env.roots.workspaces = layout_.Config.Workspaces;
  env.roots.node_home = layout_.Dir;
  env.allow_main_write = layout_.Config.AllowMainWrite;
  env.annotations_file = ann_;
  nodestore::Store* store = store_.get();
  env.project_root = [store, &ctx](const std::string& id) -> base::Result<std::string> {
    ORV_TRY(p, store->GetProject(ctx, id));
    return store->ValidateProjectRoot(ctx, p.RootPath);
  };
  env.local = caller.Local;
  ORV_TRY(out, handler(ctx, env, params));
  // The handlers' results come from the node's own writer (plain mode).
  return orvproto::Value(orvproto::EncodedJSON{std::move(out)});
}

base::Result<orvproto::Value> Runtime::Discover(const base::Context& ctx,
                                                discover::MethodHandler handler,
                                                std::string_view params) {
  discover::MethodEnv env;  // discovery and import options left at their defaults
  env.store = store_.get();
  env.ensure_project = [deps = SessionDepsOf()](const base::Context& c, std::string_view id) {
    return EnsureProjectID(c, deps, id);
  };
  ORV_TRY(out, handler(ctx, env, params));
  return orvproto::Value(orvproto::RawJSON{std::move(out)});
}

base::Result<orvproto::Value> Runtime::TunnelOpen(const base::Context& ctx, const auth::Caller& caller,
                                                  std::string_view params) {
  ORV_TRY(p, base::ParseParamsObject(params));
  ORV_TRY(port, base::GetInt(p, "port"));
  // Tunnels of local callers belong to "local", which no remote device is.
  const std::string owner = caller.Local ? std::string(tunnel::kLocalOwner) : caller.DeviceID;
  auto t = tunn_->OpenFor(owner, port.value_or(0));
  if (!t) return base::Fail(t.error());
  std::shared_ptr<tunnel::Tunnel> tun = *t;
  if (!caller.Local && !caller.DeviceID.empty()) {
    // Revoking the device closes the tunnel; closing the tunnel forgets the
    // registration. A device revoked meanwhile gets its tunnel closed at once.
    const std::string key = "tunnel:" + tun->ID();
    auth::Live& live = LiveSet();
    std::weak_ptr<tunnel::Tunnel> weak = tun;
    live.Register(caller.DeviceID, key, [weak] {
      // Revocation: the tunnel is gone either way.
      if (auto t = weak.lock()) (void)t->Close();
    });
    tun->SetOnClose([&live, device = caller.DeviceID, key] { live.Unregister(device, key); });
  }
  // A client that gave up meanwhile never learns the tunnel's id: it goes
  // again rather than holding a place in the tunnel table until it idles out.
  if (ctx.Done()) {
    (void)tun->Close();
    return base::Fail(base::ContextError(ctx));
  }
  return orvproto::Value(TunnelOpened{tun->ID(), tun->Port()});
}

base::Result<orvproto::Value> Runtime::TunnelClose(const auth::Caller& caller,
                                                   std::string_view params) {
  ORV_TRY(p, base::ParseParamsObject(params));
  ORV_TRY(id, base::GetString(p, "id"));
  auto r = tunn_->CloseFor(id.value_or(""), caller.DeviceID, caller.Local);
  if (!r) {
    if (base::Is(r.error(), tunnel::kForbidden)) return base::Fail(orvproto::kPermissionDenied);
    return base::Fail(r.error());
  }
  return orvproto::Value(Ok{});
}

base::Result<orvproto::Value> Runtime::PortsDiscover(const base::Context& ctx) {
  return orvproto::Value(tunnel::Discover(ctx));
}

base::Result<orvproto::Value> Runtime::HitlRespond(const base::Context& ctx,
                                                   std::string_view params) {
  ORV_TRY(p, base::ParseParamsObject(params));
  ORV_TRY(id, base::GetString(p, "id"));
  ORV_TRY(decision, base::GetString(p, "decision"));
  ORV_TRY(note, base::GetString(p, "note"));

  ORV_TRY(answer, agent_->AnswerHITL(ctx, id.value_or(""), decision.value_or(""),
                                     note.value_or("")));
  return orvproto::Value(HitlAnswer{std::move(answer)});
}

}  // namespace orv::runtime
