#include "internal/cli/cli.h"

#include "internal/base/text.h"
#include "internal/cli/command.h"

namespace orv::cli {
namespace {

struct Command {
  std::string_view name;
  Handler handler;
};

// The command table, matched exactly against the first argument. Each
// handler lives in its own cmd_<name>.cpp.
constexpr Command kCommands[] = {
    {"version", cmdVersion},   {"init", cmdInit},         {"pair", cmdPair},
    {"serve", cmdServe},       {"status", cmdStatus},     {"discover", cmdDiscover},
    {"ports", cmdPorts},       {"server", cmdServer},     {"account", cmdAccounts},
    {"accounts", cmdAccounts}, {"relay", cmdRelay},       {"service", cmdService},
    {"help", cmdHelp},
};

constexpr std::string_view kUsageLine =
    "usage: orv <version|init|pair|serve|status|discover|ports|server|account|relay|service>\n";

}  // namespace

int Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kUsageLine;
    err.flush();
    return 2;
  }
  const std::string& word = args[0];
  if (word == "-h" || word == "--help") {
    if (auto r = writeOut(out, TopHelp()); !r) {
      err << r.error().message() << '\n';
      return 1;
    }
    out.flush();
    return 0;
  }
  base::Result<> result;
  const Command* found = nullptr;
  for (const Command& c : kCommands) {
    if (c.name == word) {
      found = &c;
      break;
    }
  }
  if (found != nullptr) {
    const Args rest(args.begin() + 1, args.end());
    result = found->handler(rest, out, err);
  } else {
    result = base::FailText("unknown command " + base::Quote(word) +
                            " (run 'orv --help' for usage)");
  }
  out.flush();
  if (result) return 0;
  err << result.error().message() << '\n';
  err.flush();
  return 1;
}

}  // namespace orv::cli
