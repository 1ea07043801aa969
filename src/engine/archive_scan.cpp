// The archive path of the file scanner: Java archives (.jar/.war/.ear)
// unpacked member by member below the policy's temporary directory, each
// member on the plain path.
#include "archive/archive_walk.h"
#include "engine/file_scanner.h"
#include "util/walk.h"
#include "util/log.h"

namespace qx::engine {

Status FileScanner::ScanWAR(const std::string& path, ScanResult* result) {
  *result = ScanResult{};
  const std::string& tmp_dir = policy_->tmp_dir;
  const std::string tmp_root = tmp_dir.empty() ? "" : CleanPath(tmp_dir);
  Status walk = archive::WalkZipMembers(path, tmp_dir, [&](const std::string& member) {
    ScanResult r;
    Status st = ScanFile(member, &r);
    if (!st.ok()) spdlog::debug("[yscan] scan member {}: {}", member, st.ToString());
    if (r.Type != RTYPE_BLACK && r.Type != RTYPE_SUSP) return true;
    *result = std::move(r);
    result->FileName = path;
    // The member's place below TMP_DIR; without TMP_DIR it has no relative form.
    result->SubName.clear();
    if (!tmp_root.empty() && member.size() > tmp_root.size() + 1 && member.starts_with(tmp_root) &&
        member[tmp_root.size()] == '/')
      result->SubName = member.substr(tmp_root.size() + 1);
    return result->Type != RTYPE_BLACK;
  });
  if (!walk.ok() && !walk.IsStopped()) spdlog::debug("[yscan] archive {}: {}", path, walk.ToString());
  return Status::OK();
}

}  // namespace qx::engine
