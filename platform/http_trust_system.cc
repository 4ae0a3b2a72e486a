// The system's verifier of server chains: the Security framework on macOS,
// none elsewhere.
#include "platform/http_trust.h"

#ifdef __APPLE__

#include <cstdint>

#include "platform/core_foundation.h"

// The few Security framework declarations used here, written out for the
// same reason as those of platform/core_foundation.h. They match
// <Security/Security.h>; the program links the Security framework.
extern "C" {
using OSStatus = int32_t;
using SecCertificateRef = struct __SecCertificate*;
using SecPolicyRef = struct __SecPolicy*;
using SecTrustRef = struct __SecTrust*;

SecCertificateRef SecCertificateCreateWithData(CFAllocatorRef allocator, CFDataRef data);
SecPolicyRef SecPolicyCreateSSL(Boolean server, CFStringRef hostname);
OSStatus SecTrustCreateWithCertificates(CFTypeRef certificates, CFTypeRef policies,
                                        SecTrustRef* trust);
bool SecTrustEvaluateWithError(SecTrustRef trust, CFErrorRef* error);  // macOS 10.14+
}

namespace qm::plat {

namespace {

constexpr OSStatus kErrSecUnknownFormat = -25257;  // a certificate that does not parse
constexpr OSStatus kErrSecNotTrusted = -67843;

// Judges `chain` as the system's own TLS clients do: the SSL server policy
// for the host name, anchors and trust settings from the system, the
// administrator and the user, and whatever else the system checks.
int EvaluateWithSecurity(const PeerChain& chain) {
  CFMutableArrayRef certificates = CFArrayCreateMutable(
      nullptr, static_cast<CFIndex>(chain.certificates.size()), &kCFTypeArrayCallBacks);
  if (certificates == nullptr) return kErrSecNotTrusted;
  CFHolder certificates_holder(certificates);
  for (const std::string& der : chain.certificates) {
    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(der.data()),
                                  static_cast<CFIndex>(der.size()));
    if (data == nullptr) return kErrSecUnknownFormat;
    CFHolder data_holder(data);
    SecCertificateRef certificate = SecCertificateCreateWithData(nullptr, data);
    if (certificate == nullptr) return kErrSecUnknownFormat;
    CFHolder certificate_holder(certificate);
    CFArrayAppendValue(certificates, certificate);  // the array keeps its own reference
  }

  CFStringRef host = nullptr;
  if (!chain.host.empty()) {
    host = CFStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(chain.host.data()),
                                   static_cast<CFIndex>(chain.host.size()), kCFStringEncodingUTF8,
                                   false);
    if (host == nullptr) return kErrSecNotTrusted;
  }
  CFHolder host_holder(host);
  SecPolicyRef policy = SecPolicyCreateSSL(true, host);
  if (policy == nullptr) return kErrSecNotTrusted;
  CFHolder policy_holder(policy);

  SecTrustRef trust = nullptr;
  if (OSStatus status = SecTrustCreateWithCertificates(certificates, policy, &trust); status != 0) {
    return status;
  }
  CFHolder trust_holder(trust);
  CFErrorRef error = nullptr;
  if (SecTrustEvaluateWithError(trust, &error)) return 0;
  CFHolder error_holder(error);
  const CFIndex code = error != nullptr ? CFErrorGetCode(error) : kErrSecNotTrusted;
  return code != 0 ? static_cast<int>(code) : kErrSecNotTrusted;
}

}  // namespace

ChainVerifier SystemChainVerifier() { return &EvaluateWithSecurity; }

}  // namespace qm::plat

#else  // !__APPLE__

namespace qm::plat {

ChainVerifier SystemChainVerifier() { return {}; }

}  // namespace qm::plat

#endif  // __APPLE__
