// The node program: command-line tool and daemon in one executable.
#include <iostream>
#include <string>
#include <vector>

#include "internal/cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return orv::cli::Execute(args, std::cout, std::cerr);
}
