// Writing whole texts to a file descriptor (standard output or error).
#ifndef QM_PLATFORM_CONSOLE_H_
#define QM_PLATFORM_CONSOLE_H_

#include <string_view>

namespace qm::plat {

// Writes all of `text` to `fd`. The whole text goes out in one write(2)
// whenever the descriptor takes it at once (always for a pipe up to
// PIPE_BUF bytes), so lines written by different threads do not mix; only
// a short write is followed by more writes for the rest. Failures are
// ignored: there is nowhere left to report them.
void WriteAll(int fd, std::string_view text);

}  // namespace qm::plat

#endif  // QM_PLATFORM_CONSOLE_H_
