// The help texts: the top help and one topic per command word.
#include "internal/base/text.h"
#include "internal/cli/command.h"

namespace orv::cli {
namespace {

constexpr std::string_view kTopHelp =
    "Orv Node \u2014 cross-device Bot execution runtime\n"
    "\n"
    "Usage:\n"
    "  orv <command> [arguments]\n"
    "\n"
    "Commands:\n"
    "  version   Print version and build metadata\n"
    "  init      Initialize node identity and configuration in ~/.orv\n"
    "  pair      Generate a device pairing URI, list, or revoke paired devices\n"
    "  serve     Start the local node daemon (Direct / E2EE Relay / Desktop Sidecar)\n"
    "  status    Print node runtime status as JSON\n"
    "  discover  Discover installed CLI agents and tools on $PATH\n"
    "  ports     Discover local TCP ports or manage authenticated tunnels\n"
    "  server    Manage Orv control-plane endpoint profiles (Cloud / Self-Hosted / Local Direct)\n"
    "  account   Manage heterogeneous 7-provider CLI accounts, presets, and quota calibration\n"
    "  accounts  Alias for \"orv account\"\n"
    "  relay     Run a self-hosted blind E2EE relay server\n"
    "  service   Install, uninstall, or check background service units\n"
    "  help      Show help for orv or any subcommand\n"
    "\n"
    "Run \"orv <command> --help\" for command flags and examples.\n";

constexpr std::string_view kHelpVersion =
    "Usage: orv version [--json]\n"
    "\n"
    "Print the orv version and build metadata.\n"
    "\n"
    "Flags:\n"
    "  --json    Output version metadata as JSON\n"
    "  -h, --help  Show this help message\n";

constexpr std::string_view kHelpInit =
    "Usage: orv init\n"
    "\n"
    "Initialize ~/.orv (or $ORV_HOME) with an Ed25519 node identity (0600) and default config.json.\n"
    "\n"
    "Flags:\n"
    "  -h, --help  Show this help message\n";

constexpr std::string_view kHelpPair =
    "Usage:\n"
    "  orv pair\n"
    "  orv pair list\n"
    "  orv pair revoke <device-id>\n"
    "\n"
    "Create a 5-minute Ed25519 pairing URI (orv://pair?...) or manage paired devices.\n"
    "\n"
    "Flags:\n"
    "  -h, --help  Show this help message\n";

constexpr std::string_view kHelpServe =
    "Usage: orv serve [flags]\n"
    "\n"
    "Start the Orv node daemon with local IPC and Direct / E2EE Relay transport.\n"
    "\n"
    "Flags:\n"
    "  --mode <mode>          Transport mode: auto, direct, relay, direct_only, relay_only, local_only\n"
    "  --transport <mode>     Alias for --mode\n"
    "  --addr <host:port>     External Direct TLS listen address override\n"
    "  --listen <host:port>   Alias for --addr\n"
    "  --desktop-sidecar      Run in desktop sidecar mode (requires 32-byte base64 LOCAL_TOKEN)\n"
    "  -h, --help             Show this help message\n";

constexpr std::string_view kHelpStatus =
    "Usage: orv status [--json]\n"
    "\n"
    "Print the current node runtime status as JSON.\n"
    "\n"
    "Flags:\n"
    "  --json      Output status as JSON (default)\n"
    "  -h, --help  Show this help message\n";

constexpr std::string_view kHelpDiscover =
    "Usage: orv discover [--json]\n"
    "\n"
    "Probe $PATH for supported CLI agents (claude, codex, gemini, cursor, opencode, aider, copilot, gh).\n"
    "Never reads or outputs API keys, cookies, or OAuth tokens.\n"
    "\n"
    "Flags:\n"
    "  --json      Output discovered CLI tools as JSON\n"
    "  -h, --help  Show this help message\n";

constexpr std::string_view kHelpPorts =
    "Usage:\n"
    "  orv ports [list]\n"
    "  orv ports tunnel <port>\n"
    "  orv ports close <tunnel-id>\n"
    "\n"
    "Discover local TCP ports or open/close authenticated tunnels on a running orv serve daemon.\n"
    "\n"
    "Flags:\n"
    "  -h, --help  Show this help message\n";

constexpr std::string_view kHelpServer =
    "Usage:\n"
    "  orv server list [--json]\n"
    "  orv server use <id>\n"
    "  orv server add --id <id> --name <name> --mode <cloud|self_hosted|local_direct> [--url <hub_url>] [--direct-only]\n"
    "  orv server remove <id>\n"
    "\n"
    "Manage Orv control-plane endpoint profiles stored in ~/.orv/servers.json (0600).\n"
    "\n"
    "Flags:\n"
    "  -h, --help  Show this help message\n";

constexpr std::string_view kHelpAccount =
    "Usage:\n"
    "  orv account presets [--provider <name>] [--json]\n"
    "  orv account list [--json]\n"
    "  orv account add --id <id> --provider <name> [--plan <tier>] [--expires <RFC3339>] [--label <lbl>] [--billing <cycle>] [--auto-renew]\n"
    "  orv account calibrate --id <id> [--plan <tier>] [--expires <RFC3339>] [--label <lbl>] [--billing <cycle>] [--auto-renew|--no-auto-renew] [--clear-cooldown] [--quota <kind:used/limit:unit>]...\n"
    "  orv account remove <id> | --id <id>\n"
    "  orv account probe --id <id>\n"
    "  orv account route --strategy <strategy> [--pinned <id>]\n"
    "\n"
    "Manage encrypted heterogeneous CLI provider accounts, presets, quota calibration, and routing strategy.\n"
    "Secrets are sealed locally with AES-256-GCM AAD and never leave this machine.\n"
    "\n"
    "Flags:\n"
    "  -h, --help  Show this help message\n";

constexpr std::string_view kHelpRelay =
    "Usage:\n"
    "  orv relay serve [--addr <host:port>]\n"
    "\n"
    "Start a self-hosted blind E2EE WebSocket relay server (default 127.0.0.1:7788).\n"
    "It speaks plain ws://: on a public address, put a TLS-terminating reverse proxy in front.\n"
    "\n"
    "Flags:\n"
    "  --addr <host:port>                     Listen address (default \"127.0.0.1:7788\")\n"
    "  --listen <host:port>                   Alias for --addr\n"
    "  --max-nodes <n>                        Registered parties at once (default 256)\n"
    "  --max-registrations <n>                Registrations in progress at once (default 32)\n"
    "  --max-registrations-per-address <n>    Of those, from one address (default 8)\n"
    "  --trust-forwarded-for                  Count the last X-Forwarded-For entry as the address\n"
    "                                         (only behind a proxy that sets it)\n"
    "  -h, --help                             Show this help message\n";

constexpr std::string_view kHelpService =
    "Usage:\n"
    "  orv service install\n"
    "  orv service uninstall\n"
    "  orv service status\n"
    "\n"
    "Install, uninstall, or validate the local launchd/systemd unit for orv serve.\n"
    "\n"
    "Flags:\n"
    "  -h, --help  Show this help message\n";

struct Topic {
  std::string_view command;
  std::string_view text;
};

// Twelve topics; "account" and "accounts" share one text. "help" is none.
constexpr Topic kTopics[] = {
    {"version", kHelpVersion}, {"init", kHelpInit},         {"pair", kHelpPair},
    {"serve", kHelpServe},     {"status", kHelpStatus},     {"discover", kHelpDiscover},
    {"ports", kHelpPorts},     {"server", kHelpServer},     {"account", kHelpAccount},
    {"accounts", kHelpAccount}, {"relay", kHelpRelay},      {"service", kHelpService},
};

}  // namespace

std::string_view TopHelp() { return kTopHelp; }

std::string_view HelpTopic(std::string_view command) {
  for (const Topic& t : kTopics) {
    if (t.command == command) return t.text;
  }
  return {};
}

base::Result<> CmdHelp(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "-help") {
    return WriteOut(out, kTopHelp);
  }
  if (args.size() > 1) return base::FailText("help: unexpected argument " + base::Quote(args[1]));
  std::string_view topic = HelpTopic(args[0]);
  if (topic.empty()) return base::FailText("unknown help topic " + base::Quote(args[0]));
  return WriteOut(out, topic);
}

}  // namespace orv::cli
