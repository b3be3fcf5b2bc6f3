// The mail message record that letterfill stores in Redis, and its JSON.
//
// Keys: a message lives under "mail:in:" + account + ":" + folder path +
// ":" + identifier, the folder path being folder names joined by "/".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"

namespace vorn::mail {

struct Attachment {
  std::string Filename;     // "filename"
  std::string ContentType;  // "content_type", a media type
  std::string Data;         // "data", the content in standard Base64

  bool operator==(const Attachment&) const = default;
};

struct Email {
  std::string From;                      // "from"
  std::vector<std::string> To;           // "to": at least one, no duplicates
  std::string Subject;                   // "subject"
  std::string Message;                   // "message": lines end in "\n"
  std::vector<Attachment> Attachments;   // "attachments": [] when none, never null

  bool operator==(const Email&) const = default;
};

// One compact object with the keys in field order, all always written;
// '<', '>', '&', U+2028 and U+2029 escaped, invalid UTF-8 as U+FFFD.
// Encoding these records cannot fail.
std::string MarshalEmail(const Email& email);

// Reads any JSON object: keys match without regard to letter case, unknown
// keys are ignored, null or absent leaves a field empty; a value of the
// wrong JSON type fails the whole read.
Result<Email> UnmarshalEmail(std::string_view text);

// "mail:in:%s:%s:%s"
std::string MailKey(std::string_view account, std::string_view folder, std::string_view uid);

}  // namespace vorn::mail
