// orv account: not part of this build yet; replace this file with the command.
#include "internal/cli/command.h"

namespace orv::cli {

base::Result<> cmdAccounts(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  return notAvailable("account", HelpTopic("account"), args, out);
}

}  // namespace orv::cli
