/*
 * Turns OpenRPC JSON files into documents held in one map and answers lookups from it. A directory
 * load runs in two passes over one Workspace: it first decodes every candidate, then decides for
 * each whether to store it, record its failure or drop it as a part of another. A single-file load
 * stores at once and hands an error to its caller instead of recording it. Both write the same
 * map, so a later success replaces an earlier document of the same key, while a failure leaves the
 * earlier one in place.
 */
#include "pkg/openrpc/orpc_manager.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/core.h>

namespace vorn::openrpc {

namespace {

// The names of dir's entries (without "." and ".."), sorted by byte order.
Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return FailErrno("open " + dir, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and only an error sets errno, so it is
    // cleared before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return FailErrno("readdirent " + dir, err);
      break;
    }
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool IsDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool HasJSONSuffix(std::string_view name) {
  return name.size() >= 5 && name.substr(name.size() - 5) == ".json";
}

}  // namespace

ORPCManager NewORPCManager() { return ORPCManager(); }

std::string SpecName(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = base.rfind('.');
  return std::string(dot == std::string_view::npos ? base : base.substr(0, dot));
}

Status ORPCManager::LoadSpecs(const std::string& dir) {
  auto names = ReadDirNames(dir);
  if (!names) return Wrap("failed to read directory", names.error());
  models::Workspace files(dir);
  // Results wait here, errors included, because a file decoded early may be referred to by one
  // decoded later.
  std::vector<std::pair<std::string, Result<models::OpenRPCSpec>>> loaded;
  for (const auto& name : *names) {
    std::string path = dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
    // A symbolic link to a directory counts as a directory.
    if (IsDirectory(path) || !HasJSONSuffix(name)) continue;
    loaded.emplace_back(name, files.Decode(name));
  }
  // Only now is it known which files are parts of other documents.
  for (auto& [name, spec] : loaded) {
    if (files.Referenced().contains(name) && !files.LooksLikeDocument(name)) continue;
    if (spec) {
      // Names in one directory give distinct keys, as each loses just its ".json"; a replacement
      // therefore happens only across calls.
      specs_.insert_or_assign(SpecName(name), std::move(*spec));
    } else {
      failures_.push_back(
          {name, Error::Wrap(fmt::format("failed to load spec {}", name), std::move(spec.error()))});
    }
  }
  return Ok();
}

Status ORPCManager::LoadSpec(const std::string& path) {
  auto slash = path.rfind('/');
  // The slash stays in dir, so "/x.json" gives "/" and not an empty string.
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  models::Workspace files(dir);
  auto spec = files.Decode(file);
  if (!spec) return std::unexpected(spec.error());
  specs_.insert_or_assign(SpecName(path), std::move(*spec));
  return Ok();
}

const models::OpenRPCSpec* ORPCManager::GetSpec(std::string_view name) const {
  // std::less<> lets the map compare a string_view with its keys without building a string.
  auto it = specs_.find(name);
  return it == specs_.end() ? nullptr : &it->second;
}

std::vector<std::string> ORPCManager::ListSpecs() const {
  std::vector<std::string> names;
  names.reserve(specs_.size());
  for (const auto& [name, spec] : specs_) names.push_back(name);
  return names;
}

std::vector<std::string> ORPCManager::ListMethods(std::string_view spec_name) const {
  std::vector<std::string> names;
  if (const auto* spec = GetSpec(spec_name))
    for (const auto& m : spec->Methods) names.push_back(m.Name);
  return names;
}

std::optional<models::Method> ORPCManager::GetMethod(std::string_view spec_name,
                                                     std::string_view method_name) const {
  if (const auto* spec = GetSpec(spec_name))
    for (const auto& m : spec->Methods)
      if (m.Name == method_name) return m;
  return std::nullopt;
}

}  // namespace vorn::openrpc
