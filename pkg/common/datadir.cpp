/*
 * Builds the ordered list of directories where one kind of runtime data may lie, and picks the
 * first that exists. An explicit directory, held in one string for the whole process, shuts out
 * both the working directory and the installed share. Set it before the first lookup, since paths
 * already returned do not follow a later change.
 */
#include "pkg/common/datadir.h"

#include <filesystem>

namespace vorn::datadir {

namespace fs = std::filesystem;

namespace {

std::string& ExplicitDir() {
  static std::string dir;
  return dir;
}

// "./pkg/x" and "pkg/x" name the same place below a base.
std::string Below(const fs::path& base, std::string_view rel) {
  while (rel.starts_with("./")) rel.remove_prefix(2);
  return (base / rel).lexically_normal().string();
}

}  // namespace

void SetExplicit(std::string dir) { ExplicitDir() = std::move(dir); }
const std::string& Explicit() { return ExplicitDir(); }

std::string InstalledDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "";
  // The first parent drops the file name, the second its directory: /opt/v/bin/agent gives
  // /opt/v/share/vorn.
  return (exe.parent_path().parent_path() / "share" / "vorn").string();
}

std::vector<std::string> Dirs(std::string_view installed,
                              const std::vector<std::string>& workdirPaths) {
  std::vector<std::string> out;
  if (const std::string& d = Explicit(); !d.empty()) {
    out.push_back(Below(d, installed));
    for (const auto& p : workdirPaths) out.push_back(Below(d, p));
    return out;
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // Without a readable working directory the path stays relative, as given.
  for (const auto& p : workdirPaths) out.push_back(ec ? p : Below(cwd, p));
  if (std::string share = InstalledDir(); !share.empty()) out.push_back(Below(share, installed));
  return out;
}

std::string Find(std::string_view installed, const std::vector<std::string>& workdirPaths) {
  auto dirs = Dirs(installed, workdirPaths);
  for (const auto& d : dirs) {
    std::error_code ec;
    if (fs::is_directory(d, ec)) return d;
  }
  return dirs.empty() ? std::string() : dirs.front();
}

}  // namespace vorn::datadir
