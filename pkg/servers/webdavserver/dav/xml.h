// XML of WebDAV bodies: parsing request bodies with expat in namespace
// mode, and the escaping and fragment writing the responses use.
//
// A body is parsed into a small element tree whose names are (namespace,
// local name) pairs and whose text and child elements keep their order. A
// document type declaration is refused outright, so no entity is ever
// declared, expanded or fetched from outside (expat's amplification limit
// stays on underneath as a second guard); nesting deeper than kMaxDepth is
// refused too. Any failure is a body that is not acceptable XML (400).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/error.h"

namespace vorn::webdavserver::dav {

inline constexpr std::string_view kDAV = "DAV:";
inline constexpr std::string_view kXMLNamespace = "http://www.w3.org/XML/1998/namespace";
inline constexpr int kMaxDepth = 256;

struct XmlName {
  std::string space;  // "" for no namespace
  std::string local;
  bool operator==(const XmlName&) const = default;
  auto operator<=>(const XmlName&) const = default;
};

struct XmlNode {
  bool is_text = false;
  std::string text;  // a text node's characters
  XmlName name;      // an element's name, attributes and content
  std::vector<std::pair<XmlName, std::string>> attrs;
  std::vector<XmlNode> children;

  bool Is(std::string_view space, std::string_view local) const {
    return !is_text && name.space == space && name.local == local;
  }
  // The first child element with this name, or nullptr.
  const XmlNode* Child(std::string_view space, std::string_view local) const;
  // The child elements, text left out.
  std::vector<const XmlNode*> Elements() const;
  // The value of an attribute, or nullptr.
  const std::string* Attr(std::string_view space, std::string_view local) const;
  // The concatenated text of the direct text children.
  std::string Text() const;
};

// Parses a whole document and returns its root element.
Result<XmlNode> ParseXml(std::string_view body);

// Escapes character data (&, <, >) and attribute values (also " and the
// white-space characters that attribute normalisation would change). Bytes
// that XML cannot carry — invalid UTF-8 and control characters — become
// U+FFFD, so a file name of any bytes still gives a well-formed document.
void AppendText(std::string& out, std::string_view s);
void AppendAttr(std::string& out, std::string_view s);
// An empty element of that name: <D:getetag/> in the DAV: namespace (whose
// prefix the multistatus root declares), <x xmlns="ns"/> for any other.
void AppendEmptyElement(std::string& out, const XmlName& n);

// The content of an element (its text and child elements in order) as a
// self-contained fragment: every top-level child element declares its own
// default namespace, so the fragment means the same wherever it is placed.
std::string SerializeContent(const XmlNode& node);

}  // namespace vorn::webdavserver::dav
