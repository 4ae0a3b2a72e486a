// The manifest: what one complete installation holds, and how to trust it.
//
// A manifest lists every file of the installation with its size and SHA-256,
// and cuts each file larger than ChunkSize into pieces ("objects") that the
// mirrors store under their own hash. It travels as a JSON body inside a
// signed envelope {"sig": base64 Ed25519 signature, "body": the manifest}.
//
// Open() is the only way in: it checks the signature over the body's exact
// bytes, then Parse() decodes the body and Validate() checks every rule, so
// every Manifest the rest of the program sees is trusted and valid. A
// Manifest is never changed after Parse returns it and may be read from many
// threads at once.
#ifndef QM_MANIFEST_MANIFEST_H_
#define QM_MANIFEST_MANIFEST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace qm::manifest {

struct File {
  std::string Path;                 // relative to the installation folder, "/"-separated
  int64_t Size = 0;                 // bytes
  std::string SHA256;               // hash of the whole file
  std::vector<std::string> Chunks;  // piece hashes, present exactly when Size > ChunkSize
  bool Once = false;                // install only when missing; never re-checked once present
  bool Exec = false;                // installed executable (mode 0755 rather than 0644)
};

// The document served at a manifest address.
struct Envelope {
  std::string Sig;   // base64 Ed25519 signature over Body
  std::string Body;  // the manifest's exact bytes as they stand in the envelope; empty when absent
};

// One piece of one file, derived from the manifest.
struct Object {
  std::string Hash;    // SHA-256 of the piece's bytes; also its name on a mirror
  int64_t Offset = 0;  // position of its first byte in the file
  int64_t Size = 0;    // bytes

  friend bool operator==(const Object&, const Object&) = default;
};

struct Manifest {
  int64_t Format = 0;
  std::string Product;
  std::string Version;
  std::string Created;
  std::string MinInstaller;
  std::string InstallerURL;
  std::string Redirect;
  std::vector<std::string> Mirrors;
  int64_t ChunkSize = 0;
  int64_t Parallel = 0;
  std::string Launch;
  std::string ShortcutName;
  std::string BraskState;
  int64_t BraskLastID = 0;
  std::vector<std::string> Dirs;
  std::vector<File> Files;

  // The pieces of Files[i], in file order. `i` must be a valid index.
  std::vector<Object> Objects(size_t i) const;
  // The sum of all file sizes; 0 for no files.
  int64_t TotalSize() const;
  // The patcher's state file: the last entry of Files whose path is
  // BraskState; null when BraskState names none of them (or is empty).
  const File* BraskStateFile() const;
  // Checks every rule; returns the error of the first rule that fails.
  plat::Status Validate() const;
};

// "objects/" + the first two characters of `hash` + "/" + `hash`.
std::string ObjectPath(std::string_view hash);

// The suffix of a file being built next to its final name in an
// installation folder. Validate refuses a listed path that ends so, in any
// letter case, since it would be taken for another entry's unfinished
// download.
inline constexpr std::string_view kTempSuffix = ".qmdl";

// The name, inside an installation folder, of the record of the release
// the folder holds: the signed envelope of the last manifest installed
// there in full, which a later run trusts only as far as its signature and
// validation go. Validate refuses a listed file or folder that falls on
// it, in any letter case.
inline constexpr std::string_view kReleaseRecord = ".qminstall-release.json";

// "assinatura da lista de arquivos não confere": every signature failure
// returns this very value.
extern const plat::Error ErrBadSignature;

// Decodes a manifest body (leniently: member names without regard to case,
// unknown members ignored, the later of repeated members wins, null leaves
// the empty value) and validates it.
plat::Expected<Manifest> Parse(std::string_view body);

// Reads an envelope, verifies its signature against `keys` (skipped only
// when allow_unsigned is set and `keys` is empty) and parses its body.
// A bad signature is reported before anything the body holds. Running out
// of memory is the system's ENOMEM error, never a verdict on the manifest.
// A text with at least 64 bytes of spare capacity is read in place; other
// input is copied once. The check of the document and of the signature run
// on threads of their own while the body is decoded (on the caller's thread
// when no thread can be started); all are joined before Open returns.
plat::Expected<Manifest> Open(std::string_view data, const std::vector<std::string>& keys,
                              bool allow_unsigned);
plat::Expected<Manifest> Open(const std::string& data, const std::vector<std::string>& keys,
                              bool allow_unsigned);
plat::Expected<Manifest> Open(const char* data, const std::vector<std::string>& keys,
                              bool allow_unsigned);

// Succeeds when one of `keys` (base64 Ed25519 public keys) verifies the
// base64 signature `sig` over `body`; else ErrBadSignature.
plat::Status Verify(std::string_view body, std::string_view sig,
                    const std::vector<std::string>& keys);

// True when `p` is a relative path that stays inside the installation folder
// and that Windows file systems can hold too.
bool SafePath(std::string_view p);

// The first two of `files` whose paths name one file on a Mac, where
// letter case and canonically equivalent Unicode forms are not told apart:
// {earlier index, later index}, for the earliest such later entry. Validate
// refuses the later one as a repeated file; this names both.
std::optional<std::pair<size_t, size_t>> FirstSameName(const std::vector<File>& files);

// True when `s` is exactly 64 lower-case hexadecimal digits.
bool validHash(std::string_view s);

// -1, 0 or 1 as version `a` is lower than, equal to or higher than `b`.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace qm::manifest

#endif  // QM_MANIFEST_MANIFEST_H_
