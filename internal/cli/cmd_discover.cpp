// orv discover: not part of this build yet; replace this file with the command.
#include "internal/cli/command.h"

namespace orv::cli {

base::Result<> cmdDiscover(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  return notAvailable("discover", HelpTopic("discover"), args, out);
}

}  // namespace orv::cli
