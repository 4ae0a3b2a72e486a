// The engine's log messages on standard error.
#ifndef QM_CMD_QMINSTALL_CLI_LOG_H_
#define QM_CMD_QMINSTALL_CLI_LOG_H_

#include <span>
#include <string>
#include <string_view>

#include "core/install/install.h"
#include "platform/gofmt.h"

namespace qm::cli {

// "  " + `format` filled with `args` + "\n": one log line.
std::string LogLine(std::string_view format, std::span<const plat::FmtArg> args);

// A log callback that writes each message's line to `fd` in one write.
// Safe to call from several threads at once.
install::LogFunc LogTo(int fd);

}  // namespace qm::cli

#endif  // QM_CMD_QMINSTALL_CLI_LOG_H_
