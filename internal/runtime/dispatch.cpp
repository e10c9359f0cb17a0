// The request dispatcher: local-only rule, permission table, and the methods
// the runtime answers itself.
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <boost/json.hpp>

#include "internal/base/json.h"
#include "internal/runtime/accounts_methods.h"
#include "internal/discover/methods.h"
#include "internal/base/text.h"
#include "internal/nodestore/nodestore.h"
#include "internal/redact/redact.h"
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

struct MethodRule {
  std::string_view method;
  std::string_view permission;
};

// The permission table: every method that needs a permission.
constexpr std::array<MethodRule, 51> kPermissionTable{{
    {"tree.list", "workspace.read"},
    {"file.read", "workspace.read"},
    {"file.write", "workspace.write"},
    {"git.diff", "git.diff"},
    {"git.annotate", "git.diff"},
    {"git.status", "git.diff"},
    {"git.conflicts", "git.diff"},
    {"git.commit", "workspace.write"},
    {"git.push", "workspace.write"},
    {"git.pr.create", "workspace.write"},
    {"worktree.list", "workspace.read"},
    {"worktree.create", "workspace.write"},
    {"worktree.remove", "workspace.write"},
    {"test.run", "pty"},
    {"pty.open", "pty"},
    {"pty.data", "pty"},
    {"pty.resize", "pty"},
    {"pty.signal", "pty"},
    {"pty.close", "pty"},
    {"tunnel.open", "tunnel"},
    {"tunnel.close", "tunnel"},
    {"ports.discover", "tunnel"},
    {"bot.share", "bot.share"},
    {"workspace.projects.list", "workspace.read"},
    {"workspace.projects.add", "workspace.write"},
    {"workspace.projects.remove", "workspace.write"},
    {"session.create", "workspace.write"},
    {"session.list", "workspace.read"},
    {"session.get", "workspace.read"},
    {"session.events", "workspace.read"},
    {"session.cancel", "workspace.write"},
    {"bot.dispatch", "workspace.write"},
    {"hitl.list", "workspace.read"},
    {"hitl.respond", "board.write"},
    {"inbox.sync", "workspace.read"},
    {"board.list", "workspace.read"},
    {"board.create", "board.write"},
    {"board.move", "board.write"},
    {"cli.discover", "workspace.read"},
    {"session.discover_native", "workspace.read"},
    {"session.import_native", "workspace.write"},
    {"account.telemetry.list", "workspace.read"},
    {"account.presets.list", "workspace.read"},
    {"account.slot.calibrate", "workspace.write"},
    {"server.profile.list", "workspace.read"},
    {"server.profile.add", "workspace.write"},
    {"server.profile.select", "workspace.write"},
    {"server.profile.remove", "workspace.write"},
    {"task.route.recommend", "workspace.read"},
    {"node.emergency_stop", "pty"},
    {"computer_use.emergency_stop", "pty"},
}};

constexpr std::array<std::string_view, 7> kLocalOnly{
    "pair.list",          "pair.create",           "pair.revoke",           "appserver.set_mode",
    "server.profile.add", "server.profile.select", "server.profile.remove",
};

// Methods without a permission that the node answers.
constexpr std::array<std::string_view, 6> kFreeMethods{"ping",        "status",      "pair.list",
                                                       "pair.create", "pair.revoke", "pair.redeem"};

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

struct HitlAnswer {
  nodestore::HITLItem item;
  bool unblocked = false;
  int64_t cards_returned = 0;
};
// Key-table result: keys in ascending byte order.
void WriteJson(base::JsonWriter& w, const HitlAnswer& a) {
  w.BeginObject().Key("cards_returned_to_inbox").Int(a.cards_returned).Key("item");
  nodestore::WriteJson(w, a.item);
  w.Key("unblocked").Bool(a.unblocked).EndObject();
}

base::Error NotAvailable(std::string_view method) {
  return base::Error(ErrNotAvailable).Wrap(method);
}

}  // namespace

std::optional<std::string_view> MethodPermission(std::string_view method) {
  for (const MethodRule& r : kPermissionTable) {
    if (r.method == method) return r.permission;
  }
  return std::nullopt;
}

const std::vector<std::string_view>& KnownMethods() {
  static const std::vector<std::string_view> all = [] {
    std::vector<std::string_view> v(kFreeMethods.begin(), kFreeMethods.end());
    for (const MethodRule& r : kPermissionTable) v.push_back(r.method);
    return v;
  }();
  return all;
}

bool LocalOnlyMethod(std::string_view method) {
  return std::find(kLocalOnly.begin(), kLocalOnly.end(), method) != kLocalOnly.end();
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
  const std::string& method = req.Method;
  // 1. Local-only rule, before any permission.
  if (!caller.Local && LocalOnlyMethod(method)) return base::Fail(ErrLocalIPCRequired);
  // 2. Permission rule.
  if (auto perm = MethodPermission(method)) {
    if (auto ok = caller.Allows(*perm); !ok) return base::Fail(ok.error());
  }
  if (closed_.load()) return base::Fail(ErrClosed);

  // 3. The method, by exact name.
  if (method == "ping") return orvproto::Value(Ok{});
  if (workspace::IsWorkspaceMethod(method)) return Workspace(ctx, caller, method, req.Params);
  if (IsSessionMethod(method)) {
    SessionDeps deps{store_.get(), agent_.get(), accts_.get(), {}};
    deps.roots.workspaces = layout_.Config.Workspaces;
    deps.roots.node_home = layout_.Dir;
    return HandleSessionMethod(ctx, deps, caller, method, req.Params);
  }
  if (discover::IsDiscoverMethod(method)) return Discover(ctx, method, req.Params);
  if (IsAccountMethod(method)) {
    AccountDeps deps{accts_.get(), layout_.Config.NodeID, layout_.Dir, HostNodeLabel()};
    return HandleAccountMethod(deps, method, req.Params);
  }
  if (method == "tunnel.open") return TunnelOpen(caller, req.Params);
  if (method == "tunnel.close") return TunnelClose(caller, req.Params);
  if (method == "ports.discover") return PortsDiscover(ctx);
  if (method == "hitl.respond") return HitlRespond(ctx, req.Params);
  if (method == "bot.share") return base::Fail(ErrBotShareUnsupported);
  if (IsPairingMethod(method)) return Pairing(method, req.Params);
  if (method == "status") return caller.Local ? Status() : RemoteStatus();
  if (method == "node.emergency_stop" || method == "computer_use.emergency_stop") {
    return EmergencyStop();  // parameters ignored, not decoded
  }
  if (method.starts_with("pty.")) {
    return terms_->Handle(caller, method, req.Params, [this] { return WorkspaceRootDir(); });
  }
  // Methods of the node whose services come later.
  if (method != "appserver.set_mode" &&
      std::find(KnownMethods().begin(), KnownMethods().end(), method) != KnownMethods().end()) {
    return base::Fail(NotAvailable(method));
  }
  // 4. Anything else, appserver.set_mode and the subscription methods
  // included (the interface server answers those).
  return base::Fail(ErrUnknownMethod);
}

base::Result<orvproto::Value> Runtime::Workspace(const base::Context& ctx,
                                                 const auth::Caller& caller,
                                                 std::string_view method,
                                                 std::string_view params) {
  workspace::MethodEnv env;
  env.roots.workspaces = layout_.Config.Workspaces;
  env.roots.node_home = layout_.Dir;
  env.allow_main_write = layout_.Config.AllowMainWrite;
  env.annotations_file = ann_;
  nodestore::Store* store = store_.get();
  env.project_root = [store, &ctx](const std::string& id) -> base::Result<std::string> {
    auto p = store->GetProject(ctx, id);
    if (!p) return base::Fail(p.error());
    return store->ValidateProjectRoot(ctx, p->RootPath);
  };
  env.local = caller.Local;
  auto out = workspace::HandleMethod(ctx, env, method, params);
  if (!out) return base::Fail(out.error());
  return orvproto::Value(orvproto::RawJSON{std::move(*out)});
}

base::Result<orvproto::Value> Runtime::Discover(const base::Context& ctx, std::string_view method,
                                                std::string_view params) {
  discover::MethodEnv env;  // discovery and import options left at their defaults
  env.store = store_.get();
  env.ensure_project = [this](const base::Context& c, std::string_view id) {
    return EnsureProjectID(c, id);
  };
  auto out = discover::HandleMethod(ctx, env, method, params);
  if (!out) return base::Fail(out.error());
  return orvproto::Value(orvproto::RawJSON{std::move(*out)});
}

base::Result<std::string> Runtime::EnsureProjectID(const base::Context& ctx, std::string_view id) {
  workspace::RootConfig roots;
  roots.workspaces = layout_.Config.Workspaces;
  roots.node_home = layout_.Dir;
  nodestore::Store* store = store_.get();
  return workspace::EnsureProjectID(
      roots, id,
      [store, &ctx](const std::string& pid) -> base::Result<> {
        auto p = store->GetProject(ctx, pid);
        if (!p) return base::Fail(p.error());
        return {};
      },
      [store, &ctx](const std::string& name, const std::string& root,
                    const std::string& branch) -> base::Result<std::string> {
        auto p = store->AddProject(ctx, name, root, branch);
        if (!p) return base::Fail(p.error());
        return p->ID;
      });
}

base::Result<orvproto::Value> Runtime::TunnelOpen(const auth::Caller& caller,
                                                  std::string_view params) {
  auto p = base::ParseParamsObject(params);
  if (!p) return base::Fail(p.error());
  auto port = base::GetInt(*p, "port");
  if (!port) return base::Fail(port.error());
  // Tunnels of local callers belong to "local", which no remote device is.
  const std::string owner = caller.Local ? std::string(tunnel::kLocalOwner) : caller.DeviceID;
  auto t = tunn_->OpenFor(owner, port->value_or(0));
  if (!t) return base::Fail(t.error());
  std::shared_ptr<tunnel::Tunnel> tun = *t;
  if (!caller.Local && !caller.DeviceID.empty()) {
    // Revoking the device closes the tunnel; closing the tunnel forgets the
    // registration. A device revoked meanwhile gets its tunnel closed at once.
    const std::string key = "tunnel:" + tun->ID();
    auth::Live& live = LiveSet();
    std::weak_ptr<tunnel::Tunnel> weak = tun;
    live.Register(caller.DeviceID, key, [weak] {
      if (auto t = weak.lock()) (void)t->Close();
    });
    tun->SetOnClose([&live, device = caller.DeviceID, key] { live.Unregister(device, key); });
  }
  return orvproto::Value(TunnelOpened{tun->ID(), tun->Port()});
}

base::Result<orvproto::Value> Runtime::TunnelClose(const auth::Caller& caller,
                                                   std::string_view params) {
  auto p = base::ParseParamsObject(params);
  if (!p) return base::Fail(p.error());
  auto id = base::GetString(*p, "id");
  if (!id) return base::Fail(id.error());
  auto r = tunn_->CloseFor(id->value_or(""), caller.DeviceID, caller.Local);
  if (!r) {
    if (base::Is(r.error(), tunnel::ErrForbidden)) return base::Fail(orvproto::ErrPermissionDenied);
    return base::Fail(r.error());
  }
  return orvproto::Value(Ok{});
}

base::Result<orvproto::Value> Runtime::PortsDiscover(const base::Context& ctx) {
  return orvproto::Value(tunnel::Discover(ctx));
}

base::Result<orvproto::Value> Runtime::HitlRespond(const base::Context& ctx,
                                                   std::string_view params) {
  auto p = base::ParseParamsObject(params);
  if (!p) return base::Fail(p.error());
  auto id = base::GetString(*p, "id");
  if (!id) return base::Fail(id.error());
  auto decision = base::GetString(*p, "decision");
  if (!decision) return base::Fail(decision.error());
  auto note = base::GetString(*p, "note");
  if (!note) return base::Fail(note.error());

  // 1. Store the decision (pending items only, known decisions only).
  auto item = store_->RespondHITL(ctx, id->value_or(""), decision->value_or(""), note->value_or(""));
  if (!item) return base::Fail(item.error());
  HitlAnswer answer;
  answer.item = *item;
  // 2. Hand it to a run waiting for it.
  answer.unblocked = agent_->ResolveHITL(item->ID, item->Status, item->DecisionNote);
  // 3. The session's log, board and status.
  if (!item->SessionID.empty()) {
    json::object payload;
    payload["hitl_id"] = item->ID;
    payload["status"] = item->Status;
    payload["decision_note"] = item->DecisionNote;
    auto ev = store_->AppendEvent(ctx, item->SessionID, "hitl_request",
                                  nodestore::EventPayload::Of(json::value(std::move(payload))));
    if (ev) Hub()->Publish(*ev);
    const bool rejected = item->Status == "rejected";
    if (rejected) {
      auto moved = store_->MoveCardsBySession(ctx, item->SessionID, "inbox");
      answer.cards_returned = moved ? *moved : 0;
    }
    // A live run owns its session's status (it may be a later attempt than
    // the one that asked).
    if (!answer.unblocked && !agent_->IsRunning(item->SessionID)) {
      auto s = store_->GetSession(ctx, item->SessionID);
      if (s && s->Status == "waiting_hitl") {
        (void)store_->UpdateSessionStatus(ctx, item->SessionID, rejected ? "cancelled" : "idle");
      }
    }
  }
  return orvproto::Value(std::move(answer));
}

}  // namespace orv::runtime
