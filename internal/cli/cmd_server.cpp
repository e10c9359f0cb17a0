// orv server: not part of this build yet; replace this file with the command.
#include "internal/cli/command.h"

namespace orv::cli {

base::Result<> cmdServer(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  return notAvailable("server", HelpTopic("server"), args, out);
}

}  // namespace orv::cli
