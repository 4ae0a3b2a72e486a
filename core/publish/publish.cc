// Publishing a folder: walk, hash, store, build, validate, sign, write.
#include "core/publish/publish.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

#include "config/config.h"
#include "core/publish/layout_change.h"
#include "core/publish/machine_junk.h"
#include "core/publish/mirror_files.h"
#include "core/publish/object_store.h"
#include "core/publish/releases.h"
#include "core/publish/stale_temps.h"
#include "core/publish/store_files.h"
#include "core/publish/wording.h"
#include "platform/atomic_write.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/folder_lock.h"
#include "platform/gofmt.h"
#include "platform/unicode.h"

namespace qm::publish {
namespace {

struct Entry {
  std::string rel;    // manifest path
  std::string abs;    // where to read it
  int64_t size = 0;   // as the walk saw it; a file that then changes fails
  bool exec = false;  // the owner-execute bit is set in the source
};

struct Walked {
  std::vector<Entry> entries;  // sorted by manifest path
  int64_t skipped = 0;         // neither files nor folders
  int64_t junk = 0;            // the maker's machine's own entries
};

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A sub-folder that cannot be opened fails the walk as a failure to read
// the source's tree at that folder ("readdir <folder>: <cause>").
plat::Error Unreadable(const plat::Error& err, const std::string& folder) {
  auto failed = plat::As<plat::PathError>(err);
  if (!failed) return err;
  return std::make_shared<plat::PathError>("readdir", folder, failed->Unwrap());
}

// Adds the entries of `dir`, whose manifest path is `rel` ("" for the
// source itself) and whose entries are read at `prefix` + their manifest
// path, to `walked`, and those of its sub-folders in turn. Entries are
// examined as they are: a link is counted as skipped, never followed.
plat::Status WalkFolder(const plat::Context& ctx, const plat::Folder& dir, const std::string& rel,
                        const std::string& prefix, bool machine_junk, Walked& walked) {
  if (ctx.Done()) return plat::Fail(ctx.Err());
  auto names = dir.Names();
  if (!names) return plat::Fail(names.error());
  for (const std::string& name : *names) {
    const std::string entry_rel = rel.empty() ? name : rel + "/" + name;
    const std::string abs = prefix + entry_rel;
    auto info = dir.Entry(name);
    if (!info) return plat::Fail(info.error());
    if (!machine_junk && IsMachineJunk(name)) {
      ++walked.junk;  // a folder of them is passed over whole
    } else if (info->kind == plat::FileKind::kRegular) {
      walked.entries.push_back({entry_rel, abs, info->size, info->executable});
    } else if (info->kind == plat::FileKind::kDirectory) {
      auto sub = dir.Sub(name);
      if (!sub) return plat::Fail(Unreadable(sub.error(), abs));
      if (auto st = WalkFolder(ctx, *sub, entry_rel, prefix, machine_junk, walked); !st) return st;
    } else {
      ++walked.skipped;
    }
  }
  return {};
}

// The regular files under `src`, sorted. Symbolic links are not followed: a
// manifest can only describe plain files. Unless `machine_junk` is set, an
// entry with a name of the maker's machine (machine_junk.h) is passed over
// with everything under it.
plat::Expected<Walked> Walk(const plat::Context& ctx, const std::string& src, bool machine_junk) {
  Walked walked;
  auto root = plat::Folder::Open(src, plat::Links::kFollow);
  if (!root) return plat::Fail(root.error());
  const std::string prefix = src == "/" ? src : src + "/";
  if (auto st = WalkFolder(ctx, *root, "", prefix, machine_junk, walked); !st) {
    return plat::Fail(st.error());
  }
  std::sort(walked.entries.begin(), walked.entries.end(),
            [](const Entry& a, const Entry& b) { return a.rel < b.rel; });
  return walked;
}

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const plat::DecodedRune r = plat::DecodeRune(s);
    if (r.rune == 0xFFFD && r.size == 1) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

// True when `inner` is `outer` or lies below it, as the system resolves
// both (links followed); false when either cannot be resolved.
bool Inside(const std::string& inner, const std::string& outer) {
  auto a = plat::ResolvedPath(inner);
  if (!a) return false;
  auto b = plat::ResolvedPath(outer);
  if (!b) return false;
  return *a == *b || a->starts_with(*b == "/" ? *b : *b + "/");
}

std::string NowUtc() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// True when `path` is one of the files of `entries` or a folder of them
// (an app bundle).
bool Published(const std::string& path, const std::vector<Entry>& entries) {
  return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
    return e.rel == path || (e.rel.starts_with(path) && e.rel[path.size()] == '/');
  });
}

// The file the Mac app launches: -launch when given, else the live
// release's, read from the mirror's manifest.json and checked against the
// publisher's own key, and still published. No file is ever guessed: the
// first publish into a mirror must name it.
plat::Expected<std::string> ChooseLaunch(const Options& opts, const std::vector<Entry>& entries,
                                         const std::string& out, const std::string& pub) {
  if (!opts.launch.empty()) return opts.launch;
  const std::string live_path = out + "/manifest.json";
  auto data = ReadWholeFile(live_path);
  if (!data && plat::IsNotExist(data.error())) {
    return plat::Fail(plat::NewError(
        "-launch é obrigatório na primeira publicação: diz qual arquivo o app do Mac abre, e "
        "ainda não há versão publicada de onde tirá-lo"));
  }
  auto live = data ? manifest::Open(*data, {pub}, false)
                   : plat::Expected<manifest::Manifest>(plat::Fail(data.error()));
  if (!live) {
    return plat::Fail(plat::Errorf(
        "sem -launch, o arquivo a abrir vem da versão publicada, mas %s não pôde ser lida: %w",
        {live_path, live.error()}));
  }
  if (!Published(live->Launch, entries)) {
    return plat::Fail(plat::NewError(plat::Format(
        "sem -launch, o arquivo a abrir seria o da versão publicada, %q, que não está mais "
        "entre os arquivos: diga qual é com -launch",
        {live->Launch})));
  }
  return live->Launch;
}

// The manifest without hashes or sizes: everything validation says about
// paths and options can be known before a single byte is read.
manifest::Manifest Skeleton(const Options& opts, const std::vector<Entry>& entries,
                            std::string launch) {
  manifest::Manifest m;
  m.Format = 1;
  m.Product = opts.product.empty() ? std::string(config::ProductName) : opts.product;
  m.Version = opts.version;
  m.Created = opts.created.empty() ? NowUtc() : opts.created;
  m.MinInstaller = opts.min_installer;
  m.InstallerURL = opts.installer_url;
  m.Mirrors = opts.mirrors;
  m.ChunkSize = opts.chunk_size;
  m.Parallel = opts.parallel;
  m.Launch = std::move(launch);
  m.BraskState = opts.brask_state;
  m.Dirs = opts.dirs;
  for (const Entry& e : entries) {
    manifest::File f;
    f.Path = e.rel;
    f.SHA256 = plat::Sha256Hex("");
    f.Once = std::find(opts.once.begin(), opts.once.end(), e.rel) != opts.once.end();
    f.Exec = e.exec;
    m.Files.push_back(std::move(f));
  }
  return m;
}

plat::Status CheckNamedFiles(const Options& opts, const std::vector<Entry>& entries) {
  auto listed = [&](const std::string& p) {
    return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.rel == p; });
  };
  for (const Entry& e : entries) {
    if (!ValidUtf8(e.rel)) {
      return plat::Fail(plat::NewError(plat::Format("caminho não é UTF-8: %q", {e.rel})));
    }
  }
  if (!opts.brask_state.empty() && !listed(opts.brask_state)) {
    return plat::Fail(plat::NewError(
        plat::Format("-state: %q não é um dos arquivos publicados", {opts.brask_state})));
  }
  for (const std::string& p : opts.once) {
    if (!listed(p)) {
      return plat::Fail(
          plat::NewError(plat::Format("-once: %q não é um dos arquivos publicados", {p})));
    }
  }
  return {};
}

// Hashes and stores every file. The patcher's state file is also stored
// whole, under its whole-file hash.
plat::Status StoreAll(const plat::ContextPtr& ctx, const std::vector<Entry>& entries,
                      const Options& opts, ObjectStore& store, std::vector<manifest::File>& files) {
  std::vector<SourceFile> sources;
  sources.reserve(entries.size());
  for (const Entry& e : entries) sources.push_back({e.abs, e.size, e.rel == opts.brask_state});
  return StoreFiles(ctx, sources, opts.chunk_size, opts.threads, store, files);
}

plat::Status PrepareOut(const std::string& out) {
  auto info = plat::Stat(out);
  if (info) return {};
  if (!plat::IsNotExist(info.error())) return plat::Fail(info.error());
  return plat::MkdirAllExact(out, 0755);
}

}  // namespace

plat::Expected<Summary> Publish(const plat::ContextPtr& ctx, const Options& opts) {
  const std::string src = WithoutTrailingSlashes(opts.src);
  const std::string out = WithoutTrailingSlashes(opts.out);
  auto src_info = plat::Stat(src);
  if (!src_info) return plat::Fail(src_info.error());
  if (!src_info->IsDir()) return plat::Fail(plat::PathErrno("open", src, ENOTDIR));
  if (Inside(out, src)) {
    return plat::Fail(plat::NewError(plat::Format("a pasta %s fica dentro de %s", {out, src})));
  }
  auto walked = Walk(*ctx, src, opts.machine_junk);
  if (!walked) return plat::Fail(walked.error());
  const std::vector<Entry>& entries = walked->entries;
  if (entries.empty()) {
    // A wrong -src, most likely: an empty release would serve players nothing.
    return plat::Fail(plat::NewError(plat::Format("nenhum arquivo a publicar em %s", {src})));
  }
  if (auto st = CheckNamedFiles(opts, entries); !st) return plat::Fail(st.error());
  auto pub = PublicKeyText(opts.seed);
  if (!pub) return plat::Fail(pub.error());
  auto launch = ChooseLaunch(opts, entries, out, *pub);
  if (!launch) return plat::Fail(launch.error());
  Summary summary;
  summary.manifest = Skeleton(opts, entries, std::move(*launch));
  if (auto same = manifest::FirstSameName(summary.manifest.Files)) {
    return plat::Fail(plat::NewError(plat::Format(
        "%q e %q seriam o mesmo arquivo num Mac, que não distingue maiúsculas de minúsculas "
        "nem as formas de um mesmo acento",
        {summary.manifest.Files[same->first].Path, summary.manifest.Files[same->second].Path})));
  }
  if (auto st = summary.manifest.Validate(); !st) return plat::Fail(st.error());
  if (auto st = CheckUpdatable(out, summary.manifest); !st) return plat::Fail(st.error());

  if (auto st = PrepareOut(out); !st) return plat::Fail(st.error());
  // What publishes killed mid-write left, when no other run may own it.
  if (auto removed = RemoveStaleTempsIfIdle(out); !removed) return plat::Fail(removed.error());
  auto lock = plat::LockFolderWaiting(out, plat::LockMode::kShared, opts.waiting, ctx.get());
  if (!lock) return plat::Fail(lock.error());
  ObjectStore store(out);
  if (auto st = StoreAll(ctx, entries, opts, store, summary.manifest.Files); !st) {
    // A worker's failure that the cancellation caused says less than it.
    return plat::Fail(ctx->Done() ? ctx->Err() : st.error());
  }
  if (auto st = summary.manifest.Validate(); !st) return plat::Fail(st.error());
  auto envelope = SignEnvelope(EncodeBody(summary.manifest), opts.seed);
  if (!envelope) return plat::Fail(envelope.error());
  // The installer's own reading, as a last check of what is about to be served.
  if (auto opened = manifest::Open(*envelope, {*pub}, false); !opened) {
    return plat::Fail(opened.error());
  }
  // The last moment a cancellation leaves the mirror as it was.
  if (ctx->Done()) return plat::Fail(ctx->Err());
  auto release = KeepRelease(out, summary.manifest.Version, *envelope);
  if (!release) return plat::Fail(release.error());
  summary.release = std::move(*release);
  summary.manifest_path = out + "/manifest.json";
  if (auto st = plat::WriteFileAtomic(summary.manifest_path, *envelope,
                                      ServedFile(summary.manifest_path));
      !st) {
    (void)plat::Remove(summary.release.path);  // it never went live
    return plat::Fail(st.error());
  }
  summary.files = static_cast<int64_t>(entries.size());
  summary.bytes = summary.manifest.TotalSize();
  summary.objects_written = store.written();
  summary.objects_kept = store.kept();
  summary.skipped = walked->skipped;
  summary.junk = walked->junk;
  return summary;
}

std::string SummaryLine(const Summary& s) {
  return Counted(s.files, "arquivo", "arquivos") + ", " + Counted(s.bytes, "byte", "bytes") + ", " +
         Counted(s.objects_written, "objeto gravado", "objetos gravados") + ", " +
         Counted(s.objects_kept, "já presente", "já presentes") + ": " + s.manifest_path;
}

std::string SkippedLine(const Summary& s) {
  if (s.skipped == 0) return "";
  return Counted(s.skipped, "entrada que não é arquivo comum (link, etc.) ficou de fora",
                 "entradas que não são arquivos comuns (links, etc.) ficaram de fora");
}

std::string JunkLine(const Summary& s) {
  if (s.junk == 0) return "";
  return Counted(s.junk, "arquivo", "arquivos") +
         " de sistema do Mac ou do Windows (.DS_Store, ._*, Thumbs.db...) " +
         (s.junk == 1 ? "ficou" : "ficaram") + " de fora (-system-files publica esses arquivos)";
}

}  // namespace qm::publish
