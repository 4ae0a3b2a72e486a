/* The one SystemConfiguration call that libcurl makes on macOS, before it
 * resolves a name (it makes the system turn IPv4 literals into IPv6 ones on
 * NAT64 networks), with the CoreFoundation types it needs. Zig ships no
 * framework headers; these match the system's. */
#ifndef QM_MACOS_SDK_SCDYNAMICSTORECOPYSPECIFIC_H_
#define QM_MACOS_SDK_SCDYNAMICSTORECOPYSPECIFIC_H_

#ifdef __cplusplus
extern "C" {
#endif
typedef const void *CFTypeRef;
typedef const struct __CFDictionary *CFDictionaryRef;
typedef const struct __SCDynamicStore *SCDynamicStoreRef;

void CFRelease(CFTypeRef object);
CFDictionaryRef SCDynamicStoreCopyProxies(SCDynamicStoreRef store);
#ifdef __cplusplus
}
#endif

#endif
