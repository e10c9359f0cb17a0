// orv relay: not part of this build yet; replace this file with the command.
#include "internal/cli/command.h"

namespace orv::cli {

base::Result<> cmdRelay(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  return notAvailable("relay", HelpTopic("relay"), args, out);
}

}  // namespace orv::cli
