// orv status: not part of this build yet; replace this file with the command.
#include "internal/cli/command.h"

namespace orv::cli {

base::Result<> cmdStatus(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  return notAvailable("status", HelpTopic("status"), args, out);
}

}  // namespace orv::cli
