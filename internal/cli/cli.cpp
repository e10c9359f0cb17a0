#include "internal/cli/cli.h"

namespace orv::cli {

int Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  (void)out;
  if (args.empty()) {
    err << "usage: orv <version|init|pair|serve|status|discover|ports|server|account|relay|service>\n";
    return 2;
  }
  err << "orv: not built yet\n";
  return 1;
}

}  // namespace orv::cli
