// Request paths, Destination headers and hrefs.
//
// A resource path names a file below the served directory: its decoded
// segments joined by '/', with no leading or trailing '/'; "" is the served
// directory itself. Decoding happens one segment at a time, so an encoded
// slash (%2F) cannot split a segment, and "..", a segment holding NUL once
// decoded, and the reserved names are refused: a resource path never climbs
// out of the root. Segments "." and empty segments vanish.
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/error.h"

namespace vorn::webdavserver::dav {

// Names beginning with this are the handler's own (the dead-property store,
// temporary upload files): never listed, served or created by a request.
inline constexpr std::string_view kReservedPrefix = ".vorndav";
bool IsReservedName(std::string_view segment);

// The resource path of a still-encoded URL path ("/a%20b/c/" -> "a b/c").
// Errors carry EINVAL for a malformed escape, EPERM for a refused segment
// and ENOENT for a reserved name (which, to a client, does not exist); the
// handler answers 400, 403 and 404.
Result<std::string> ResourcePath(std::string_view raw_path);

// The resource path a Destination header names: an absolute URL whose
// authority must be the request's Host (a different one fails with
// EREMOTE, answered 502), or an absolute path. Query and fragment are
// dropped.
Result<std::string> DestinationPath(std::string_view destination,
                                    std::string_view host, bool tls);

// The last segment of a resource path ("" for the root).
std::string_view BaseName(std::string_view rel);
// The resource path of the parent ("" for a top-level name and the root).
std::string_view ParentPath(std::string_view rel);
// rel joined with one more segment.
std::string Join(std::string_view rel, std::string_view name);
// True when rel is inner itself or lies inside the tree rooted at it.
bool InTree(std::string_view inner, std::string_view rel);

// The href of a resource: "/" and the percent-encoded path, with a
// trailing "/" for a collection.
std::string Href(std::string_view rel, bool collection);
// The same, appended; the result never needs XML escaping.
void AppendHref(std::string& out, std::string_view rel, bool collection);

}  // namespace vorn::webdavserver::dav
