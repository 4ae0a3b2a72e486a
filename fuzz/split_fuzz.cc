// Hostile comma-separated lists, as the -pub option hands them over.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "fuzz/fuzz_check.h"
#include "platform/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> pieces = qm::config::split(input);

  size_t commas = 0;
  for (char c : input) commas += c == ',';
  FUZZ_CHECK(pieces.size() <= commas + 1);
  std::string joined;
  size_t at = 0;
  for (const std::string& piece : pieces) {
    FUZZ_CHECK(!piece.empty());
    FUZZ_CHECK(piece.find(',') == std::string::npos);
    FUZZ_CHECK(qm::plat::TrimSpace(piece) == piece);
    // Each piece stands in the input, in order.
    at = input.find(piece, at);
    FUZZ_CHECK(at != std::string_view::npos);
    at += piece.size();
    if (!joined.empty()) joined += ",";
    joined += piece;
  }
  // The pieces joined again split into themselves.
  FUZZ_CHECK(qm::config::split(joined) == pieces);
  return 0;
}
