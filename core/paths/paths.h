// Path questions that look at the file system.
#ifndef QM_CORE_PATHS_PATHS_H_
#define QM_CORE_PATHS_PATHS_H_

#include <string>
#include <string_view>

namespace qm::paths {

// `path` cleaned, or its nearest ancestor that exists. When nothing along
// the way exists (or cannot be asked about), the walk ends at "/" for an
// absolute path and at "." for a relative one; those are returned as they
// are, whether or not they can be asked about either.
std::string existingParent(std::string_view path);

}  // namespace qm::paths

#endif  // QM_CORE_PATHS_PATHS_H_
