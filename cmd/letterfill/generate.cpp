/*
 * Builds messages and folder paths by drawing from fixed tables. The choices go through drawBelow,
 * and the generator's state is all that carries over between them, so adding, dropping or moving a
 * draw changes what a seed yields from there on. generateRandomEmail picks the sender first
 * because displayName makes the signature from that address.
 */
#include "cmd/letterfill/generate.h"

#include <algorithm>
#include <cctype>

#include "cmd/letterfill/tables.h"

namespace vorn::letterfill {

int drawBelow(Generator& g, int n) { return std::uniform_int_distribution<int>(0, n - 1)(g); }

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string displayName(std::string_view address) {
  // Without an at sign find gives npos, and the whole address is used.
  std::string name(address.substr(0, address.find('@')));
  std::replace(name.begin(), name.end(), '.', ' ');
  // A word starts after any character that is not a letter, a digit or an
  // underscore; bytes of multi-byte characters count as letters.
  bool word_start = true;
  for (char& c : name) {
    auto u = static_cast<unsigned char>(c);
    bool in_word = u >= 0x80 || std::isalnum(u) || c == '_';
    if (word_start && u < 0x80 && std::islower(u)) c = static_cast<char>(std::toupper(u));
    word_start = !in_word;
  }
  return name;
}

mail::Email generateRandomEmail(Generator& g) {
  mail::Email e;
  e.From = std::string(senders[drawBelow(g, static_cast<int>(senders.size()))]);
  std::string name = displayName(e.From);

  int count = drawBelow(g, 3) + 1;
  for (int i = 0; i < count; i++) {
    std::string to(recipients[drawBelow(g, static_cast<int>(recipients.size()))]);
    // The first draw always goes in, so To is never empty.
    if (!contains(e.To, to)) e.To.push_back(std::move(to));
  }

  e.Subject = std::string(subjects[drawBelow(g, static_cast<int>(subjects.size()))]);

  std::string_view body = messages[drawBelow(g, static_cast<int>(messages.size()))];
  // The table tests require each template to end in %s, so mark is found; mark + 2 skips those two
  // characters.
  auto mark = body.rfind("%s");
  e.Message = std::string(body.substr(0, mark)) + name + std::string(body.substr(mark + 2));

  if (drawBelow(g, 5) == 0) e.Attachments.push_back(fixedAttachment());
  return e;
}

std::string generateRandomFolder(Generator& g) {
  const FolderEntry& top = folderStructure[drawBelow(g, static_cast<int>(folderStructure.size()))];
  int depth = drawBelow(g, 3) + 1;

  std::string path(top.name);
  std::string_view current = top.name;
  for (int i = 1; i < depth; i++) {
    const FolderEntry* f = findFolder(current);
    // Must come before the draw, which needs a positive count. A folder without subfolders ends
    // the path early: drafts stays drafts even at depth 3.
    if (f == nullptr || f->count == 0) break;
    current = f->subfolders[drawBelow(g, static_cast<int>(f->count))];
    path += "/";
    path += current;
  }
  return path;
}

}  // namespace vorn::letterfill
