#include "internal/discover/methods.h"

#include <array>
#include <boost/json.hpp>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/nodestore/nodestore.h"

namespace orv::discover {

namespace {

namespace json = boost::json;

base::Result<std::string> Str(const json::object& o, std::string_view key) {
  ORV_TRY(v, base::GetString(o, key));
  return v.value_or("");
}

base::Result<std::string> ImportNative(const base::Context& ctx, const MethodEnv& env,
                                       std::string_view params) {
  ORV_TRY(p, base::ParseParamsObject(params));
  ORV_TRY(source, Str(p, "source"));
  ORV_TRY(rel, Str(p, "rel_path"));
  ORV_TRY(project, Str(p, "project_id"));
  ORV_TRY(bot, Str(p, "bot_id"));
  if (env.store == nullptr || !env.ensure_project) return base::Fail(kNoStore);

  ORV_TRY(native, ReadNativeSession(env.native, source, rel));
  ORV_TRY(project_id, env.ensure_project(ctx, project));

  const NativeSessionSummary& sum = native.Summary;
  nodestore::CreateSessionParams cp;
  cp.ProjectID = project_id;
  cp.BotID = bot;
  cp.AgentKind = sum.Source;
  cp.Title = sum.Title;
  cp.Status = "idle";
  cp.ImportedFrom = sum.Source + ":" + sum.NativeID;
  ORV_TRY(session, env.store->CreateSession(ctx, cp));

  for (const NativeMessage& m : native.Messages) {
    json::object payload;
    payload["imported"] = true;
    payload["role"] = m.Role;
    payload["text"] = m.Text;
    payload["timestamp"] = m.Timestamp;
    ORV_RETURN_IF_ERROR(env.store->AppendEvent(ctx, session.ID, "text_delta",
                                     nodestore::EventPayload::Of(json::value(std::move(payload)))));
  }

  base::JsonWriter w(base::JsonMode::kPlain);
  w.BeginObject();
  w.Key("imported_messages").Int(static_cast<int64_t>(native.Messages.size()));
  w.Key("session");
  nodestore::WriteJson(w, session);
  w.EndObject();
  return w.Take();
}

base::Result<std::string> CLIs(const base::Context& ctx, const MethodEnv& env, std::string_view) {
  return CLIListJson(DiscoverCLIs(ctx, env.cli), base::JsonMode::kPlain);
}

base::Result<std::string> NativeSessions(const base::Context& ctx, const MethodEnv& env,
                                         std::string_view) {
  base::JsonWriter w(base::JsonMode::kPlain);
  w.BeginArray();
  for (const auto& s : DiscoverNativeSessions(ctx, env.native)) WriteJson(w, s);
  w.EndArray();
  return w.Take();
}

constexpr std::array<Method, 3> kMethods{{
    {{"cli.discover", "workspace.read"}, CLIs},
    {{"session.discover_native", "workspace.read"}, NativeSessions},
    {{"session.import_native", "workspace.write"}, ImportNative},
}};

}  // namespace

std::span<const Method> Methods() { return kMethods; }

bool IsDiscoverMethod(std::string_view method) {
  return orvproto::FindRow(Methods(), method) != nullptr;
}

base::Result<std::string> HandleMethod(const base::Context& ctx, const MethodEnv& env,
                                       std::string_view method, std::string_view params) {
  const Method* row = orvproto::FindRow(Methods(), method);
  if (row == nullptr) return base::Fail(kUnknownMethod);
  return row->handler(ctx, env, params);
}

}  // namespace orv::discover
