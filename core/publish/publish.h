// Publishing: turns a folder into a mirror that the installer reads.
//
// Publish walks a folder, cuts every file larger than the piece size into
// pieces, stores each piece once under <mirror>/objects/xx/HASH, builds the
// manifest, validates it exactly as the installer will, signs the body's
// exact bytes with an Ed25519 key and writes <mirror>/manifest.json as the
// envelope {"sig":"...","body":{...}}, after keeping a copy of the envelope
// as the mirror's next release (releases.h). Every file that other parties may read
// while it changes (objects, the manifest) is written to a temporary name and
// renamed into place, so a mirror being served never shows half a file.
// Files are created 0644 and folders 0755, so a web server can read them.
//
// This header is the publishing engine's entry; the rest of the module:
// object_store.h (storing each piece once), releases.h (the kept copies of
// every envelope), update_size.h (what an update costs earlier players),
// prune.h (deleting objects no kept release needs) and mirror_files.h (small
// reads of mirror files). cmd/qminstall-publish is only its command line.
//
// The lower-level pieces (key files, body encoding, signing) are exposed for
// tests that need signed manifests of their own.
#ifndef QM_CORE_PUBLISH_PUBLISH_H_
#define QM_CORE_PUBLISH_PUBLISH_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/publish/releases.h"
#include "manifest/manifest.h"
#include "platform/context.h"
#include "platform/error.h"

namespace qm::publish {

// A new Ed25519 key. The private key (the base64 text of its 32-byte seed)
// goes to a new file at `path`, mode 0600; an existing file is never
// replaced. Returns the public key as the 44-character base64 text that the
// installer accepts.
plat::Expected<std::string> GenerateKeyFile(const std::string& path);

// The 32-byte seed stored in the key file at `path`.
plat::Expected<std::string> ReadKeyFile(const std::string& path);

// The base64 public key of a 32-byte seed.
plat::Expected<std::string> PublicKeyText(std::string_view seed);

// The manifest's JSON body: members in the manifest's field order, optional
// members left out when empty. Texts are written as valid UTF-8 (an invalid
// byte becomes U+FFFD). Nothing is validated.
std::string EncodeBody(const manifest::Manifest& m);

// The envelope {"sig":"<base64 signature of body>","body":<body>} followed by
// a line feed. `body` is embedded byte for byte.
plat::Expected<std::string> SignEnvelope(std::string_view body, std::string_view seed);

struct Options {
  std::string src;   // the folder to publish
  std::string out;   // the mirror folder; created when missing
  std::string seed;  // the 32-byte private key
  int64_t chunk_size = 1 << 20;
  std::string product;  // empty: the build-time product name
  std::string version;
  std::string created;  // empty: the current UTC time, RFC 3339
  // The file the Mac app launches; need not be a listed file (an app
  // bundle may be named). Empty: the live release's (read from out's
  // manifest.json and checked against `seed`'s public key), which must
  // still be a published file or a folder of them; a mirror without a
  // manifest.json (the first publish) refuses an empty launch.
  std::string launch;
  std::string brask_state;           // must be one of the published files
  std::vector<std::string> dirs;     // folders every install creates
  std::vector<std::string> once;     // files installed only when missing; each must exist
  std::vector<std::string> mirrors;  // mirror base addresses
  std::string min_installer;
  std::string installer_url;
  int64_t parallel = 0;
  int threads = 0;  // hashing threads; 0: one per core it may run on
  // Called once when a prune holds the mirror and this publish waits for it.
  std::function<void()> waiting;
  // Publish the maker's machine's own files too (machine_junk.h); by
  // default they are left out and counted.
  bool machine_junk = false;
};

struct Summary {
  manifest::Manifest manifest;  // as written and validated
  int64_t files = 0;
  int64_t bytes = 0;            // the sum of the file sizes
  int64_t objects_written = 0;  // distinct objects stored by this run
  int64_t objects_kept = 0;     // distinct objects already present with the right bytes
  int64_t skipped = 0;          // entries that are not regular files (links, devices, ...)
  int64_t junk = 0;             // the maker's machine's files and folders left out
  std::string manifest_path;
  Release release;  // the copy of the envelope kept under releases/
};

// Publishes `opts.src` into `opts.out`. A path the installer would refuse is
// reported by name and nothing is signed or written as manifest.json; so is
// a folder without a single file to publish.
// From its first object to manifest.json, a publish holds the mirror's lock
// shared (platform/folder_lock.h): publishes run side by side, and a prune
// (which holds it exclusively) runs wholly before or wholly after them, so
// it never deletes an object that a publish has found present and reuses.
//
// Once `ctx` is cancelled, the publish stops between folders of the walk,
// while it waits for the lock, between pieces, and before it keeps the
// release, and returns the context's error. The mirror is then as it was:
// manifest.json and releases/ unchanged and no temporary file left behind;
// whole objects already stored stay, harmless under their hashes until a
// release names them (a later publish reuses them, a prune removes them).
// A cancellation that comes once the release is kept changes nothing.
// Before its lock, a publish that finds the mirror idle removes what killed
// publishes left behind (stale_temps.h).
plat::Expected<Summary> Publish(const plat::ContextPtr& ctx, const Options& opts);

// One line for the console: files, bytes, objects written and kept, and
// the manifest's path ("2 arquivos, 1 byte, 1 objeto gravado, 0 já
// presentes: PATH").
std::string SummaryLine(const Summary& s);

// The line that counts the entries left out for not being regular files,
// or "" when there are none.
std::string SkippedLine(const Summary& s);

// The line that counts the maker's machine's files left out (machine_junk.h),
// or "" when there are none.
std::string JunkLine(const Summary& s);

}  // namespace qm::publish

#endif  // QM_CORE_PUBLISH_PUBLISH_H_
