// Lexical path helpers for "/"-separated paths. They look only at the text,
// never at the file system.
#ifndef QM_PLATFORM_PATH_H_
#define QM_PLATFORM_PATH_H_

#include <span>
#include <string>
#include <string_view>

namespace qm::plat {

// The shortest path equal to `path` by pure text rules: runs of "/" become
// one, "." parts go, a ".." goes together with the part before it (at the
// start of a rooted path a ".." simply goes; at the start of a relative path
// it stays), a trailing "/" goes, and an empty result is ".". Examples:
// "a//b" -> "a/b", "a/../b" -> "b", "/../a" -> "/a", "../a/.." -> "..",
// "" -> ".".
std::string Clean(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when every element
// is empty. Join("a", "b/c") -> "a/b/c", Join("a", "", "../b") -> "b".
std::string JoinAll(std::span<const std::string_view> elems);

template <class... Rest>
std::string Join(std::string_view first, const Rest&... rest) {
  const std::string_view elems[] = {first, std::string_view(rest)...};
  return JoinAll(elems);
}

// Everything but the last element, cleaned: "a/b/c" -> "a/b", "a/b/" ->
// "a/b", "a" -> ".", "/a" -> "/", "/" -> "/", "" -> ".".
std::string Dir(std::string_view path);

}  // namespace qm::plat

#endif  // QM_PLATFORM_PATH_H_
