// orv serve: not part of this build yet; replace this file with the command.
#include "internal/cli/command.h"

namespace orv::cli {

base::Result<> cmdServe(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  return notAvailable("serve", HelpTopic("serve"), args, out);
}

}  // namespace orv::cli
