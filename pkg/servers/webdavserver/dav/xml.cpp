/*
 * Builds an element tree from expat's callbacks and writes parts of such a tree back as XML.
 * During a parse the callbacks share one ParseState, whose stack of open elements tells each of
 * them where new content belongs; a callback that refuses the input records its reason and stops
 * the parser. Writing goes the other way: elements are emitted recursively with fresh namespace
 * declarations, and text and attribute values pass through one table-driven escaper.
 */
#include "pkg/servers/webdavserver/dav/xml.h"

#include <expat.h>

#include <fmt/core.h>

#include "pkg/common/strconv.h"

namespace vorn::webdavserver::dav {

// The result points into this node's children, so it is valid only while the node lives and that
// vector is unchanged. The same holds for Elements and, with the attributes, for Attr.
const XmlNode* XmlNode::Child(std::string_view space, std::string_view local) const {
  for (const auto& c : children)
    if (c.Is(space, local)) return &c;
  return nullptr;
}

std::vector<const XmlNode*> XmlNode::Elements() const {
  std::vector<const XmlNode*> out;
  for (const auto& c : children)
    if (!c.is_text) out.push_back(&c);
  return out;
}

const std::string* XmlNode::Attr(std::string_view space, std::string_view local) const {
  for (const auto& [n, v] : attrs)
    if (n.space == space && n.local == local) return &v;
  return nullptr;
}

// Text inside child elements is left out: for x<b>y</b>z the result is "xz".
std::string XmlNode::Text() const {
  std::string out;
  for (const auto& c : children)
    if (c.is_text) out += c.text;
  return out;
}

namespace {

// expat gives "namespace local" (separator ' ') or a bare local name.
XmlName SplitName(const char* s) {
  std::string_view v = s;
  // A local name cannot contain a space, so the last one is the separator.
  size_t sp = v.rfind(' ');
  if (sp == std::string_view::npos) return {"", std::string(v)};
  return {std::string(v.substr(0, sp)), std::string(v.substr(sp + 1))};
}

struct ParseState {
  XML_Parser parser = nullptr;
  XmlNode root;
  bool have_root = false;
  // These pointers stay valid because only the innermost element's children vector grows, and none
  // of the nodes in that vector is open at that moment.
  std::vector<XmlNode*> open;  // elements being filled, innermost last
  std::string error;           // our own reason for stopping
};

void Stop(ParseState* st, std::string why) {
  // The first reason wins; a later one must not hide what stopped the parse.
  if (st->error.empty()) st->error = std::move(why);
  XML_StopParser(st->parser, XML_FALSE);
}

void OnStart(void* ud, const XML_Char* name, const XML_Char** atts) {
  auto* st = static_cast<ParseState*>(ud);
  // Checked before the node is placed, so at most kMaxDepth elements are open. This also bounds
  // the recursion in AppendElement.
  if (static_cast<int>(st->open.size()) >= kMaxDepth) return Stop(st, "XML nested too deeply");
  XmlNode node;
  node.name = SplitName(name);
  // The array alternates names and values and ends with a null name.
  for (int i = 0; atts[i]; i += 2) node.attrs.emplace_back(SplitName(atts[i]), atts[i + 1]);
  XmlNode* placed;
  if (st->open.empty()) {
    st->root = std::move(node);
    st->have_root = true;
    placed = &st->root;
  } else {
    auto& kids = st->open.back()->children;
    kids.push_back(std::move(node));
    placed = &kids.back();
  }
  st->open.push_back(placed);
}

void OnEnd(void* ud, const XML_Char*) {
  auto* st = static_cast<ParseState*>(ud);
  st->open.pop_back();
}

void OnText(void* ud, const XML_Char* s, int len) {
  auto* st = static_cast<ParseState*>(ud);
  if (st->open.empty()) return;
  auto& kids = st->open.back()->children;
  // expat may deliver one run of text in several calls, for instance around a reference such as
  // &amp;. Joining the pieces leaves a single text node between two elements.
  if (kids.empty() || !kids.back().is_text) {
    XmlNode t;
    t.is_text = true;
    kids.push_back(std::move(t));
  }
  kids.back().text.append(s, len);
}

void OnDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  // Called when the declaration starts, so the parse ends before the entities inside it are read.
  Stop(static_cast<ParseState*>(ud), "document type declarations are not accepted");
}

void OnEntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                  const XML_Char*, const XML_Char*, const XML_Char*) {
  Stop(static_cast<ParseState*>(ud), "entity declarations are not accepted");
}

}  // namespace

Result<XmlNode> ParseXml(std::string_view body) {
  ParseState st;
  XML_Parser p = XML_ParserCreateNS(nullptr, ' ');
  if (!p) return Fail("cannot create XML parser");
  st.parser = p;
  XML_SetUserData(p, &st);
  XML_SetElementHandler(p, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p, OnText);
  XML_SetStartDoctypeDeclHandler(p, OnDoctype);
  XML_SetEntityDeclHandler(p, OnEntityDecl);
  // XML_TRUE marks this as the final piece of input, so an element still open at the end is an
  // error.
  XML_Status rc = XML_Parse(p, body.data(), static_cast<int>(body.size()), XML_TRUE);
  std::string err;
  // Our own reason comes first, because stopping the parser also makes rc an error, one that says
  // only that parsing was aborted.
  if (!st.error.empty()) {
    err = st.error;
  } else if (rc != XML_STATUS_OK) {
    err = fmt::format("malformed XML at line {}: {}", XML_GetCurrentLineNumber(p),
                      XML_ErrorString(XML_GetErrorCode(p)));
  } else if (!st.have_root) {
    err = "no XML element in body";
  }
  // Freed only after the message is built, since the error code and line number are read from the
  // parser.
  XML_ParserFree(p);
  if (!err.empty()) return std::unexpected(Error(err, EINVAL));
  // The explicit move is needed: a member of a local variable is not moved on return by itself,
  // and the whole tree would be copied.
  return std::move(st.root);
}

namespace {

// Length of the valid UTF-8 sequence at s[i] that XML allows, or 0.
size_t ValidChar(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') ? 1 : 0;
  size_t n = Utf8SequenceLength(s, i);
  // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are not XML characters.
  if (n == 3 && c == 0xEF && s[i + 1] == '\xBF' && (s[i + 2] == '\xBE' || s[i + 2] == '\xBF'))
    return 0;
  return n;
}

// Bytes that cannot be copied as they are: markup characters, carriage
// return, control characters and anything outside ASCII (checked as UTF-8).
// Attribute values also escape the quote and the white space that
// attribute-value normalisation would turn into blanks.
struct EscapeTable {
  bool text[256] = {};
  bool attr[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 256; c++) {
      // Every byte from 0x80 up is flagged, not to be escaped but to send it through the UTF-8
      // check.
      bool special = c < 0x20 || c >= 0x80 || c == '&' || c == '<' || c == '>';
      // Tab and newline survive in text, whereas a bare carriage return would be read back as a
      // newline.
      text[c] = special && c != '\t' && c != '\n';
      attr[c] = special || c == '"';
    }
  }
};
constexpr EscapeTable kEscape;

void AppendEscaped(std::string& out, std::string_view s, bool attr) {
  const bool* table = attr ? kEscape.attr : kEscape.text;
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && !table[static_cast<unsigned char>(s[run])]) run++;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    // Only bytes flagged in the chosen table get here, so the quote, tab and newline cases apply
    // to attribute values alone.
    switch (s[i]) {
      case '&': out += "&amp;"; i++; continue;
      case '<': out += "&lt;"; i++; continue;
      case '>': out += "&gt;"; i++; continue;
      case '"': out += "&quot;"; i++; continue;
      case '\t': out += "&#9;"; i++; continue;
      case '\n': out += "&#10;"; i++; continue;
      case '\r': out += "&#13;"; i++; continue;
      default: break;
    }
    size_t n = ValidChar(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Advances by one byte only, so a valid character right after a broken sequence is kept.
      i++;
      continue;
    }
    out.append(s.data() + i, n);
    i += n;
  }
}

void AppendElement(std::string& out, const XmlNode& node, const std::string* parent_default) {
  if (node.is_text) {
    AppendText(out, node.text);
    return;
  }
  out += '<';
  out += node.name.local;
  // A null parent_default means that the surrounding namespace is unknown, so it is always
  // declared. Otherwise it is written only on a change, including to xmlns="" for an element in no
  // namespace.
  if (!parent_default || *parent_default != node.name.space) {
    out += " xmlns=\"";
    AppendAttr(out, node.name.space);
    out += '"';
  }
  int prefixes = 0;
  for (const auto& [n, v] : node.attrs) {
    out += ' ';
    if (n.space == kXMLNamespace) {
      out += "xml:";
    } else if (!n.space.empty()) {
      // Attributes do not take the default namespace, so each one in a namespace gets its own
      // prefix. Numbering restarts at a0 in every element, which is fine because an inner
      // declaration overrides the outer one.
      std::string prefix = fmt::format("a{}", prefixes++);
      out += "xmlns:" + prefix + "=\"";
      AppendAttr(out, n.space);
      out += "\" " + prefix + ":";
    }
    out += n.local;
    out += "=\"";
    AppendAttr(out, v);
    out += '"';
  }
  if (node.children.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  // This element's namespace is now the default in force for its children.
  for (const auto& c : node.children) AppendElement(out, c, &node.name.space);
  out += "</";
  out += node.name.local;
  out += '>';
}

}  // namespace

void AppendText(std::string& out, std::string_view s) { AppendEscaped(out, s, false); }
void AppendAttr(std::string& out, std::string_view s) { AppendEscaped(out, s, true); }

std::string SerializeContent(const XmlNode& node) {
  std::string out;
  // Null for each top-level child, so that none relies on where the fragment is placed.
  for (const auto& c : node.children) AppendElement(out, c, nullptr);
  return out;
}

void AppendEmptyElement(std::string& out, const XmlName& n) {
  out += '<';
  if (n.space == kDAV) {
    out += "D:";
    out += n.local;
  } else {
    out += n.local;
    out += " xmlns=\"";
    // For a name in no namespace this writes xmlns="", which cancels any default set further out.
    AppendAttr(out, n.space);
    out += '"';
  }
  out += "/>";
}

}  // namespace vorn::webdavserver::dav
