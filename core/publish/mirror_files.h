// Small file-system reads of the publisher, and how it writes the files a
// web server serves.
#ifndef QM_CORE_PUBLISH_MIRROR_FILES_H_
#define QM_CORE_PUBLISH_MIRROR_FILES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/atomic_write.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/folder.h"

namespace qm::publish {

// How every file of a mirror is written (with plat::WriteFileAtomic or
// plat::AtomicFile): through a temporary name of its own (UniqueTempName of
// `path` + ".tmp"), so that publishes and their threads never write through
// each other's temporary file, and mode 0644 exactly, so that the web
// server reads it whatever the umask.
plat::AtomicWriteOptions ServedFile(const std::string& path);

// True when `name` is a temporary name that ServedFile gives a file whose
// own name is `final_name`.
bool IsServedTemp(std::string_view name, std::string_view final_name);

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

// True when `name` is 64 lower-case hex digits: the name of an object.
bool IsHash(std::string_view name);

// The folder `name` in `parent` when it is a folder of its own; nothing
// when it is missing or is a link (whatever a link leads to is not this
// mirror's, and nothing is ever deleted through one) or no folder at all.
plat::Expected<std::optional<plat::Folder>> RealSub(const plat::Folder& parent,
                                                    std::string_view name);

}  // namespace qm::publish

#endif  // QM_CORE_PUBLISH_MIRROR_FILES_H_
