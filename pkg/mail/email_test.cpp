/*
 * Pins the exact bytes the writer produces, then what the reader accepts and the wording of its
 * errors. The expected JSON is in raw string literals, so a backslash there is a real character of
 * the output and not a C++ escape.
 */
#include "pkg/mail/email.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorn::mail {
namespace {

const Attachment kPdf{"document.pdf", "application/pdf",
                      "SGVsbG8sIHRoaXMgaXMgYSBkdW1teSBQREYgZmlsZSBjb250ZW50Lg=="};

TEST(MailJSON, KeyOrderEscapingAndEmptyAttachments) {
  Email e;
  e.From = "ann.lee@example.com";
  e.To = {"recipient1@example.com", "team@example.com"};
  e.Subject = "Q&A <draft>";
  e.Message = "Hello,\n\n\"quoted\" \\ back\tslash\n\xe2\x80\xa8 sep \xff end";
  EXPECT_EQ(MarshalEmail(e),
            R"({"from":"ann.lee@example.com","to":["recipient1@example.com","team@example.com"],)"
            R"("subject":"Q\u0026A \u003cdraft\u003e",)"
            R"("message":"Hello,\n\n\"quoted\" \\ back\tslash\n\u2028 sep \ufffd end",)"
            R"("attachments":[]})");

  e.Attachments = {kPdf};
  EXPECT_THAT(MarshalEmail(e),
              ::testing::EndsWith(
                  R"("attachments":[{"filename":"document.pdf","content_type":"application/pdf",)"
                  R"("data":"SGVsbG8sIHRoaXMgaXMgYSBkdW1teSBQREYgZmlsZSBjb250ZW50Lg=="}]})"));
}

TEST(MailJSON, EveryKeyIsWrittenEvenWhenEmpty) {
  EXPECT_EQ(MarshalEmail(Email{}),
            R"({"from":"","to":[],"subject":"","message":"","attachments":[]})");
}

TEST(MailJSON, RoundTrip) {
  // The angle brackets check that escapes are undone on reading, and the repeated attachment that
  // equal elements are not merged.
  Email e{"ann.lee@example.com", {"a@example.com"}, "S <1>", "line\nline", {kPdf, kPdf}};
  auto back = UnmarshalEmail(MarshalEmail(e));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, e);
}

TEST(MailJSON, ReadingIsLenientAboutKeysAndStrictAboutTypes) {
  // The attachments key comes twice in different letter case, first null and then an array; the
  // array has to win. The extra and size keys match no field and must not cause an error.
  auto e = UnmarshalEmail(
      R"({"FROM":"x@example.com","To":["a","b"],"extra":1,"attachments":null,)"
      R"("Attachments":[{"FileName":"f","CONTENT_TYPE":"t","data":"ZA==","size":3}]})");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->From, "x@example.com");
  EXPECT_THAT(e->To, ::testing::ElementsAre("a", "b"));
  ASSERT_EQ(e->Attachments.size(), 1u);
  EXPECT_EQ(e->Attachments[0], (Attachment{"f", "t", "ZA=="}));

  // Errors name the field when a field's value has the wrong type, and the record type when a
  // whole record does. In [null,7] the null passes and the 7 is what gets reported.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"to":"a"})", "cannot unmarshal string into field to of type []string"},
      {R"({"subject":5})", "cannot unmarshal number 5 into field subject of type string"},
      {R"({"attachments":{}})",
       "cannot unmarshal object into field attachments of type []mail.Attachment"},
      {R"({"attachments":5})",
       "cannot unmarshal number into field attachments of type []mail.Attachment"},
      {R"({"attachments":[null,7]})", "cannot unmarshal number into value of type mail.Attachment"},
      {R"({"attachments":[{"data":true}]})",
       "cannot unmarshal bool into field data of type string"},
      {R"([1])", "cannot unmarshal array into value of type mail.Email"},
  };
  for (const auto& tc : cases) {
    auto r = UnmarshalEmail(tc.text);
    ASSERT_FALSE(r) << tc.text;
    EXPECT_EQ(r.error().text(), tc.error) << tc.text;
  }
  // For JSON cut off in the middle only the failure is checked, not its text.
  EXPECT_FALSE(UnmarshalEmail("{\"from\":"));
}

TEST(MailJSON, Key) {
  EXPECT_EQ(MailKey("abc", "inbox/work/reports", "17000000001"),
            "mail:in:abc:inbox/work/reports:17000000001");
}

}  // namespace
}  // namespace vorn::mail
