// User-facing words for sizes and failures.
#ifndef QM_CORE_ERRORS_ERRORS_H_
#define QM_CORE_ERRORS_ERRORS_H_

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace qm::errors {

// The decimal text of `n`: "0", digits without separators, "-" first when
// negative.
std::string itoa(int64_t n);

// `n` bytes in powers of 1024 with a decimal comma: "0 B" for zero or less,
// "1023 B", "2 KB" (kilobytes never show a decimal), "1,5 MB", "100,0 MB",
// "100 MB", "1,0 GB", "1024 GB" (no unit above GB). The unit is chosen
// before rounding halves up, so a value just under a threshold can read
// "1024 KB" or "100,0 MB".
std::string HumanBytes(int64_t n);

// A failure in plain Brazilian Portuguese.
struct FriendlyMessage {
  std::string Title;
  std::string Advice;
};

// Title and advice for `err`; both empty for no error. The first matching
// rule, looking along the chain of causes, decides:
//   cancellation of the run (plat::ErrCanceled) -> "Download pausado";
//   install::ErrFolderBusy (another run holds the folder) -> "O instalador
//     já está aberto";
//   install::ErrNoSpace -> the missing amount, HumanBytes(Need - Free);
//   fetch::ErrInstallerTooOld;
//   a full disk (os::isDiskFull);
//   permission denied: any OS error number EACCES or EPERM in the chain;
//   manifest::ErrBadSignature; install::errMismatch;
//   fetch::HTTPError, the first one: 404 or 410, else any other status;
//   a network failure: a plat::NetworkError (every failed exchange of the
//     HTTP client that is not an HTTP status), plat::ErrDeadlineExceeded
//     (a client time-out or an expired deadline, a download stall included),
//     or a complete text holding "connection" or "EOF";
//   anything else -> "Algo deu errado".
FriendlyMessage Friendly(const plat::Error& err);

}  // namespace qm::errors

#endif  // QM_CORE_ERRORS_ERRORS_H_
