// The target files of the download: how they are opened, prepared, sealed
// and finished. A temporary target is the program's own file, so a link or any
// other entry at its name is replaced, never written through; a finished
// file repaired in place is reached as the folder has it, links included.
#include "core/install/internal.h"
#include "platform/files.h"
#include "platform/path.h"
#include "platform/rooted.h"

namespace qm::install {
namespace {

// Gives `file` exactly `size` bytes. A target whose every piece was written
// has that size already, and cutting it anyway is no free call: on some
// file systems it changes the file's times and goes through the journal,
// once per file, in the serial finish of every install.
plat::Status cutToSize(const plat::File& file, int64_t size) {
  auto now = file.Size();
  if (now && *now == size) return {};
  return file.Truncate(size);  // also when the size is unknown: its error tells
}

// Opens the target of `st`, creating it when it is missing.
plat::Expected<plat::File> openOrCreateTarget(const fileState& st) {
  return st.temp
             ? plat::OpenOrCreateFresh(st.target, creationMode(*st.f))
             : plat::OpenRegular(st.target, plat::Access::kReadWriteCreate, plat::Links::kFollow);
}

// openTarget, the path walked from `root`.
plat::Expected<plat::File> openTargetFrom(const plat::Rooted& root, const fileState& st) {
  return root.OpenRegular(st.target, plat::Access::kReadWrite,
                          st.temp ? plat::Links::kRefuse : plat::Links::kFollow);
}

}  // namespace

unsigned creationMode(const manifest::File& f) { return f.Exec ? 0755 : 0644; }

plat::Expected<plat::File> openTarget(const fileState& st) {
  const plat::Rooted noRoot;
  return openTargetFrom(noRoot, st);
}

plat::Status prepareTarget(const fileState& st) {
  // Most targets' folders exist already (made for the file before), so the
  // folder is made only when the first open fails; the second open then
  // gives the error, as it would have without the first.
  auto file = openOrCreateTarget(st);
  if (!file) {
    if (auto made = plat::MkdirAll(plat::Dir(st.target), 0755); !made) return made;
    file = openOrCreateTarget(st);
  }
  if (!file) return plat::Fail(file.error());
  return file->Close();
}

plat::Status sealTarget(const fileState& st, bool durable, const plat::Rooted* root) {
  const plat::Rooted noRoot;
  auto file = openTargetFrom(root ? *root : noRoot, st);
  if (!file) return plat::Fail(file.error());
  if (auto cut = cutToSize(*file, st.f->Size); !cut) return cut;
  // A target kept from an earlier run, or a file repaired in place, may
  // carry another release's mode.
  if (auto mode = file->SetExecutable(st.f->Exec); !mode) return mode;
  if (durable) {
    if (auto synced = file->Sync(); !synced) return synced;
  }
  return file->Close();
}

plat::Status finishFile(fileState& st, const plat::Rooted* root) {
  const bool durable = st.f->Once;
  if (auto sealed = sealTarget(st, durable, root); !sealed) return sealed;
  if (!st.temp) return {};
  auto moved = root ? root->Rename(st.target, st.final) : plat::Rename(st.target, st.final);
  if (!moved) return moved;
  st.temp = false;
  st.target = st.final;
  if (durable) return plat::SyncDir(plat::Dir(st.final));
  return {};
}

}  // namespace qm::install
