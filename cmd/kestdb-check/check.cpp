/*
 * Reads the data files of a store directory twice and appends a report on their records to a
 * string. The first pass keeps metadata in metas, with index leading from a location to its entry
 * there, and collects problems. Links are resolved once all files are read, since a previous
 * version may lie in another file. The second pass reopens the files to print records with the
 * versions found, so their data need not stay in memory. Chains, the sorted problems and a summary
 * follow, and a non-empty problem list makes the exit status 1.
 */
#include "cmd/kestdb-check/check.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "pkg/common/json.h"
#include "pkg/data/kestdb/format.h"
#include "pkg/data/kestdb/reader.h"

namespace vorn::kestdbcheck {

namespace {

using kestdb::Location;

// What pass 1 keeps of a record. The data is left out; pass 2 reads it from the file again.
struct Meta {
  Location loc;
  Location prev;
  uint16_t length = 0;
  bool crc_ok = false;
  int version = 0;         // 0 until known; -1 when a link is broken
  bool is_previous = false;  // some record names it as its previous version
};

// One damage line of the report. The file number and offset double as its sort key.
struct Problem {
  uint16_t file_nr = 0;
  uint64_t offset = 0;
  std::string what;
};

// An empty location, the previous link of a first version, prints as "-"; others look like
// 0.db@16.
std::string LocText(Location l) {
  if (l.empty()) return "-";
  return fmt::format("{}@{}", kestdb::DataFileName(l.FileNr), l.Position);
}

OrderedJson LocJSON(Location l) {
  if (l.empty()) return nullptr;
  return OrderedJson{{"file", l.FileNr}, {"offset", l.Position}};
}

// Unknown versions become null, so the key stays in the line.
OrderedJson VersionJSON(int version) {
  return version > 0 ? OrderedJson(version) : OrderedJson(nullptr);
}

// True for valid UTF-8 without control characters (tab excepted).
bool Printable(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Line feeds are refused too: such data is printed in hex, which keeps a record on one line
      // of the text report.
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
      ++i;
      continue;
    }
    int n;  // continuation bytes
    // 0x80 to 0xbf cannot start a character, 0xc0 and 0xc1 could only start overlong forms, and
    // lead bytes above 0xf4 would pass 0x10ffff.
    if (c >= 0xc2 && c <= 0xdf)
      n = 1;
    else if (c >= 0xe0 && c <= 0xef)
      n = 2;
    else if (c >= 0xf0 && c <= 0xf4)
      n = 3;
    else
      return false;
    // i + n is the index of the last continuation byte, so a character cut off by the end of the
    // data is refused before anything past it is read.
    if (i + n >= s.size()) return false;
    // The mask keeps the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for n of 1, 2 or 3. The
    // bytes e2 82 ac give 2, then 0x82, then 0x20ac.
    uint32_t cp = c & (0x3f >> n);
    for (int k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Refuses overlong forms, values above 0x10ffff and surrogates. Two-byte forms need no minimum
    // here, because a lead byte from 0xc2 up already gives at least 0x80.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += static_cast<size_t>(n) + 1;
  }
  return true;
}

// "1 record", "2 records".
std::string Count(size_t n, std::string_view noun) {
  return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

// The loop variable is unsigned so that a byte like 0xff indexes digits 15 and 15 rather than a
// negative position.
std::string HexText(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Fills in versions along previous links: a first version is 1, each later
// one its predecessor's plus one; behind a link to no record (or a cycle)
// the version is unknown (-1). Returns the records at which a loop of links
// closes.
std::vector<Location> ComputeVersions(std::vector<Meta>& metas,
                                      const std::map<Location, size_t>& index) {
  std::vector<Location> loops;
  // Marks the records on the path being walked. Each path is numbered before the next start, so
  // meeting this mark means the current walk has come back to itself.
  constexpr int kPending = -2;
  std::vector<size_t> path;
  for (size_t start = 0; start < metas.size(); ++start) {
    // Already numbered by an earlier walk that passed through it.
    if (metas[start].version != 0) continue;
    path.clear();
    size_t cur = start;
    // The version just before the oldest record on the path; it stays 0 when the walk ends at a
    // first version.
    int base = 0;
    for (;;) {
      Meta& m = metas[cur];
      // Must come before the test for a known version, which would also accept kPending and leave
      // the loop unreported. Later walks into the same loop find -1, so it is reported once.
      if (m.version == kPending) {
        loops.push_back(m.loc);
        base = -1;
        break;
      }
      if (m.version != 0) {
        base = m.version;
        break;
      }
      m.version = kPending;
      path.push_back(cur);
      if (m.prev.empty()) break;
      auto it = index.find(m.prev);
      if (it == index.end()) {
        base = -1;
        break;
      }
      cur = it->second;
    }
    // path runs from newest to oldest; number from the oldest up.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      // An unknown version spreads to all later ones on the path. With records at 1 and 16, the
      // first walk gives 1 version 1; the second stops there with base 1 and gives 16 version 2.
      base = base < 0 ? -1 : base + 1;
      metas[*it].version = base;
    }
  }
  return loops;
}

}  // namespace

int Check(const std::string& dir, Format format, std::string* out, std::string* err) {
  auto files = kestdb::ListDataFiles(dir);
  if (!files) {
    *err += fmt::format("kestdb-check: {}\n", files.error().text());
    return 2;
  }
  const bool json = format == Format::kJSONLines;

  // Pass 1: framing and checksums of every file; record metadata.
  std::vector<Meta> metas;
  // Holds positions rather than pointers, which would dangle when metas grows.
  std::map<Location, size_t> index;
  std::vector<Problem> problems;
  for (uint16_t nr : *files) {
    const std::string path = kestdb::JoinPath(dir, kestdb::DataFileName(nr));
    auto reader = kestdb::RecordReader::Open(path, nr);
    if (!reader) {
      // The walk goes on without this file, so links from other files into it are reported as
      // broken as well.
      problems.push_back({nr, 0, reader.error().text()});
      continue;
    }
    for (;;) {
      auto rec = (*reader)->Next();
      // An error ends this file only; the records before it are kept, and the spans and damage
      // below are still collected.
      if (!rec) {
        problems.push_back({nr, (*reader)->framed_end(), rec.error().text()});
        break;
      }
      if (!*rec) break;
      const auto& r = **rec;
      Meta m{r.location(), r.header.previous, r.header.length, r.crc_ok()};
      if (!m.crc_ok)
        problems.push_back({nr, r.offset,
                            fmt::format("CRC-32 mismatch: header says {:08x}, data has {:08x}",
                                        r.header.crc, r.data_crc)});
      // The size before the push is the position the record is about to take. Records with a bad
      // checksum are entered too, so links to them still resolve.
      index[m.loc] = metas.size();
      metas.push_back(m);
    }
    // Damage with valid records after it: the store keeps it as it is.
    for (const auto& span : (*reader)->spans())
      problems.push_back({nr, span.offset,
                          fmt::format("damaged span of {} bytes before the valid record at offset "
                                      "{} ({})",
                                      span.end - span.offset, span.end, span.what)});
    if (const auto& d = (*reader)->damage()) {
      problems.push_back({nr, d->offset,
                          fmt::format("{} ({} bytes from here to the end of the file)",
                                      d->what, (*reader)->file_size() - d->offset)});
    }
    // A torn tail counts as a problem, so it alone makes the exit status 1.
    if (auto tail = (*reader)->torn_tail()) {
      problems.push_back(
          {nr, tail->offset,
           fmt::format("torn tail of {} bytes ({}): the store cuts it before its next append",
                       (*reader)->file_size() - tail->offset, tail->what)});
    }
  }

  // A broken link is filed under the record that holds it, not under the place it names.
  for (auto& m : metas) {
    if (m.prev.empty()) continue;
    auto it = index.find(m.prev);
    if (it == index.end())
      problems.push_back({m.loc.FileNr, m.loc.Position,
                          fmt::format("previous version {} is not a record", LocText(m.prev))});
    else
      metas[it->second].is_previous = true;
  }
  // Also fills in the versions in metas, which the record and chain lines below print.
  for (Location l : ComputeVersions(metas, index))
    problems.push_back({l.FileNr, l.Position, "previous-version links loop back to this record"});

  // Pass 2: one line per record, in file and offset order, with its data.
  for (uint16_t nr : *files) {
    const std::string path = kestdb::JoinPath(dir, kestdb::DataFileName(nr));
    auto reader = kestdb::RecordReader::Open(path, nr);
    if (!reader) continue;
    for (;;) {
      auto rec = (*reader)->Next();
      // Pass 1 has filed the errors it met, so an error here just ends the file.
      if (!rec || !*rec) break;
      const auto& r = **rec;
      auto found = index.find(r.location());
      if (found == index.end()) continue;  // appended since pass 1
      const Meta& m = metas[found->second];
      const bool text = Printable(r.data);
      if (json) {
        OrderedJson line{{"type", "record"},
                         {"file", nr},
                         {"offset", r.offset},
                         {"length", r.header.length},
                         {"crc", fmt::format("{:08x}", r.header.crc)},
                         {"crc_ok", m.crc_ok},
                         {"previous", LocJSON(m.prev)},
                         {"version", VersionJSON(m.version)}};
        std::optional<OrderedJson> parsed;
        if (text) {
          // Only objects and arrays go in as data; text such as 42 parses as JSON too but stays a
          // string under "text".
          if (auto p = ParseJSON(r.data); p && (p->is_object() || p->is_array()))
            parsed = std::move(*p);
        }
        if (parsed)
          line["data"] = std::move(*parsed);
        else if (text)
          line["text"] = r.data;
        else
          line["hex"] = HexText(r.data);
        *out += EncodeJSON(line) + "\n";
      } else {
        *out += fmt::format("{} len={} crc={:08x} {} prev={} v{} {}\n", LocText(m.loc),
                            r.header.length, r.header.crc, m.crc_ok ? "ok" : "BAD",
                            LocText(m.prev), m.version > 0 ? std::to_string(m.version) : "?",
                            text ? r.data : "hex:" + HexText(r.data));
      }
    }
  }

  // Chains: each record that no later version names is the newest of one.
  size_t chains = 0;
  for (const auto& m : metas) {
    // Two records naming the same previous version each start a chain, while a loop that no
    // outside record leads into starts none.
    if (m.is_previous) continue;
    ++chains;
    std::vector<Location> locs;
    std::set<Location> seen;
    // The set ends the walk on a loop: from 27 with links 27 to 1, 1 to 14 and 14 to 1, it lists
    // 27, 1 and 14, then stops at the second 1.
    for (Location cur = m.loc; seen.insert(cur).second;) {
      locs.push_back(cur);
      auto it = index.find(cur);
      if (it == index.end()) break;
      cur = metas[it->second].prev;
      // A link to no record ends the trail without being listed.
      if (cur.empty() || !index.count(cur)) break;
    }
    if (json) {
      // JSON output lists the whole chain; the limit below is for text only.
      OrderedJson list = OrderedJson::array();
      for (auto l : locs) list.push_back(LocJSON(l));
      *out += EncodeJSON(OrderedJson{{"type", "chain"},
                                     {"newest", LocJSON(m.loc)},
                                     {"versions", VersionJSON(m.version)},
                                     {"locations", list}}) +
              "\n";
    } else {
      // The newest versions only, for chains of many.
      constexpr size_t kTrail = 20;
      std::string trail;
      for (size_t i = 0; i < locs.size() && i < kTrail; ++i)
        trail += (i == 0 ? "" : " <- ") + LocText(locs[i]);
      // A chain of 25 shows 20 locations and "(5 more)".
      if (locs.size() > kTrail) trail += fmt::format(" <- ... ({} more)", locs.size() - kTrail);
      *out += fmt::format("chain {}: {}: {}\n", LocText(m.loc),
                          m.version > 0 ? Count(static_cast<size_t>(m.version), "version")
                                        : "? versions",
                          trail);
    }
  }

  // Problems, then the summary with the first damaged place in file order.
  std::stable_sort(problems.begin(), problems.end(), [](const Problem& a, const Problem& b) {
    // The sort is stable, so problems at one place keep the order they were found in, such as a
    // checksum mismatch before a broken link.
    return std::tie(a.file_nr, a.offset) < std::tie(b.file_nr, b.offset);
  });
  for (const auto& p : problems) {
    if (json)
      *out += EncodeJSON(OrderedJson{{"type", "damage"},
                                     {"file", p.file_nr},
                                     {"offset", p.offset},
                                     {"problem", p.what}}) +
              "\n";
    else
      *out += fmt::format("DAMAGE {}@{}: {}\n", kestdb::DataFileName(p.file_nr), p.offset,
                          p.what);
  }
  if (json) {
    // The file count includes files that could not be opened.
    OrderedJson summary{{"type", "summary"},
                        {"files", files->size()},
                        {"records", metas.size()},
                        {"chains", chains},
                        {"damaged", !problems.empty()}};
    // Relies on the sort above: the first entry is the lowest file and offset.
    if (!problems.empty())
      summary["first_damage"] = OrderedJson{{"file", problems[0].file_nr},
                                            {"offset", problems[0].offset},
                                            {"problem", problems[0].what}};
    *out += EncodeJSON(summary) + "\n";
  } else {
    *out += fmt::format("{}, {}, {}: ", Count(files->size(), "file"),
                        Count(metas.size(), "record"), Count(chains, "chain"));
    if (problems.empty())
      *out += "clean\n";
    else
      *out += fmt::format("first damage at {} offset {}\n",
                          kestdb::DataFileName(problems[0].file_nr), problems[0].offset);
  }
  return problems.empty() ? 0 : 1;
}

}  // namespace vorn::kestdbcheck
