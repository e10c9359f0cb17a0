// orv init: create or complete the node home and print what it holds.
#include "internal/cli/command.h"
#include "internal/config/config.h"

namespace orv::cli {

base::Result<> CmdInit(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  ORV_TRY(flags, parseCommandFlags("init", args, nullptr, HelpTopic("init"), out));
  if (flags.handled) return {};
  if (auto r = NoArguments("init", flags.rest); !r) return r;

  ORV_TRY(home, config::Dir());
  ORV_TRY(layout, config::Init(home, {}));
  return WriteOut(out, "node " + layout.Config.NodeID + "\nhome " + layout.Dir +
                           "\ntransport " + layout.Config.Transport + "\n");
}

}  // namespace orv::cli
