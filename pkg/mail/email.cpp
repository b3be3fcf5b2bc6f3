/*
 * Writes mail records as compact JSON by appending straight to one string, and reads them back
 * through tables that pair each key with a lambda storing into the record. The order of the
 * appends is the key order of the output. Attachments follow the same scheme one level down, with
 * a writer and a reader of their own that the message functions call.
 */
#include "pkg/mail/email.h"

#include <fmt/core.h>

#include "pkg/common/json_fwd.h"

namespace vorn::mail {

namespace {

void AppendAttachment(std::string& out, const Attachment& a) {
  out += "{\"filename\":";
  AppendJSONString(out, a.Filename);
  out += ",\"content_type\":";
  AppendJSONString(out, a.ContentType);
  out += ",\"data\":";
  AppendJSONString(out, a.Data);
  out += "}";
}

Status DecodeAttachment(const OrderedJson& v, Attachment* a) {
  FieldDecoder d;
  d.Field("filename",
          [&](const OrderedJson& x) { return DecodeString(x, "filename", &a->Filename); })
      .Field("content_type",
             [&](const OrderedJson& x) { return DecodeString(x, "content_type", &a->ContentType); })
      .Field("data", [&](const OrderedJson& x) { return DecodeString(x, "data", &a->Data); });
  return d.Decode(v, "mail.Attachment");
}

Status DecodeAttachments(const OrderedJson& v, std::vector<Attachment>* out) {
  // Elements gather in a local list that reaches *out only once the whole array has decoded. A bad
  // element therefore leaves *out untouched, and a second call replaces the earlier list instead
  // of extending it.
  std::vector<Attachment> list;
  auto done = DecodeEach(v, "attachments", "[]mail.Attachment", [&](const OrderedJson& e) {
    Attachment a;
    if (auto st = DecodeAttachment(e, &a); !st) return st;
    list.push_back(std::move(a));
    return Ok();
  });
  if (!done) return done;
  *out = std::move(list);
  return Ok();
}

}  // namespace

std::string MarshalEmail(const Email& e) {
  std::string out = "{\"from\":";
  AppendJSONString(out, e.From);
  out += ",\"to\":[";
  for (size_t i = 0; i < e.To.size(); i++) {
    // The comma goes before every element except the first, so no addresses give [] and two give
    // ["a","b"] with nothing trailing.
    if (i) out += ",";
    AppendJSONString(out, e.To[i]);
  }
  out += "],\"subject\":";
  AppendJSONString(out, e.Subject);
  out += ",\"message\":";
  AppendJSONString(out, e.Message);
  out += ",\"attachments\":[";
  for (size_t i = 0; i < e.Attachments.size(); i++) {
    if (i) out += ",";
    AppendAttachment(out, e.Attachments[i]);
  }
  out += "]}";
  return out;
}

Result<Email> UnmarshalEmail(std::string_view text) {
  Email e;
  // The lambdas hold references into e, so e has to outlive the decoding.
  FieldDecoder d;
  d.Field("from", [&](const OrderedJson& v) { return DecodeString(v, "from", &e.From); })
      .Field("to", [&](const OrderedJson& v) { return DecodeStringList(v, "to", &e.To); })
      .Field("subject", [&](const OrderedJson& v) { return DecodeString(v, "subject", &e.Subject); })
      .Field("message", [&](const OrderedJson& v) { return DecodeString(v, "message", &e.Message); })
      .Field("attachments",
             [&](const OrderedJson& v) { return DecodeAttachments(v, &e.Attachments); });
  // A failed read returns just the error; fields already filled are dropped with e.
  if (auto st = d.DecodeText(text, "mail.Email"); !st) return std::unexpected(st.error());
  return e;
}

std::string MailKey(std::string_view account, std::string_view folder, std::string_view uid) {
  return fmt::format("mail:in:{}:{}:{}", account, folder, uid);
}

}  // namespace vorn::mail
