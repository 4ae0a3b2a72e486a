// qminstall-cli: installs or repairs the game's client files in a folder.
#include <string>
#include <vector>

#include "cmd/qminstall-cli/run.h"
#include "core/os_other/os.h"

int main(int argc, char** argv) {
  // A margin against a low soft limit (256 for a program a Mac app starts).
  // A refusal is not a failure of the run, which goes on with the limit it
  // was given.
  (void)qm::os::RaiseOpenFileLimit();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return qm::cli::Run(argc > 0 ? argv[0] : "qminstall-cli", args);
}
