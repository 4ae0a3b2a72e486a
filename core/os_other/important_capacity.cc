#include "core/os_other/important_capacity.h"

#ifdef __APPLE__

// The few CoreFoundation declarations needed here, written out because the
// cross compiler that checks this file ships no framework headers. They
// match <CoreFoundation/CoreFoundation.h>; the program links the
// CoreFoundation framework.
extern "C" {
using CFTypeRef = const void*;
using CFIndex = long;
using CFTypeID = unsigned long;
using Boolean = unsigned char;
using CFNumberType = CFIndex;
using CFAllocatorRef = const struct __CFAllocator*;
using CFStringRef = const struct __CFString*;
using CFURLRef = const struct __CFURL*;
using CFNumberRef = const struct __CFNumber*;
using CFErrorRef = struct __CFError*;

extern const CFStringRef kCFURLVolumeAvailableCapacityForImportantUsageKey;  // macOS 10.13+

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator,
                                                 const unsigned char* buffer, CFIndex length,
                                                 Boolean is_directory);
Boolean CFURLCopyResourcePropertyForKey(CFURLRef url, CFStringRef key, void* value_out,
                                        CFErrorRef* error);
CFTypeID CFGetTypeID(CFTypeRef object);
CFTypeID CFNumberGetTypeID(void);
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value_out);
void CFRelease(CFTypeRef object);
}

namespace qm::os {

namespace {

constexpr CFNumberType kCFNumberSInt64Type = 4;

// Releases a CoreFoundation object when it goes out of scope.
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

}  // namespace

std::optional<int64_t> ImportantUsageCapacity(const std::string& path) {
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const unsigned char*>(path.data()),
      static_cast<CFIndex>(path.size()), /*is_directory=*/true);
  if (url == nullptr) return std::nullopt;
  CFHolder url_holder(url);

  CFTypeRef value = nullptr;
  if (!CFURLCopyResourcePropertyForKey(url, kCFURLVolumeAvailableCapacityForImportantUsageKey,
                                       &value, nullptr) ||
      value == nullptr) {
    return std::nullopt;
  }
  CFHolder value_holder(value);
  if (CFGetTypeID(value) != CFNumberGetTypeID()) return std::nullopt;
  int64_t bytes = 0;
  if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &bytes)) {
    return std::nullopt;
  }
  if (bytes < 0) return std::nullopt;
  return bytes;
}

}  // namespace qm::os

#endif  // __APPLE__
