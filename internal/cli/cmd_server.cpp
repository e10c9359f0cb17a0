// orv server <list|use|add|remove>: the control-plane server profiles kept
// in servers.json of the node home.
#include <string>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/cli/command.h"
#include "internal/config/config.h"
#include "internal/config/servers.h"

namespace orv::cli {

namespace {

base::Result<> WriteStore(const config::ServerStore& store, std::ostream& out) {
  base::JsonWriter w(base::JsonMode::kHtmlSafe);
  config::WriteJson(w, store);
  if (!w.ok()) return base::Fail(base::kJsonEncode);
  std::string s = w.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return WriteOut(out, s + "\n");
}

}  // namespace

base::Result<> CmdServer(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  const std::string_view usage = HelpTopic("server");
  ORV_TRY(top, parseCommandFlags("server", args, nullptr, usage, out));
  if (top.handled) return {};
  if (top.rest.empty()) return base::FailText("server <list|use|add|remove>");
  const std::string sub = top.rest.front();
  const Args rest(top.rest.begin() + 1, top.rest.end());
  const std::string set_name = "server " + sub;

  if (sub == "list") {
    bool json = false;
    ORV_TRY(f, parseCommandFlags(
        set_name, rest, [&](base::FlagSet& fs) { fs.Bool("json", &json); }, usage, out));
    if (f.handled) return {};
    if (auto r = NoArguments(set_name, f.rest); !r) return r;
    ORV_TRY(home, config::Dir());
    ORV_TRY(store, config::LoadServerStore(home));
    if (json) return WriteStore(store, out);
    std::string text;
    for (const auto& p : store.Profiles) {
      text += p.ID == store.ActiveID ? "*" : " ";
      text += " " + base::PadRight(p.ID, 16) + " " + base::PadRight(p.Mode, 13) + " " +
              base::PadRight(p.Name, 20) + " " + (p.HubURL.empty() ? "(local direct)" : p.HubURL) +
              "\n";
    }
    return WriteOut(out, text);
  }
  if (sub == "use") {
    ORV_TRY(f, parseCommandFlags(set_name, rest, nullptr, usage, out));
    if (f.handled) return {};
    if (f.rest.size() != 1) return base::FailText("server use <id>");
    ORV_TRY(home, config::Dir());
    ORV_TRY(store, config::SelectServerProfile(home, f.rest.front()));
    return WriteOut(out, "active " + store.ActiveID + "\n");
  }
  if (sub == "add") {
    std::string id, name, mode, url;
    bool direct_only = false;
    auto f = parseCommandFlags(
        set_name, rest,
        [&](base::FlagSet& fs) {
          fs.String("id", &id);
          fs.String("name", &name);
          fs.String("mode", &mode);
          fs.String("url", &url);
          fs.Bool("direct-only", &direct_only);
        },
        usage, out);
    if (!f) return base::Fail(f.error());
    if (f->handled) return {};
    if (auto r = NoArguments(set_name, f->rest); !r) return r;
    if (base::TrimSpace(id).empty() || base::TrimSpace(mode).empty()) {
      return base::FailText("server add requires --id and --mode");
    }
    ORV_TRY(home, config::Dir());
    config::ServerProfile p;
    p.ID = std::string(base::TrimSpace(id));
    p.Name = std::string(base::TrimSpace(name));
    p.Mode = std::string(base::TrimSpace(mode));
    p.HubURL = std::string(base::TrimSpace(url));
    p.DirectOnly = direct_only;
    ORV_TRY(store, config::AddServerProfile(home, std::move(p)));
    return WriteStore(store, out);
  }
  if (sub == "remove") {
    std::string id;
    ORV_TRY(f, parseCommandFlags(
        set_name, rest, [&](base::FlagSet& fs) { fs.String("id", &id); }, usage, out));
    if (f.handled) return {};
    if (f.rest.size() > 1) {
      return base::FailText(set_name + ": unexpected argument " + base::Quote(f.rest[1]));
    }
    const std::string flag_id(base::TrimSpace(id));
    std::string target = flag_id;
    if (f.rest.size() == 1) {
      if (!flag_id.empty() && flag_id != f.rest[0]) {
        return base::FailText("server remove: conflicting --id and positional id");
      }
      target = f.rest[0];
    }
    if (target.empty()) return base::FailText("server remove <id>");
    ORV_TRY(home, config::Dir());
    ORV_TRY(store, config::RemoveServerProfile(home, target));
    return WriteOut(out, "removed " + target + " (active " + store.ActiveID + ")\n");
  }
  return base::FailText("unknown server command " + base::Quote(sub));
}

}  // namespace orv::cli
