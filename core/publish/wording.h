// The publisher's counted texts. A count of exactly one takes the singular
// ("1 objeto removido"); every other count, zero included, the plural
// ("0 objetos removidos"), as Portuguese says it. The installer's own texts
// do not use this: their wording is fixed and callers match it.
#ifndef QM_CORE_PUBLISH_WORDING_H_
#define QM_CORE_PUBLISH_WORDING_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::publish {

// "N " and `one` when `n` is 1, else "N " and `many`: Counted(1, "arquivo",
// "arquivos") is "1 arquivo". `one` and `many` may be whole phrases
// ("objeto gravado", "objetos gravados").
std::string Counted(int64_t n, std::string_view one, std::string_view many);

// A human-readable size followed by a participle that agrees with it:
// "1 KB liberado", "0 B liberados", "1,5 MB liberados". Singular only when
// the number shown is exactly 1.
std::string SizeWith(int64_t bytes, std::string_view one, std::string_view many);

}  // namespace qm::publish

#endif  // QM_CORE_PUBLISH_WORDING_H_
