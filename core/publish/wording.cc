/*
 * Joins a count or formatted size to the caller's singular or plural text.
 */
#include "core/publish/wording.h"

#include "core/errors/human_bytes/human_bytes.h"

namespace qm::publish {

std::string Counted(int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string SizeWith(int64_t bytes, std::string_view one, std::string_view many) {
  const std::string size = errors::HumanBytes(bytes);
  // The space in the prefix keeps "10 KB" and "1,5 MB" plural.
  return size + " " + std::string(size.starts_with("1 ") ? one : many);
}

}  // namespace qm::publish
