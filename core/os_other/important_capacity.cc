/*
 * Asks CoreFoundation for one volume property of a path and turns it into a byte count. The path
 * becomes a file URL, the URL yields a property value, and that value counts only as a number that
 * is not negative. A failure at any step gives nullopt, which sends FreeSpace on to statfs.
 */
#include "core/os_other/important_capacity.h"

#ifdef __APPLE__

#include "platform/core_foundation.h"

// The volume property that CoreFoundation's header declares; the rest is in
// platform/core_foundation.h.
extern "C" {
extern const CFStringRef kCFURLVolumeAvailableCapacityForImportantUsageKey;  // macOS 10.13+

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator,
                                                 const unsigned char* buffer, CFIndex length,
                                                 Boolean is_directory);
Boolean CFURLCopyResourcePropertyForKey(CFURLRef url, CFStringRef key, void* value_out,
                                        CFErrorRef* error);
}

namespace qm::os {

using plat::CFHolder;
using plat::kCFNumberSInt64Type;

std::optional<int64_t> ImportantUsageCapacity(const std::string& path) {
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const unsigned char*>(path.data()),
      static_cast<CFIndex>(path.size()), /*is_directory=*/true);
  if (url == nullptr) return std::nullopt;
  CFHolder url_holder(url);

  CFTypeRef value = nullptr;
  // The call can return true and still leave value null when the volume lacks the property, so
  // both are tested before the holder takes it.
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
