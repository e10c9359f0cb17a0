// orv pair [list | revoke <device-id>]: pairing offers and paired devices,
// through a running daemon when one holds the node home, else on the node
// home's pairing files in this process. Never both: when a live serve holds
// the home but cannot be reached, create and revoke refuse rather than edit
// files the daemon keeps in memory.
#include <filesystem>
#include <string>

#include <boost/json.hpp>

#include "internal/auth/caller.h"
#include "internal/auth/store.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/cli/command.h"
#include "internal/cli/daemon.h"
#include "internal/config/config.h"
#include "internal/config/servers.h"

namespace orv::cli {

namespace {

// The refusal when a live serve did not take a request that must go to it.
base::Error UnreachableServe(std::string_view what, const DaemonReply& reply) {
  return base::Error::Text(std::string(what) + ": an orv serve (pid " + std::to_string(reply.pid) +
                           ") holds this node home but could not be reached (check local.token "
                           "and LOCAL_TOKEN); stop it or retry");
}

// A 401 from the daemon: its token is not the one this process sent.
void ExplainStatus(const DaemonReply& reply, std::ostream& err) {
  if (reply.status == 401) {
    err << "pair: the orv serve (pid " << reply.pid
        << ") running on this node home refused local.token; a node started by the desktop "
           "shell uses the desktop shell's own token\n";
    err.flush();
  }
}

}  // namespace

base::Result<> CmdPair(const Args& args, std::ostream& out, std::ostream& err) {
  ORV_TRY(flags, parseCommandFlags("pair", args, nullptr, HelpTopic("pair"), out));
  if (flags.handled) return {};

  std::string sub;
  std::string device_id;
  if (!flags.rest.empty()) {
    sub = flags.rest.front();
    const Args rest(flags.rest.begin() + 1, flags.rest.end());
    if (sub == "list") {
      auto f = parseCommandFlags("pair list", rest, nullptr, HelpTopic("pair"), out);
      if (!f) return base::Fail(f.error());
      if (f->handled) return {};
      if (auto r = NoArguments("pair list", f->rest); !r) return r;
    } else if (sub == "revoke") {
      ORV_TRY(f, parseCommandFlags("pair revoke", rest, nullptr, HelpTopic("pair"), out));
      if (f.handled) return {};
      if (f.rest.size() != 1) return base::FailText("pair revoke <device-id>");
      device_id = f.rest.front();
    } else {
      return base::FailText("unknown pair command " + base::Quote(sub));
    }
  }

  ORV_TRY(home, config::Dir());

  // The daemon first.
  std::string params = "{}";
  std::string method = "pair.create";
  if (sub == "list") method = "pair.list";
  if (sub == "revoke") {
    method = "pair.revoke";
    base::JsonWriter w(base::JsonMode::kHtmlSafe);
    w.BeginObject().Field("id", device_id).EndObject();
    ORV_TRY(p, w.Take());
    params = p;
    while (!params.empty() && params.back() == '\n') params.pop_back();
  }
  DaemonReply reply = callLocalIPC(home, method, params);
  if (reply.answered) {
    if (reply.err) {
      ExplainStatus(reply, err);
      return base::Fail(*reply.err);
    }
    if (sub == "revoke") return WriteOut(out, "revoked device " + device_id + "\n");
    if (sub == "list") return WriteOut(out, reply.result + "\n");
    ORV_TRY(v, base::ParseJson(reply.result));
    if (!v.is_object()) return base::FailText("pair: answer is not an object");
    ORV_TRY(url, base::GetString(v.as_object(), "url"));
    return WriteOut(out, url.value_or("") + "\n");
  }
  if (reply.live && sub != "list") {
    return base::Fail(UnreachableServe(sub.empty() ? "pair" : "pair " + sub, reply));
  }

  // In this process, on the node home's files.
  ORV_TRY(layout, config::Load(home));
  ORV_TRY(store, auth::Store::Open(layout.Dir, layout.Public, layout.Private));

  if (sub == "list") {
    base::JsonWriter w(base::JsonMode::kHtmlSafe);
    w.BeginArray();
    for (const auto& d : store->List()) auth::WriteJson(w, d);
    w.EndArray();
    ORV_TRY(text, w.Take());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return WriteOut(out, text + "\n");
  }
  if (sub == "revoke") {
    ORV_RETURN_IF_ERROR(store->Revoke(device_id));
    return WriteOut(out, "revoked device " + device_id + "\n");
  }

  auth::PairingEndpoint ep;
  if (auto prof = config::ActiveServerProfile(home)) {
    ep.ServerMode = prof->Mode;
    ep.HubURL = prof->HubURL;
    ep.DirectOnly = prof->DirectOnly || prof->Mode == config::kModeLocalDirect;
  }
  ep.LAN = config::HTTPEndpoint(layout.Config.ListenAddr);
  if (!ep.DirectOnly) ep.Relay = config::HTTPEndpoint(layout.Config.RelayURL);
  ORV_TRY(uri, store->CreatePairingWithEndpoint(auth::AllPermissions(), auth::kDefaultPairingTTL,
                                                 std::move(ep)));
  return WriteOut(out, uri + "\n");
}

}  // namespace orv::cli
