// orv init: create or complete the node home and print what it holds.
#include "internal/cli/command.h"
#include "internal/config/config.h"

namespace orv::cli {

base::Result<> cmdInit(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  auto flags = parseCommandFlags("init", args, nullptr, HelpTopic("init"), out);
  if (!flags) return base::Fail(flags.error());
  if (flags->handled) return {};
  if (auto r = noArguments("init", flags->rest); !r) return r;

  auto home = config::Dir();
  if (!home) return base::Fail(home.error());
  auto layout = config::Init(*home, {});
  if (!layout) return base::Fail(layout.error());
  return writeOut(out, "node " + layout->Config.NodeID + "\nhome " + layout->Dir +
                           "\ntransport " + layout->Config.Transport + "\n");
}

}  // namespace orv::cli
