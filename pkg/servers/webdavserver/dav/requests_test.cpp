/*
 * Feeds literal XML bodies to the three request parsers and to the XML layer beneath them, then
 * compares the resulting names, values and error codes. The parser tests check that names are
 * matched by namespace rather than by prefix, and that property values and lock owners come back
 * as fragments that stand alone. The XML tests pin the limits on input, the escaping of output and
 * the round trip between the two. Malformed and wrongly shaped bodies sit in tables, and the
 * failing body is printed with the assertion.
 */
#include "pkg/servers/webdavserver/dav/requests.h"

#include <gtest/gtest.h>

#include "pkg/servers/webdavserver/dav/xml.h"

namespace vorn::webdavserver::dav {
namespace {

using Kind = PropfindRequest::Kind;

TEST(Propfind, Forms) {
  // White space alone counts as an empty body, so it reaches the all-properties default instead of
  // failing as XML without an element.
  auto empty = ParsePropfind(" \r\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->kind, Kind::kAllProp);

  auto prop = ParsePropfind(
      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\" xmlns:z=\"urn:z\"><D:prop>"
      "<D:getetag/><z:color/><plain xmlns=\"\"/></D:prop></D:propfind>");
  // ASSERT rather than EXPECT, because the lines below dereference the result and must not run
  // when parsing failed.
  ASSERT_TRUE(prop) << prop.error().text();
  EXPECT_EQ(prop->kind, Kind::kProp);
  ASSERT_EQ(prop->props.size(), 3u);
  EXPECT_EQ(prop->props[0], (XmlName{"DAV:", "getetag"}));
  EXPECT_EQ(prop->props[1], (XmlName{"urn:z", "color"}));
  // An element with xmlns="" is in no namespace, which is a valid property name with an empty
  // space part and not an error.
  EXPECT_EQ(prop->props[2], (XmlName{"", "plain"}));

  auto names = ParsePropfind("<propfind xmlns='DAV:'><propname/></propfind>");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->kind, Kind::kPropName);

  // Unknown elements are extensions and ignored.
  auto ext = ParsePropfind("<propfind xmlns='DAV:'><foobar/><allprop/>"
                           "<include><x xmlns='urn:x'/></include></propfind>");
  ASSERT_TRUE(ext) << ext.error().text();
  EXPECT_EQ(ext->kind, Kind::kAllProp);
  // The size is asserted before indexing; the unknown foobar element must leave no trace in either
  // list.
  ASSERT_EQ(ext->include.size(), 1u);
  EXPECT_EQ(ext->include[0], (XmlName{"urn:x", "x"}));
}

// Covers both kinds of refusal: text that the XML parser rejects, and well-formed documents whose
// root or choice of children is wrong. Both must give EINVAL, since the handler turns that into
// its 400 answer.
TEST(Propfind, RefusesBadBodies) {
  const char* bad[] = {
      "<foo>",                                            // not well-formed
      "<propfind xmlns='DAV:'><prop></propfind>",         // mismatched tags
      "<D:propfind xmlns:D=\"DAV:\"><D:prop><bar:foo xmlns:bar=\"\"/></D:prop></D:propfind>",
      "<propfind xmlns='urn:not-dav'><allprop/></propfind>",
      "<propfind xmlns='DAV:'/>",                         // asks for nothing
      "<propfind xmlns='DAV:'><allprop/><propname/></propfind>",
      "<x:propfind xmlns:y='DAV:'><allprop/></x:propfind>",  // unbound prefix
  };
  for (const char* b : bad) {
    auto r = ParsePropfind(b);
    EXPECT_FALSE(r) << b;
    // EXPECT_FALSE carries on after a failure, so the error is read only when there is one.
    if (!r) {
      EXPECT_EQ(r.error().sys_errno(), EINVAL) << b;
    }
  }
}

// The first three bodies are stopped at the start of their DOCTYPE, before an entity declaration
// is read. The last has no DOCTYPE and fails because its entity was never declared.
TEST(Xml, RefusesDoctypesAndEntities) {
  const char* bombs[] = {
      // Billion laughs.
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]>"
      "<propfind xmlns='DAV:'><prop><x>&lol3;</x></prop></propfind>",
      // An external entity.
      "<?xml version=\"1.0\"?><!DOCTYPE p [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>"
      "<propfind xmlns='DAV:'><prop><x>&xxe;</x></prop></propfind>",
      // An external DTD alone.
      "<!DOCTYPE propfind SYSTEM \"http://example.invalid/x.dtd\"><propfind xmlns='DAV:'><allprop/></propfind>",
      // An undeclared entity.
      "<propfind xmlns='DAV:'><prop><x>&undeclared;</x></prop></propfind>",
  };
  for (const char* b : bombs) {
    auto r = ParseXml(b);
    EXPECT_FALSE(r) << b;
  }
}

TEST(Xml, RefusesDeepNesting) {
  std::string deep;
  // With kMaxDepth at 256 this writes 261 nested elements; the 257th start tag finds 256 elements
  // open and stops the parse. The tags balance, so depth is the only reason to refuse.
  for (int i = 0; i < kMaxDepth + 5; i++) deep += "<a>";
  for (int i = 0; i < kMaxDepth + 5; i++) deep += "</a>";
  EXPECT_FALSE(ParseXml(deep));
  std::string ok;
  for (int i = 0; i < 50; i++) ok += "<a>";
  for (int i = 0; i < 50; i++) ok += "</a>";
  EXPECT_TRUE(ParseXml(ok));
}

// The same property is removed and then set, so grouping the operations by kind would change the
// result. One set element holding two properties yields two operations, which makes four in total.
TEST(Proppatch, OperationsInDocumentOrder) {
  auto ops = ParsePropPatch(
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><propertyupdate xmlns='DAV:'>"
      "<remove><prop><removeset xmlns='urn:n'/></prop></remove>"
      "<set><prop><removeset xmlns='urn:n'>x</removeset></prop></set>"
      "<set><prop><t:v xmlns:t='urn:n' xml:lang='en'><foo xmlns='http://bar'/>"
      "a &amp; b</t:v><nonamespace xmlns=''>random</nonamespace></prop></set>"
      "</propertyupdate>");
  ASSERT_TRUE(ops) << ops.error().text();
  ASSERT_EQ(ops->size(), 4u);
  EXPECT_TRUE((*ops)[0].remove);
  EXPECT_EQ((*ops)[0].name, (XmlName{"urn:n", "removeset"}));
  EXPECT_FALSE((*ops)[1].remove);
  EXPECT_EQ((*ops)[1].value, "x");
  EXPECT_EQ((*ops)[2].name, (XmlName{"urn:n", "v"}));
  // The xml prefix needs no declaration; it is bound to its namespace by the XML standard.
  EXPECT_EQ((*ops)[2].lang, "en");
  // The value is a fragment whose elements declare their own namespaces.
  EXPECT_EQ((*ops)[2].value, "<foo xmlns=\"http://bar\"/>a &amp; b");
  EXPECT_EQ((*ops)[3].name, (XmlName{"", "nonamespace"}));
  EXPECT_EQ((*ops)[3].value, "random");
}

// The character reference 65536 is U+10000, the first code point that needs four bytes in UTF-8.
// It must arrive as those bytes, not as a reference or a replacement character.
TEST(Proppatch, HighUnicodeValueArrivesAsUTF8) {
  auto ops = ParsePropPatch(
      "<propertyupdate xmlns='DAV:'><set><prop>"
      "<high-unicode xmlns='urn:x'>&#65536;</high-unicode></prop></set></propertyupdate>");
  ASSERT_TRUE(ops);
  EXPECT_EQ((*ops)[0].value, "\xf0\x90\x80\x80");
}

// Unlike PROPFIND, an empty body is an error here, as is an update that names no property.
TEST(Proppatch, RefusesBadBodies) {
  const char* bad[] = {
      "",
      "<propertyupdate xmlns='DAV:'/>",
      "<propertyupdate xmlns='DAV:'><set/></propertyupdate>",
      "<propfind xmlns='DAV:'><allprop/></propfind>",
      "<propertyupdate xmlns='DAV:'><set><prop><x/></prop></set>",
  };
  for (const char* b : bad) EXPECT_FALSE(ParsePropPatch(b)) << b;
}

TEST(LockInfo, ScopeTypeOwner) {
  auto li = ParseLockInfo(
      "<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:shared/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype><D:owner><D:href>http://me/</D:href></D:owner>"
      "</D:lockinfo>");
  ASSERT_TRUE(li) << li.error().text();
  EXPECT_FALSE(li->exclusive);
  // The D prefix is gone because the tree keeps only namespace and local name; the fragment
  // declares DAV: as a default namespace instead.
  EXPECT_EQ(li->owner, "<href xmlns=\"DAV:\">http://me/</href>");

  auto text = ParseLockInfo(
      "<lockinfo xmlns='DAV:'><lockscope><exclusive/></lockscope><locktype><write/></locktype>"
      "<owner>litmus &lt;test&gt; suite</owner></lockinfo>");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->exclusive);
  // The parser decodes the references and the serializer escapes them again, so the stored owner
  // is still valid XML.
  EXPECT_EQ(text->owner, "litmus &lt;test&gt; suite");

  // In order: no scope, no type, an unknown scope, and a lock type other than write.
  const char* bad[] = {
      "<lockinfo xmlns='DAV:'><locktype><write/></locktype></lockinfo>",
      "<lockinfo xmlns='DAV:'><lockscope><exclusive/></lockscope></lockinfo>",
      "<lockinfo xmlns='DAV:'><lockscope><other/></lockscope><locktype><write/></locktype></lockinfo>",
      "<lockinfo xmlns='DAV:'><lockscope><exclusive/></lockscope><locktype><read/></locktype></lockinfo>",
  };
  for (const char* b : bad) EXPECT_FALSE(ParseLockInfo(b)) << b;
}

TEST(Xml, EscapingKeepsDocumentsWellFormed) {
  std::string out;
  AppendText(out, "a<b>&c\"d\r");
  // The quote stays as it is in text, but the carriage return becomes a reference, since a parser
  // would otherwise read it back as a newline.
  EXPECT_EQ(out, "a&lt;b&gt;&amp;c\"d&#13;");
  out.clear();
  AppendAttr(out, "q\"\t\n");
  EXPECT_EQ(out, "q&quot;&#9;&#10;");
  out.clear();
  // Control characters and invalid UTF-8 cannot appear in XML at all.
  AppendText(out, std::string("x\x01y\xff\xc3(z\xe2\x82\xac", 10));
  // One replacement stands for each bad byte: one for 0x01, then one each for 0xFF and 0xC3. The
  // parenthesis after 0xC3 survives, as does the valid three-byte euro sign.
  EXPECT_EQ(out, "x\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD(z\xe2\x82\xac");
  auto doc = ParseXml("<r>" + out + "</r>");
  EXPECT_TRUE(doc);
}

TEST(Xml, FragmentsRoundTrip) {
  auto doc = ParseXml(
      "<p xmlns='urn:outer'><a xmlns='urn:a' x:k='v' xmlns:x='urn:x'><b>t</b><c xmlns=''/></a>"
      "tail</p>");
  ASSERT_TRUE(doc);
  std::string frag = SerializeContent(*doc);
  // The b element inherits urn:a and needs no declaration, while c must write xmlns="" to leave
  // it. The attribute's prefix x is replaced by the generated a0.
  EXPECT_EQ(frag,
            "<a xmlns=\"urn:a\" xmlns:a0=\"urn:x\" a0:k=\"v\"><b>t</b><c xmlns=\"\"/></a>tail");
  // Placed under another default namespace, it means the same.
  auto again = ParseXml("<w xmlns='urn:w'>" + frag + "</w>");
  ASSERT_TRUE(again);
  EXPECT_EQ(SerializeContent(*again), frag);
}

}  // namespace
}  // namespace vorn::webdavserver::dav
