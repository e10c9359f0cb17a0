// orv ports: not part of this build yet; replace this file with the command.
#include "internal/cli/command.h"

namespace orv::cli {

base::Result<> cmdPorts(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  return notAvailable("ports", HelpTopic("ports"), args, out);
}

}  // namespace orv::cli
