/* The part of the system's CommonCrypto error header that OpenSSL's random
 * seeding uses. Zig ships no CommonCrypto headers; the declarations match
 * the system's, and the function lives in libSystem. */
#ifndef QM_MACOS_SDK_COMMONCRYPTOERROR_H_
#define QM_MACOS_SDK_COMMONCRYPTOERROR_H_

#include <stdint.h>

typedef int32_t CCStatus;
typedef int32_t CCCryptorStatus;
enum { kCCSuccess = 0 };

#endif
