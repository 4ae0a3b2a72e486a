/* The one declaration of the system's CommonRandom header that OpenSSL's
 * random seeding uses (see CommonCryptoError.h). */
#ifndef QM_MACOS_SDK_COMMONRANDOM_H_
#define QM_MACOS_SDK_COMMONRANDOM_H_

#include <stddef.h>

#include <CommonCrypto/CommonCryptoError.h>

typedef CCCryptorStatus CCRNGStatus;

#ifdef __cplusplus
extern "C" {
#endif
/* Fills `bytes` from the system's cryptographic random generator. */
CCRNGStatus CCRandomGenerateBytes(void *bytes, size_t count);
#ifdef __cplusplus
}
#endif

#endif
