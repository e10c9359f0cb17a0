// orv pair: not part of this build yet; replace this file with the command.
#include "internal/cli/command.h"

namespace orv::cli {

base::Result<> cmdPair(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  return notAvailable("pair", HelpTopic("pair"), args, out);
}

}  // namespace orv::cli
