// The command's run sequence: options, manifest loading, the summary line,
// the install with console and progress-file reporting, the closing line,
// and the exit status.
//
// Exit status: 0 when the install or repair finished (also after a help
// request), 1 when loading the manifest or the install failed (an
// interrupt included), 2 for arguments the parser rejects or a missing or
// empty -dir. Every failure of loading or installing ends with one line on
// the error stream: "<title>: <advice> (<error text>)".
//
// From the moment the arguments are accepted, SIGINT cancels the run
// instead of ending the process (see platform/interrupt.h): until the closing line of
// a run that no interrupt reached, to the end of the process otherwise. So
// Run must be called before the process starts any thread of its own.
#ifndef QM_CMD_QMINSTALL_CLI_RUN_H_
#define QM_CMD_QMINSTALL_CLI_RUN_H_

#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

namespace qm::cli {

struct Streams {
  int out = 1;  // summary, progress and closing lines
  int err = 2;  // parser messages, log lines, failure line
};

// Runs the command once. `program` names it in the usage listing; `args`
// are the arguments after the program name. Returns the exit status.
int Run(const std::string& program, std::span<const std::string> args, const Streams& io = {});

// `value` cut at every ",": pieces neither trimmed nor dropped, so "" gives
// one empty piece and "a,,b" three.
std::vector<std::string> CutAtCommas(const std::string& value);

// The failure line of `err`: "<title>: <advice> (<error text>)\n".
std::string FailureLine(const plat::Error& err);

}  // namespace qm::cli

#endif  // QM_CMD_QMINSTALL_CLI_RUN_H_
