// orv service: not part of this build yet; replace this file with the command.
#include "internal/cli/command.h"

namespace orv::cli {

base::Result<> cmdService(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  return notAvailable("service", HelpTopic("service"), args, out);
}

}  // namespace orv::cli
