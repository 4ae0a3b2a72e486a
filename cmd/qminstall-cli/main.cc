// qminstall-cli: installs or repairs the game's client files in a folder.
#include <string>
#include <vector>

#include "cmd/qminstall-cli/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return qm::cli::Run(argc > 0 ? argv[0] : "qminstall-cli", args);
}
