// Whether the tests run in CI, where every case must run as written: a case
// that would skip, or fall back to a weaker form (plain HTTP for HTTPS),
// fails there instead, so that a green run means the case ran.
#ifndef QM_TESTS_SUPPORT_CI_H_
#define QM_TESTS_SUPPORT_CI_H_

namespace qm::test {

// True when the environment has CI=true.
bool InCI();

}  // namespace qm::test

#endif  // QM_TESTS_SUPPORT_CI_H_
