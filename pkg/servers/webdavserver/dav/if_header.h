// The If request header of RFC 4918 section 10.4:
//
//   If = "If" ":" ( 1*No-tag-list | 1*Tagged-list )
//   Tagged-list = Resource-Tag 1*List
//   List = "(" 1*Condition ")"
//   Condition = ["Not"] ( State-token | "[" entity-tag "]" )
//
// Parsing only; evaluation against locks and ETags is the handler's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"

namespace vorn::webdavserver::dav {

struct IfCondition {
  bool negated = false;
  std::string token;  // a state token (Coded-URL without <>), or
  std::string etag;   // an entity tag as written ("\"x\"" or "W/\"x\"")
};

struct IfList {
  std::string resource;  // the Resource-Tag without <>, "" for a No-tag-list
  std::vector<IfCondition> conditions;
};

struct IfHeader {
  std::vector<IfList> lists;
};

// Fails with EINVAL on anything outside the grammar (the handler answers
// 400), including a header that mixes tagged and untagged lists.
Result<IfHeader> ParseIfHeader(std::string_view value);

}  // namespace vorn::webdavserver::dav
