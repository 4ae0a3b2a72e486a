/*
 * Numbers, writes, lists and reopens the envelope copies under releases/. The folder listing is
 * the only counter: KeepRelease writes the envelope under a temporary name, then repeats list,
 * next number and link until a link takes a free name. ReleaseFileName and ReleaseNumber must
 * agree on the form of a name, because a file that the parser rejects drops out of ListReleases
 * and its number would be handed out again. IsReleaseTemp must likewise match the temporary names
 * that KeepRelease builds.
 */
#include "core/publish/releases.h"

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "core/publish/mirror_files.h"
#include "core/publish/publish.h"
#include "platform/files.h"
#include "platform/gofmt.h"

namespace qm::publish {
namespace {

constexpr size_t kMaxVersionBytes = 100;
constexpr int kClaimAttempts = 1000;
constexpr size_t kMaxNumberDigits = 18;
constexpr int64_t kLastNumber = 999'999'999'999'999'999;  // kMaxNumberDigits nines

// A release is written under ".new<unique>.tmp" and then linked to its name.
constexpr std::string_view kTempStart = ".new";
constexpr std::string_view kTempEnd = ".tmp";

// The number after the newest of `present` (sorted), or the failure that
// names the release that used up the numbers.
plat::Expected<int64_t> NextNumber(const std::vector<Release>& present) {
  if (present.empty()) return 1;
  const Release& newest = present.back();
  // One more would need nineteen digits, which ReleaseNumber rejects, so the new release would be
  // missing from the next listing.
  if (newest.number >= kLastNumber) {
    return plat::Fail(plat::NewError(plat::Format(
        "%s: a numeração das versões chegou ao fim; renomeie esse arquivo com um número menor",
        {newest.path})));
  }
  return newest.number + 1;
}

bool SafeNameByte(char c, bool first) {
  if (c == '.') return !first;
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '+' || c == '-';
}

// The number of a release file name, or -1 when `name` is not one. At most
// kMaxNumberDigits digits: any such number, and the one after it, fits.
int64_t ReleaseNumber(std::string_view name) {
  // The first dash ends the number, so dashes in the version do not matter: "000012-1.0-rc.json"
  // splits at 6 and gives 12. A leading minus sign puts the dash at 0 and is refused, which keeps
  // -1 free to mean no release.
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash < 6 || dash > kMaxNumberDigits ||
      !name.ends_with(".json")) {
    return -1;
  }
  int64_t number = -1;
  const char* end = name.data() + dash;
  auto [ptr, ec] = std::from_chars(name.data(), end, number);
  if (ec != std::errc() || ptr != end) return -1;
  return number;
}

}  // namespace

std::string ReleasesFolder(const std::string& mirror) { return mirror + "/releases"; }

std::string ReleaseFileName(int64_t number, std::string_view version) {
  std::string digits = std::to_string(number);
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  std::string safe;
  // Each input byte yields one output byte, so `safe` is empty only at the first: ".1 b" becomes
  // "_1_b". A multi-byte character cut by the limit still gives only "_".
  for (char c : version.substr(0, kMaxVersionBytes)) {
    safe.push_back(SafeNameByte(c, safe.empty()) ? c : '_');
  }
  return digits + "-" + safe + ".json";
}

plat::Expected<std::vector<Release>> ListReleases(const std::string& mirror) {
  const std::string folder = ReleasesFolder(mirror);
  std::vector<Release> releases;
  auto names = plat::ListFolder(folder);
  if (!names) {
    if (plat::IsNotExist(names.error())) return releases;
    return plat::Fail(names.error());
  }
  for (std::string& name : *names) {
    const int64_t number = ReleaseNumber(name);
    if (number < 0) continue;
    releases.push_back({number, name, folder + "/" + name});
  }
  // Compared as numbers because text order fails past six digits: "1000000-" sorts before
  // "999999-" as text. NextNumber takes the last element as the newest.
  std::sort(releases.begin(), releases.end(), [](const Release& a, const Release& b) {
    return a.number != b.number ? a.number < b.number : a.name < b.name;
  });
  return releases;
}

plat::Expected<Release> KeepRelease(const std::string& mirror, std::string_view version,
                                    std::string_view envelope) {
  const std::string folder = ReleasesFolder(mirror);
  if (auto st = plat::MkdirAllExact(folder, 0755); !st) return plat::Fail(st.error());
  const std::string tmp =
      plat::UniqueTempName(folder + "/" + std::string(kTempStart)) + std::string(kTempEnd);
  if (auto st = plat::WriteFileAtomic(tmp, envelope, ServedFile(tmp)); !st) {
    return plat::Fail(st.error());
  }
  // Returned as it stands only when every attempt finds its name taken.
  plat::Expected<Release> kept = plat::Fail(plat::PathErrno("link", folder, EEXIST));
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    // Listed afresh on each attempt: a lost link means the name was taken meanwhile, and the new
    // listing moves the number on.
    auto present = ListReleases(mirror);
    if (!present) {
      kept = plat::Fail(present.error());
      break;
    }
    auto next = NextNumber(*present);
    if (!next) {
      kept = plat::Fail(next.error());
      break;
    }
    Release r;
    r.number = *next;
    r.name = ReleaseFileName(r.number, version);
    r.path = folder + "/" + r.name;
    auto linked = plat::LinkIfAbsent(tmp, r.path);
    if (!linked) {
      kept = plat::Fail(linked.error());
      break;
    }
    // False means the name already exists. Different versions can both link at one number because
    // their names differ. The envelope stays under its new name when the temporary one is removed
    // below.
    if (*linked) {
      kept = std::move(r);
      break;
    }
  }
  (void)plat::Remove(tmp);
  return kept;
}

plat::Expected<manifest::Manifest> OpenRelease(const Release& release,
                                               const std::vector<std::string>& keys,
                                               bool allow_unsigned) {
  auto named = [&](const plat::Error& err) {
    return plat::Fail(plat::WrapError(release.path + ": " + err->Message(), err));
  };
  auto data = ReadWholeFile(release.path);
  if (!data) return named(data.error());
  auto m = manifest::Open(*data, keys, allow_unsigned);
  if (!m) return named(m.error());
  return std::move(*m);
}

bool IsReleaseTemp(std::string_view name) {
  // ".new<unique>.tmp", perhaps followed by the served temporary part; the
  // unique part holds only digits and a dot, so the first ".tmp" ends it.
  const size_t end = name.find(kTempEnd);
  if (end == std::string_view::npos) return false;
  if (!plat::IsUniqueTempName(name.substr(0, end), kTempStart)) return false;
  const std::string_view own = name.substr(0, end + kTempEnd.size());
  // ".new12.3.tmp" matches by its length alone; anything longer must be a served temporary name of
  // exactly that file.
  return own.size() == name.size() || IsServedTemp(name, own);
}

}  // namespace qm::publish
