// The command-line entry of the node: the command table, help and exit status.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace orv::cli {

// Runs one command and returns the process exit status.
int Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace orv::cli
