// Small file-system reads of the publisher.
#ifndef QM_CORE_PUBLISH_MIRROR_FILES_H_
#define QM_CORE_PUBLISH_MIRROR_FILES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"

namespace qm::publish {

// The whole content of the file at `path`.
plat::Expected<std::string> ReadWholeFile(const std::string& path);

// Reads `size` bytes of the open file `file` from
// `offset`, at most `block` bytes at a time, and hands each piece to `use`
// with its place counted from `offset`. A file that ends inside the range
// fails with the error text `short_text`. The first failure, of a read or
// of `use`, ends the reading and is returned.
plat::Status ReadRange(
    const plat::File& file, int64_t offset, int64_t size, size_t block,
    std::string_view short_text,
    const std::function<plat::Status(std::span<const std::byte> piece, int64_t at)>& use);

}  // namespace qm::publish

#endif  // QM_CORE_PUBLISH_MIRROR_FILES_H_
