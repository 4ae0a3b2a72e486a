// Sizes as people read them. No dependency, so that both commands can
// show sizes without pulling in the install engine.
#ifndef QM_CORE_ERRORS_HUMAN_BYTES_HUMAN_BYTES_H_
#define QM_CORE_ERRORS_HUMAN_BYTES_HUMAN_BYTES_H_

#include <cstdint>
#include <string>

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

}  // namespace qm::errors

#endif  // QM_CORE_ERRORS_HUMAN_BYTES_HUMAN_BYTES_H_
