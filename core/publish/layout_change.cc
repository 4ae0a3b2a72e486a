#include "core/publish/layout_change.h"

#include <functional>
#include <map>
#include <string_view>

#include "core/publish/releases.h"
#include "manifest/name_key.h"
#include "platform/files.h"
#include "platform/gofmt.h"

namespace qm::publish {
namespace {

constexpr const char* kCannotUpdate = "as instalações daquela versão não conseguiriam atualizar";

// Calls `use` with every folder that holds `path`, nearest first.
void ForEachFolder(std::string_view path, const std::function<void(std::string_view)>& use) {
  for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    use(path.substr(0, slash));
  }
}

using KeyedPath = std::function<void(std::string key, const std::string& path)>;

// Calls `file` with every file of `m` and `folder` with every folder that
// an install of `m` makes (the files' folders, the dir entries and their
// folders), each by the key the Mac finds it under and with the manifest
// path that makes it.
void ForEachEntry(const manifest::Manifest& m, const KeyedPath& file, const KeyedPath& folder) {
  auto folders_of = [&](const std::string& path) {
    ForEachFolder(path, [&](std::string_view f) { folder(manifest::NameKey(f), path); });
  };
  for (const manifest::File& f : m.Files) {
    file(manifest::NameKey(f.Path), f.Path);
    folders_of(f.Path);
  }
  for (const std::string& dir : m.Dirs) {
    folder(manifest::NameKey(dir), dir);
    folders_of(dir);
  }
}

// The files and folders an install of a release makes, by key, each with
// the (first) manifest path that makes it.
struct Layout {
  std::map<std::string, std::string> files, folders;
};

Layout LayoutOf(const manifest::Manifest& m) {
  Layout layout;
  ForEachEntry(
      m, [&](std::string key, const std::string& path) { layout.files.emplace(key, path); },
      [&](std::string key, const std::string& path) { layout.folders.emplace(key, path); });
  return layout;
}

plat::Status CheckAgainst(const manifest::Manifest& from, const std::string& where,
                          const Layout& needs) {
  const Layout old = LayoutOf(from);
  for (const auto& [key, needed_by] : needs.folders) {
    auto file = old.files.find(key);
    if (file == old.files.end()) continue;
    return plat::Fail(plat::NewError(
        plat::Format("%q é um arquivo na versão %s (%s) e uma pasta nesta, por %q: %s",
                     {file->second, from.Version, where, needed_by, kCannotUpdate})));
  }
  for (const auto& [key, path] : needs.files) {
    auto folder = old.folders.find(key);
    if (folder == old.folders.end()) continue;
    return plat::Fail(plat::NewError(
        plat::Format("%q é uma pasta na versão %s (%s), por %q, e um arquivo nesta: %s",
                     {path, from.Version, where, folder->second, kCannotUpdate})));
  }
  return {};
}

}  // namespace

plat::Status CheckUpdatable(const std::string& mirror, const manifest::Manifest& to) {
  auto releases = ListReleases(mirror);
  if (!releases) return plat::Fail(releases.error());
  releases->push_back({0, "manifest.json", mirror + "/manifest.json"});
  const Layout needs = LayoutOf(to);
  for (const Release& r : *releases) {
    auto from = OpenRelease(r, {}, true);
    if (!from) continue;  // unreadable, or no live manifest yet
    const std::string where = r.path.substr(mirror.size() + 1);  // within the mirror
    if (auto st = CheckAgainst(*from, where, needs); !st) return st;
  }
  return {};
}

}  // namespace qm::publish
