/*
 * Fills mailboxes by drawing a message, an account and a folder, finding an unused key for them,
 * and storing the message's JSON under that key. Messages are handled one after another, so each
 * search sees the keys stored before it.
 */
#include "cmd/letterfill/feeder.h"

#include <ctime>

#include "cmd/letterfill/tables.h"
#include "pkg/common/log.h"
#include "pkg/mail/email.h"

namespace vorn::letterfill {

std::string findFreeKey(redisclient::Client& client, std::string_view account,
                        std::string_view folder, std::string_view base) {
  std::string uid(base);
  for (int64_t n = 1;; n++) {
    std::string key = mail::MailKey(account, folder, uid);
    auto exists = client.Exists(key);
    if (!exists) {
      Logf("ERROR: Failed to check if key exists: {}", exists.error());
      return key;
    }
    if (*exists == 0) return key;
    // The number is added to base, not to the last uid: base 50 gives 50, 501, 502, not 5012.
    uid = fmt::format("{}{}", base, n);
  }
}

void fillMailboxes(redisclient::Client& client, Generator& g, int64_t num_emails) {
  for (int64_t i = 1; i <= num_emails; i++) {
    mail::Email email = generateRandomEmail(g);
    std::string_view account = accounts[drawBelow(g, static_cast<int>(accounts.size()))];
    std::string folder = generateRandomFolder(g);
    // Messages made within the same second share this base; findFreeKey's suffix tells them apart
    // within one account and folder.
    std::string base = std::to_string(static_cast<int64_t>(std::time(nullptr)));
    std::string key = findFreeKey(client, account, folder, base);

    // Encoding a message cannot fail (invalid UTF-8 becomes U+FFFD), so
    // there is no marshalling failure to report here.
    std::string json = mail::MarshalEmail(email);
    if (auto st = client.Set(key, json); !st) {
      Logf("ERROR: Failed to store email in Redis: {}", st.error());
      continue;
    }
    Logf("Stored email {}/{} with key: {}", i, num_emails, key);
  }
}

}  // namespace vorn::letterfill
