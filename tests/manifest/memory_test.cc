// Running out of memory while a manifest is read is reported as what it is,
// never as an unreadable or invalid manifest.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "manifest/decode.h"
#include "manifest/manifest.h"
#include "platform/crypto.h"

namespace qm::manifest {
namespace {

TEST(OutOfMemoryTest, TravelsAsENOMEM) {
  EXPECT_TRUE(plat::FirstErrnoIs(plat::ErrOutOfMemory, ENOMEM));
  auto thrown = plat::CatchOutOfMemory([]() -> plat::Status { throw std::bad_alloc(); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error(), plat::ErrOutOfMemory);
  // A decoder that runs out of memory is not an unreadable body.
  auto parsed =
      ParseWith([](Manifest&) -> plat::Status { return plat::Fail(plat::ErrOutOfMemory); });
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), plat::ErrOutOfMemory);
}

// GCC names the sanitizers with macros, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QM_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QM_UNDER_SANITIZER 1
#endif
#endif

#ifndef QM_UNDER_SANITIZER

// A signed manifest of `files` entries, about 150 bytes each.
struct SignedEnvelope {
  std::string data;
  std::string key;
};

SignedEnvelope BigEnvelope(int files) {
  std::string body = R"({"format":1,"chunkSize":65536,"launch":"d/0","files":[)";
  const std::string hash(64, 'a');
  for (int i = 0; i < files; ++i) {
    if (i > 0) body += ',';
    body += R"({"path":"d/)" + std::to_string(i) + R"(","size":1,"sha256":")" + hash + R"("})";
  }
  body += "]}";
  auto pair = plat::Ed25519Generate();
  auto sig = plat::Ed25519Sign(pair->private_key, body);
  return {R"({"sig":")" + plat::Base64Encode(*sig) + R"(","body":)" + body + "}",
          plat::Base64Encode(pair->public_key)};
}

size_t AddressSpaceInUse() {
  unsigned long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

enum Outcome : char { kOpened = 'o', kOutOfMemory = 'm', kOtherError = 'e', kDied = 'd' };

// Opens `env` in a child process whose address space may grow by `room`
// bytes beyond what it holds now.
Outcome OpenWithRoom(const SignedEnvelope& env, size_t room) {
  int fds[2];
  if (::pipe(fds) != 0) return kDied;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const rlimit limit{AddressSpaceInUse() + room, RLIM_INFINITY};
    char outcome = kDied;
    if (::setrlimit(RLIMIT_AS, &limit) == 0) {
      auto m = Open(env.data, {env.key}, false);
      outcome = m ? kOpened : plat::FirstErrnoIs(m.error(), ENOMEM) ? kOutOfMemory : kOtherError;
    }
    if (::write(fds[1], &outcome, 1) != 1) _exit(2);
    _exit(0);
  }
  ::close(fds[1]);
  char outcome = kDied;
  if (::read(fds[0], &outcome, 1) != 1) outcome = kDied;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<Outcome>(outcome);
}

// Under an address-space limit a valid manifest either opens or fails with
// ENOMEM, whatever the limit: never unreadable, invalid or a dead process.
TEST(OutOfMemoryTest, ValidManifestUnderAddressSpaceLimits) {
  const SignedEnvelope env = BigEnvelope(60'000);  // about 8 MiB
  int opened = 0, out_of_memory = 0;
  for (size_t mib : {0, 1, 2, 4, 8, 12, 16, 24, 32, 48, 64, 96, 128, 256}) {
    const Outcome outcome = OpenWithRoom(env, mib << 20);
    SCOPED_TRACE(std::to_string(mib) + " MiB of room");
    ASSERT_TRUE(outcome == kOpened || outcome == kOutOfMemory) << "outcome " << outcome;
    opened += outcome == kOpened;
    out_of_memory += outcome == kOutOfMemory;
  }
  // Both ends of the range were reached: the test saw failures and successes.
  EXPECT_GT(out_of_memory, 0);
  EXPECT_GT(opened, 0);
}

// Under the sanitizers an address-space limit cannot be tested: this case
// runs in qm_manifest_plain_tests, the same file built without them.
#endif

}  // namespace
}  // namespace qm::manifest
