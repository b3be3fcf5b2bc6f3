// Dead properties, kept on disk so that they survive a restart.
//
// The properties of the resource at path P live in one file of a hidden
// tree under the served directory, ".vorndav-props/_<seg1>/.../_<segN>/props"
// (the root's own in ".vorndav-props/props"). The store thus mirrors the
// resource tree: moving, copying or removing a resource moves, copies or
// removes its mirror directory with its members' properties. The "_" put
// before each segment keeps a member named "props" apart from the file of
// its collection. The tree's name is reserved (path.h), so no request can
// list, read or write it.
//
// A props file is JSON, {"props":[{"ns":..,"name":..,"lang":..,"value":..}]}
// with the value as an XML fragment; it is written to a temporary file,
// flushed and renamed into place, so a crash leaves the old or the new set.
// Callers serialise changes (the handler's write lock).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/servers/webdavserver/dav/fs.h"
#include "pkg/servers/webdavserver/dav/xml.h"

namespace vorn::webdavserver::dav {

inline constexpr std::string_view kPropsDir = ".vorndav-props";

struct DeadProp {
  XmlName name;
  std::string lang;   // xml:lang given with the value, or ""
  std::string value;  // XML fragment
};

class PropStore {
 public:
  // root_fd: the served directory (borrowed for each call).
  // The properties of rel; none when it has no file.
  static Result<std::vector<DeadProp>> Load(int root_fd, std::string_view rel);
  // Replaces the properties of rel (an empty set removes the file).
  static Status Save(int root_fd, std::string_view rel, const std::vector<DeadProp>& props);
  // Forgets the properties of rel and of every member below it.
  static void Remove(int root_fd, std::string_view rel);
  // The properties of from's tree become those of to's tree; to's old ones
  // are forgotten.
  static Status Move(int root_fd, std::string_view from, std::string_view to);
  // to's tree gets a copy of from's properties (of its members too when
  // deep); to's old ones are forgotten.
  static Status Copy(int root_fd, std::string_view from, std::string_view to, bool deep);

  // Loads the properties of the members of one collection with a single
  // walk to its mirror directory.
  class Members {
   public:
    Members(int root_fd, std::string_view collection);
    std::vector<DeadProp> Load(std::string_view name) const;

   private:
    UniqueFd dir_;
  };
};

}  // namespace vorn::webdavserver::dav
