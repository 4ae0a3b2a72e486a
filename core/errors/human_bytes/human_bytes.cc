/*
 * Formats integers and byte counts as text, without locale or stream facilities. HumanBytes picks
 * the unit, rounds in floating point and leaves the digits to itoa.
 */
#include "core/errors/human_bytes/human_bytes.h"

#include <cstdint>

namespace qm::errors {

std::string itoa(int64_t n) {
  if (n == 0) return "0";
  // Work on the magnitude as unsigned so that the most negative value fits.
  uint64_t u = n < 0 ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  std::string digits;
  while (u > 0) {
    // Digits come out lowest first, so each goes in front.
    digits.insert(digits.begin(), static_cast<char>('0' + u % 10));
    u /= 10;
  }
  return n < 0 ? "-" + digits : digits;
}

std::string HumanBytes(int64_t n) {
  if (n < 0) n = 0;
  if (n < 1024) return itoa(n) + " B";
  constexpr double kKiB = 1024.0;
  constexpr double kMiB = 1048576.0;
  constexpr double kGiB = 1073741824.0;
  const double v = static_cast<double>(n);
  const char* unit;
  double f;
  if (v >= kGiB) {
    unit = "GB", f = v / kGiB;
  } else if (v >= kMiB) {
    unit = "MB", f = v / kMiB;
  } else {
    unit = "KB", f = v / kKiB;
  }
  std::string number;
  if (unit[0] == 'K' || f >= 100) {
    // 1048575 bytes is still below 1 MiB, so it rounds to "1024 KB".
    number = itoa(static_cast<int64_t>(f + 0.5));
  } else {
    // 1572864 bytes gives f = 1.5 and tenths = 15, hence "1,5 MB".
    const auto tenths = static_cast<int64_t>(10 * f + 0.5);
    number = itoa(tenths / 10) + "," + itoa(tenths % 10);
  }
  return number + " " + unit;
}

}  // namespace qm::errors
