/*
 * Scans the folder table in order and builds the sample attachment.
 */
#include "cmd/letterfill/tables.h"

namespace vorn::letterfill {

const FolderEntry* findFolder(std::string_view name) {
  for (const auto& f : folderStructure)
    if (f.name == name) return &f;
  // A leaf such as "meetings" ends here.
  return nullptr;
}

mail::Attachment fixedAttachment() {
  return {"document.pdf", "application/pdf",
          "SGVsbG8sIHRoaXMgaXMgYSBkdW1teSBQREYgZmlsZSBjb250ZW50Lg=="};
}

}  // namespace vorn::letterfill
