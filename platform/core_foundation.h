// macOS only: the few CoreFoundation declarations that the program uses,
// and a holder that releases what it is given.
//
// They are written out because the cross compiler that checks the macOS
// build ships no framework headers. They match
// <CoreFoundation/CoreFoundation.h>; the program links the CoreFoundation
// framework.
#ifndef QM_PLATFORM_CORE_FOUNDATION_H_
#define QM_PLATFORM_CORE_FOUNDATION_H_

#ifdef __APPLE__

#include <cstdint>

extern "C" {
using CFTypeRef = const void*;
using CFIndex = long;
using CFTypeID = unsigned long;
using Boolean = unsigned char;
using CFNumberType = CFIndex;
using CFStringEncoding = uint32_t;
using CFAllocatorRef = const struct __CFAllocator*;
using CFStringRef = const struct __CFString*;
using CFURLRef = const struct __CFURL*;
using CFNumberRef = const struct __CFNumber*;
using CFDataRef = const struct __CFData*;
using CFArrayRef = const struct __CFArray*;
using CFMutableArrayRef = struct __CFArray*;
using CFErrorRef = struct __CFError*;
struct CFArrayCallBacks;

extern const CFArrayCallBacks kCFTypeArrayCallBacks;

CFTypeID CFGetTypeID(CFTypeRef object);
void CFRelease(CFTypeRef object);
CFTypeID CFNumberGetTypeID(void);
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value_out);
CFDataRef CFDataCreate(CFAllocatorRef allocator, const uint8_t* bytes, CFIndex length);
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                       const CFArrayCallBacks* callbacks);
void CFArrayAppendValue(CFMutableArrayRef array, const void* value);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator, const uint8_t* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean is_external_representation);
CFIndex CFErrorGetCode(CFErrorRef error);
}

namespace qm::plat {

inline constexpr CFNumberType kCFNumberSInt64Type = 4;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

// Releases a CoreFoundation object (or nothing) when it goes out of scope.
class CFHolder {
 public:
  explicit CFHolder(CFTypeRef object) : object_(object) {}
  ~CFHolder() {
    if (object_ != nullptr) CFRelease(object_);
  }
  CFHolder(const CFHolder&) = delete;
  CFHolder& operator=(const CFHolder&) = delete;

 private:
  CFTypeRef object_;
};

}  // namespace qm::plat

#endif  // __APPLE__

#endif  // QM_PLATFORM_CORE_FOUNDATION_H_
