/*
 * Formats each engine message into a complete indented line before writing it, so the callback
 * keeps no state beyond the captured descriptor number.
 */
#include "cmd/qminstall-cli/log.h"

#include "platform/console.h"

namespace qm::cli {

std::string LogLine(std::string_view format, std::span<const plat::FmtArg> args) {
  std::string line = "  ";
  line += plat::Format(format, args);
  line += '\n';
  return line;
}

install::LogFunc LogTo(int fd) {
  return [fd](std::string_view format, std::span<const plat::FmtArg> args) {
    plat::WriteAll(fd, LogLine(format, args));
  };
}

}  // namespace qm::cli
