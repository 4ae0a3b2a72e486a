// The files a maker's own computer leaves in a folder, which no player needs:
// the Mac's Finder settings (.DS_Store), AppleDouble companions of files
// copied to a foreign disk (._NAME), the volume folders of Spotlight, the
// Trash and the file-system event log (.Spotlight-V100, .Trashes,
// .fseventsd), and Windows' thumbnail cache and folder settings (Thumbs.db,
// desktop.ini).
//
// Names are compared without regard to letter case: the folder being
// published sits on a Mac's (or Windows') disk, whose file system holds
// ".DS_Store" and ".ds_store" as one name, and the systems write more than
// one spelling ("Desktop.ini" and "desktop.ini" both come from Windows).
// A game file that really has one of these names is published with the
// command's -system-files.
#ifndef QM_CORE_PUBLISH_MACHINE_JUNK_H_
#define QM_CORE_PUBLISH_MACHINE_JUNK_H_

#include <string_view>

namespace qm::publish {

// True when `name` (one path step, not a path) is one of the names above,
// or begins with "._".
bool IsMachineJunk(std::string_view name);

}  // namespace qm::publish

#endif  // QM_CORE_PUBLISH_MACHINE_JUNK_H_
