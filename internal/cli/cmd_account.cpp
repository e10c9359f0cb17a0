// orv account (alias accounts): the provider account slots of the node,
// managed in this process against the node home's account service.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "internal/accounts/provider.h"
#include "internal/accounts/records.h"
#include "internal/accounts/service.h"
#include "internal/accounts/telemetry.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/cli/command.h"
#include "internal/config/config.h"

namespace orv::cli {

namespace {

constexpr std::string_view kAccountUsage = "account <presets|list|add|calibrate|remove|probe|route>";
// The most secret bytes read from standard input.
constexpr std::size_t kMaxSecret = 65536;
// The default of a text flag whose presence matters; no typed value is this.
const std::string kUnset("\x01unset\x01");

struct NodeAccounts {
  std::unique_ptr<accounts::Service> svc;
  std::string node_id;
  std::string home;
};

base::Result<NodeAccounts> openAccountsServiceWithNode() {
  ORV_TRY(home, config::Dir());
  ORV_TRY(layout, config::Load(home));
  ORV_TRY(svc, accounts::Service::Open(home, layout.Config.DailyBudgetCents,
                                     layout.Config.RunBudgetCents));
  return NodeAccounts{std::move(svc), layout.Config.NodeID, home};
}

std::string nodeLabel() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(base::TrimSpace(buf));
}

std::string compact(base::JsonWriter& w) {
  std::string s = w.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

base::Result<> WriteSlot(NodeAccounts& na, std::string_view id, std::ostream& out) {
  ORV_TRY(t, na.svc->SlotTelemetry(id, na.node_id, nodeLabel()));
  base::JsonWriter w(base::JsonMode::kHtmlSafe);
  accounts::WriteJson(w, t);
  if (!w.ok()) return base::Fail(base::kJsonEncode);
  return WriteOut(out, compact(w) + "\n");
}

// The secret piped on standard input: none from a terminal (a character
// device) or when its status cannot be read. More than kMaxSecret bytes is
// refused rather than cut, so a truncated secret is never stored.
base::Result<std::string> ReadSecret() {
  struct stat st{};
  if (::fstat(0, &st) != 0 || S_ISCHR(st.st_mode)) return std::string();
  std::string data;
  char buf[8192];
  while (data.size() <= kMaxSecret) {
    const std::size_t want = std::min(sizeof buf, kMaxSecret + 1 - data.size());
    ssize_t n = ::read(0, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailText(std::string("account add: read secret: ") + std::strerror(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (data.size() > kMaxSecret) {
    return base::FailText("account add: secret on standard input is longer than 65536 bytes");
  }
  return std::string(base::TrimSpace(data));
}

std::string trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

}  // namespace

base::Result<> CmdAccounts(const Args& args, std::ostream& out, std::ostream& err) {
  const std::string_view usage = HelpTopic("account");
  ORV_TRY(top, parseCommandFlags("account", args, nullptr, usage, out));
  if (top.handled) return {};
  if (top.rest.empty()) return base::FailText(std::string(kAccountUsage));
  const std::string sub = top.rest.front();
  const Args rest(top.rest.begin() + 1, top.rest.end());
  const std::string set_name = "account " + sub;

  if (sub == "presets") {
    std::string provider;
    bool json = false;
    auto f = parseCommandFlags(
        set_name, rest,
        [&](base::FlagSet& fs) {
          fs.String("provider", &provider);
          fs.Bool("json", &json);
        },
        usage, out);
    if (!f) return base::Fail(f.error());
    if (f->handled) return {};
    if (auto r = NoArguments(set_name, f->rest); !r) return r;
    if (!base::TrimSpace(provider).empty() && !accounts::Known(provider)) {
      return base::Fail(accounts::kUnknownProvider);
    }
    const auto presets = accounts::PresetsForProvider(provider);
    if (json) {
      base::JsonWriter w(base::JsonMode::kHtmlSafe);
      w.BeginArray();
      for (const auto& p : presets) accounts::WritePlanPreset(w, p);
      w.EndArray();
      if (!w.ok()) return base::Fail(base::kJsonEncode);
      return WriteOut(out, compact(w) + "\n");
    }
    std::string text;
    for (const auto& p : presets) {
      text += base::PadRight(p.Provider, 16) + " " + base::PadRight(p.PlanTier, 20) + " " +
              base::PadRight(p.BillingCycle, 10) + " " + p.DisplayName + "\n";
    }
    return WriteOut(out, text);
  }

  if (sub == "list") {
    bool json = false;
    ORV_TRY(f, parseCommandFlags(
        set_name, rest, [&](base::FlagSet& fs) { fs.Bool("json", &json); }, usage, out));
    if (f.handled) return {};
    if (auto r = NoArguments(set_name, f.rest); !r) return r;
    ORV_TRY(na, openAccountsServiceWithNode());
    const auto slots = na.svc->ExportSanitizedTelemetry(na.node_id, nodeLabel());
    if (json) {
      base::JsonWriter w(base::JsonMode::kHtmlSafe);
      w.BeginArray();
      for (const auto& s : slots) accounts::WriteJson(w, s);
      w.EndArray();
      if (!w.ok()) return base::Fail(base::kJsonEncode);
      return WriteOut(out, compact(w) + "\n");
    }
    if (slots.empty()) return WriteOut(out, "no accounts configured\n");
    std::string text;
    for (const auto& s : slots) {
      text += base::PadRight(s.ID, 16) + " " + base::PadRight(s.Provider, 15) + " " +
              base::PadRight(s.PlanTier, 18) + " " + base::PadRight(s.Status, 14) +
              " exp=" + (s.ExpiresAt.empty() ? std::string("-") : s.ExpiresAt) + "\n";
    }
    return WriteOut(out, text);
  }

  if (sub == "add") {
    std::string id, provider, plan, expires, label, billing;
    bool auto_renew = false;
    auto f = parseCommandFlags(
        set_name, rest,
        [&](base::FlagSet& fs) {
          fs.String("id", &id);
          fs.String("provider", &provider);
          fs.String("plan", &plan);
          fs.String("expires", &expires);
          fs.String("label", &label);
          fs.String("billing", &billing);
          fs.Bool("auto-renew", &auto_renew);
        },
        usage, out);
    if (!f) return base::Fail(f.error());
    if (f->handled) return {};
    if (auto r = NoArguments(set_name, f->rest); !r) return r;
    ORV_TRY(na, openAccountsServiceWithNode());
    ORV_TRY(secret, ReadSecret());
    accounts::AddOptions o;
    o.ID = trimmed(id);
    o.Provider = trimmed(provider);
    o.Secret = secret;
    o.AllowMetadataOnly = secret.empty();
    o.AccountLabel = trimmed(label);
    o.PlanTier = trimmed(plan);
    o.BillingCycle = trimmed(billing);
    o.ExpiresAt = trimmed(expires);
    o.AutoRenew = auto_renew;
    ORV_RETURN_IF_ERROR(na.svc->AddWithOptions(o));
    if (secret.empty()) {
      err << "account add: no secret read from standard input (pipe it in to store one); a "
             "sealed secret the slot already had is kept\n";
      err.flush();
    }
    return WriteSlot(na, o.ID, out);
  }

  if (sub == "calibrate") {
    std::string id;
    std::string plan = kUnset, expires = kUnset, label = kUnset, billing = kUnset;
    bool auto_renew = false, no_auto_renew = false, clear_cooldown = false;
    std::vector<std::string> quotas;
    auto f = parseCommandFlags(
        set_name, rest,
        [&](base::FlagSet& fs) {
          fs.String("id", &id);
          fs.String("plan", &plan);
          fs.String("expires", &expires);
          fs.String("label", &label);
          fs.String("billing", &billing);
          fs.Bool("auto-renew", &auto_renew);
          fs.Bool("no-auto-renew", &no_auto_renew);
          fs.Bool("clear-cooldown", &clear_cooldown);
          fs.List("quota", &quotas);
        },
        usage, out);
    if (!f) return base::Fail(f.error());
    if (f->handled) return {};
    if (auto r = NoArguments(set_name, f->rest); !r) return r;
    if (base::TrimSpace(id).empty()) return base::FailText("account calibrate requires --id");
    if (auto_renew && no_auto_renew) {
      return base::FailText("account calibrate: --auto-renew and --no-auto-renew conflict");
    }
    accounts::CalibrateRequest req;
    auto present = [](const std::string& v) {
      return v == kUnset ? std::optional<std::string>() : std::optional<std::string>(v);
    };
    req.AccountLabel = present(label);
    req.PlanTier = present(plan);
    req.BillingCycle = present(billing);
    req.ExpiresAt = present(expires);
    if (auto_renew) req.AutoRenew = true;
    if (no_auto_renew) req.AutoRenew = false;
    if (!quotas.empty()) {
      std::vector<accounts::QuotaWindow> windows;
      for (const auto& q : quotas) {
        ORV_TRY(w, accounts::ParseQuotaSpec(q));
        windows.push_back(std::move(w));
      }
      req.Quotas = std::move(windows);
    }
    req.ClearCooldown = clear_cooldown;
    ORV_TRY(na, openAccountsServiceWithNode());
    const std::string tid = trimmed(id);
    ORV_RETURN_IF_ERROR(na.svc->Calibrate(tid, req));
    return WriteSlot(na, tid, out);
  }

  if (sub == "remove") {
    std::string id;
    ORV_TRY(f, parseCommandFlags(
        set_name, rest, [&](base::FlagSet& fs) { fs.String("id", &id); }, usage, out));
    if (f.handled) return {};
    if (f.rest.size() > 1) {
      return base::FailText(set_name + ": unexpected argument " + base::Quote(f.rest[1]));
    }
    std::string target = id;
    if (f.rest.size() == 1) {
      if (!id.empty() && id != f.rest[0]) {
        return base::FailText("account remove: conflicting --id and positional id");
      }
      target = f.rest[0];
    }
    target = trimmed(target);
    if (target.empty()) return base::FailText("account remove <id>");
    ORV_TRY(na, openAccountsServiceWithNode());
    ORV_RETURN_IF_ERROR(na.svc->Remove(target));
    return WriteOut(out, "removed account " + target + "\n");
  }

  if (sub == "probe") {
    std::string id;
    ORV_TRY(f, parseCommandFlags(
        set_name, rest, [&](base::FlagSet& fs) { fs.String("id", &id); }, usage, out));
    if (f.handled) return {};
    if (auto r = NoArguments(set_name, f.rest); !r) return r;
    ORV_TRY(na, openAccountsServiceWithNode());
    ORV_RETURN_IF_ERROR(na.svc->Probe(id, 0, 0));
    return WriteOut(out, "probed account " + id + ": five-hour and weekly windows recorded as used up\n");
  }

  if (sub == "route") {
    std::string strategy, pinned;
    auto f = parseCommandFlags(
        set_name, rest,
        [&](base::FlagSet& fs) {
          fs.String("strategy", &strategy);
          fs.String("pinned", &pinned);
        },
        usage, out);
    if (!f) return base::Fail(f.error());
    if (f->handled) return {};
    if (auto r = NoArguments(set_name, f->rest); !r) return r;
    ORV_TRY(na, openAccountsServiceWithNode());
    if (auto r = na.svc->SetRoute(strategy, pinned); !r) return r;
    // Stored so that every later service (a daemon at its next start
    // included) routes the same way.
    auto saved = config::Update(na.home, [&](config::File& file) -> base::Result<> {
      file.RouteStrategy = strategy;
      file.PinnedAccount = pinned;
      return {};
    });
    if (!saved) return base::Fail(saved.error());
    const std::string account = pinned.empty() ? std::string() : " (account " + pinned + ")";
    return WriteOut(out, "route strategy " + strategy + account +
                             ", stored for later commands and the daemon's next start\n");
  }

  err << "unknown account command " << base::Quote(sub) << "\n";
  err.flush();
  return base::FailText(std::string(kAccountUsage));
}

}  // namespace orv::cli
