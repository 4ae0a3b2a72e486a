#include "core/publish/layout_change.h"

#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/publish/releases.h"
#include "core/publish/update_size.h"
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

// The files and folders an intact install of a release leaves, by the key
// the Mac finds them under, each with the manifest path that makes it.
struct Layout {
  std::unordered_map<std::string, std::string> files;    // key: the file's path
  std::unordered_map<std::string, std::string> folders;  // key: a path inside (or the dir entry)
};

Layout LayoutOf(const manifest::Manifest& m) {
  Layout layout;
  auto add_folders = [&](const std::string& path) {
    ForEachFolder(
        path, [&](std::string_view folder) { layout.folders.emplace(LocalNameKey(folder), path); });
  };
  for (const manifest::File& f : m.Files) {
    layout.files.emplace(LocalNameKey(f.Path), f.Path);
    add_folders(f.Path);
  }
  for (const std::string& dir : m.Dirs) {
    layout.folders.emplace(LocalNameKey(dir), dir);
    add_folders(dir);
  }
  return layout;
}

// What the new release needs: each folder (by key) with a path that needs
// it, and each file (by key) with its path.
struct Needs {
  std::vector<std::pair<std::string, std::string>> folders, files;
};

Needs NeedsOf(const manifest::Manifest& to) {
  Needs needs;
  auto add_folders = [&](const std::string& path) {
    ForEachFolder(path, [&](std::string_view folder) {
      needs.folders.emplace_back(LocalNameKey(folder), path);
    });
  };
  for (const manifest::File& f : to.Files) {
    needs.files.emplace_back(LocalNameKey(f.Path), f.Path);
    add_folders(f.Path);
  }
  for (const std::string& dir : to.Dirs) {
    needs.folders.emplace_back(LocalNameKey(dir), dir);
    add_folders(dir);
  }
  return needs;
}

plat::Status CheckAgainst(const manifest::Manifest& from, const std::string& where,
                          const Needs& needs) {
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
  const Needs needs = NeedsOf(to);
  for (const Release& r : *releases) {
    auto from = OpenRelease(r, {}, true);
    if (!from) continue;  // unreadable, or no live manifest yet
    const std::string where = r.number == 0 ? r.name : "releases/" + r.name;
    if (auto st = CheckAgainst(*from, where, needs); !st) return st;
  }
  return {};
}

}  // namespace qm::publish
