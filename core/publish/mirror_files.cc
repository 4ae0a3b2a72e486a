/*
 * Reads files whole or in blocks, sets up the temporary names that served files are written
 * through, and checks the names and folders found in a mirror. ServedFile and IsServedTemp build
 * on the same suffix, so the two must change together.
 */
#include "core/publish/mirror_files.h"

#include <algorithm>

namespace qm::publish {
namespace {

plat::Expected<std::string> ReadOpenFile(const plat::File& file) {
  auto size = file.Size();
  if (!size) return plat::Fail(size.error());
  std::string text(static_cast<size_t>(*size), '\0');
  auto n = file.ReadAt(std::as_writable_bytes(std::span(text.data(), text.size())), 0);
  if (!n) return plat::Fail(n.error());
  // A file that shrank after Size gives a shorter string, not an error.
  text.resize(*n);
  return text;
}

}  // namespace

namespace {

constexpr std::string_view kServedTempEnd = ".tmp";

}  // namespace

plat::AtomicWriteOptions ServedFile(const std::string& path) {
  plat::AtomicWriteOptions opts;
  opts.temp = plat::UniqueTempName(path + std::string(kServedTempEnd));
  opts.perm = 0644;
  opts.exact_mode = true;
  return opts;
}

bool IsServedTemp(std::string_view name, std::string_view final_name) {
  return plat::IsUniqueTempName(name, std::string(final_name) + std::string(kServedTempEnd));
}

plat::Expected<std::string> ReadWholeFile(const std::string& path) {
  auto file = plat::OpenRegular(path, plat::Access::kRead, plat::Links::kFollow);
  if (!file) return plat::Fail(file.error());
  return ReadOpenFile(*file);
}

plat::Status ReadRange(
    const plat::File& file, int64_t offset, int64_t size, size_t block,
    std::string_view short_text,
    const std::function<plat::Status(std::span<const std::byte> piece, int64_t at)>& use) {
  // `block` must be above 0, or `done` would never advance. Size 10 with block 4 gives pieces of
  // 4, 4 and 2 bytes at 0, 4 and 8.
  std::string buf(static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(block))), '\0');
  for (int64_t done = 0; done < size;) {
    const auto want = static_cast<size_t>(std::min<int64_t>(size - done, buf.size()));
    const auto piece = std::as_writable_bytes(std::span(buf.data(), want));
    auto n = file.ReadAt(piece, offset + done);
    if (!n) return plat::Fail(n.error());
    if (*n < want) return plat::Fail(plat::NewError(std::string(short_text)));
    // The next read overwrites the buffer, so `use` must not keep the piece.
    if (auto st = use(piece, done); !st) return st;
    done += static_cast<int64_t>(want);
  }
  return {};
}

bool IsHash(std::string_view name) {
  if (name.size() != 64) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

plat::Expected<std::optional<plat::Folder>> RealSub(const plat::Folder& parent,
                                                    std::string_view name) {
  auto sub = parent.Sub(name);
  if (sub) return std::optional<plat::Folder>(std::move(*sub));
  // Just these two errors become an empty result; another failure is returned, so that callers
  // don't take it for a missing folder.
  if (plat::IsNotExist(sub.error()) || plat::IsNotRealFolder(sub.error())) {
    return std::optional<plat::Folder>();
  }
  return plat::Fail(sub.error());
}

}  // namespace qm::publish
