// ORPCManager: the OpenRPC documents loaded from directories, kept by name
// (the file name without its directory and last extension: services/demo.json
// is "demo"), and the lookups of documents and methods the console and
// specscope make.
//
// A manager starts empty and only grows. It has no lock: fill it on one
// thread, then share it for reading only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/openrpc/models/models.h"

namespace vorn::openrpc {

// A file of a directory that did not load.
struct LoadFailure {
  std::string file;  // the entry name, without the directory
  Error error;       // "failed to load spec NAME: failed to parse JSON: ..."
};

class ORPCManager {
 public:
  ORPCManager() = default;

  // Loads every "*.json" entry of dir (exact, lower-case suffix; directories
  // skipped) in ascending byte order of the names. Every file is tried: one
  // that fails is recorded in Failures() and the others still load. A file
  // that other files of dir refer to ("other.json#/...") and that has no
  // "openrpc" or "methods" member is a part of those documents, not one of
  // its own: it is neither listed nor, when it does not decode on its own,
  // a failure. Fails only when dir cannot be read ("failed to read
  // directory: ..."), loading nothing from it.
  Status LoadSpecs(const std::string& dir);
  // Loads one file ("failed to read file: ..." / "failed to parse JSON: ...";
  // not recorded in Failures()) and stores it under its name, replacing a
  // document of the same name. References into files beside it are followed.
  Status LoadSpec(const std::string& path);

  // The files of LoadSpecs calls that did not load, in the order tried.
  const std::vector<LoadFailure>& Failures() const { return failures_; }

  // The document of exactly that name, or null. The pointer stays valid
  // while the manager lives and loads nothing more.
  const models::OpenRPCSpec* GetSpec(std::string_view name) const;
  // Every document name once (ascending here; callers must not rely on it).
  std::vector<std::string> ListSpecs() const;
  // The method names of the document in document order, duplicates kept;
  // empty for an unknown document.
  std::vector<std::string> ListMethods(std::string_view spec_name) const;
  // A copy of the first method of that exact name, or nothing.
  std::optional<models::Method> GetMethod(std::string_view spec_name,
                                          std::string_view method_name) const;

 private:
  std::map<std::string, models::OpenRPCSpec, std::less<>> specs_;
  std::vector<LoadFailure> failures_;
};

ORPCManager NewORPCManager();

// The name a document file is stored under: the last path element with its
// extension (from the last '.') cut off; "a.b.json" gives "a.b", ".json" "".
std::string SpecName(std::string_view path);

}  // namespace vorn::openrpc
