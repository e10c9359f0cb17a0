#include "internal/cli/cli.h"

#include "internal/base/process.h"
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
    {"version", CmdVersion},   {"init", CmdInit},         {"pair", CmdPair},
    {"serve", CmdServe},       {"status", CmdStatus},     {"discover", CmdDiscover},
    {"ports", CmdPorts},       {"server", CmdServer},     {"account", CmdAccounts},
    {"accounts", CmdAccounts}, {"relay", CmdRelay},       {"service", CmdService},
    {"help", CmdHelp},
};

constexpr std::string_view kUsageLine =
    "usage: orv <version|init|pair|serve|status|discover|ports|server|account|relay|service>\n";

// The exit status of a command's outcome; a failure is one line on err.
int finish(const base::Result<>& result, std::ostream& err) {
  if (result) return 0;
  err << result.error().message() << '\n';
  err.flush();
  return 1;
}

}  // namespace

int Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // A reader that has gone (orv status | head -c1) makes a write fail with
  // EPIPE, reported as the command's one-line error, instead of ending the
  // program silently. Children still start with the default action.
  base::HandleSigpipe();
  if (args.empty()) {
    err << kUsageLine;
    err.flush();
    return 2;
  }
  const std::string& word = args[0];
  base::Result<> result;
  if (word == "-h" || word == "--help") {
    result = WriteOut(out, TopHelp());
    if (result) result = FlushOut(out);
    return finish(result, err);
  }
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
  // Output is buffered: a write error may only show at the final flush, and
  // it is the command's error like any other.
  if (auto flushed = FlushOut(out); result && !flushed) result = flushed;
  return finish(result, err);
}

}  // namespace orv::cli
