// HyperLogLog commands: PFADD PFCOUNT PFMERGE (and PFDEBUG PFSELFTEST), on
// string values in the
// "HYLL" layout redis-server stores, so that GET, DUMP and snapshots carry
// them between the two servers.
//
// The value is a 16-byte header ("HYLL", an encoding byte: 0 dense, 1
// sparse, three unused bytes, and the cached cardinality as 8 bytes little
// endian whose top bit set means "stale") and 16384 six-bit registers:
//   dense   12288 bytes, register i at bit 6i, least significant bit first;
//   sparse  a run-length code: 00xxxxxx a run of 1..64 zero registers,
//           01xxxxxx yyyyyyyy a run of 1..16384 zero registers, and
//           1vvvvvxx a run of 1..4 registers of value 1..32.
// A sparse value becomes dense once it would pass 3000 bytes or hold a
// register above 32. An element's register is the low 14 bits of its
// 64-bit MurmurHash2 (seed 0xadc83b19); its value is one more than the
// number of trailing zero bits of the rest. The count is Ertl's improved
// raw estimator over the registers' histogram.
#include <cmath>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/resp.h"
#include "pkg/servers/redisserver/value_access.h"

namespace vorn::redisserver {

namespace {

constexpr int kRegisters = 16384;
constexpr int kIndexBits = 14;
constexpr int kRankBits = 64 - kIndexBits;
constexpr size_t kHeader = 16;
constexpr size_t kDenseSize = kHeader + kRegisters * 6 / 8;
constexpr size_t kSparseMaxBytes = 3000;
constexpr int kSparseMaxValue = 32;
constexpr int kSparseMaxRun = 4;
constexpr char kDense = 0, kSparse = 1;

constexpr std::string_view kNotHll = "WRONGTYPE Key is not a valid HyperLogLog string value.";
constexpr std::string_view kCorrupt = "INVALIDOBJ Corrupted HLL object detected";

uint64_t MurmurHash64A(std::string_view key, uint64_t seed) {
  constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
  constexpr int r = 47;
  const auto* data = reinterpret_cast<const unsigned char*>(key.data());
  size_t len = key.size();
  uint64_t h = seed ^ (len * m);
  const unsigned char* end = data + (len - (len & 7));
  for (; data != end; data += 8) {
    uint64_t k = 0;
    for (int i = 7; i >= 0; i--) k = (k << 8) | data[i];
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  switch (len & 7) {
    case 7: h ^= uint64_t{data[6]} << 48; [[fallthrough]];
    case 6: h ^= uint64_t{data[5]} << 40; [[fallthrough]];
    case 5: h ^= uint64_t{data[4]} << 32; [[fallthrough]];
    case 4: h ^= uint64_t{data[3]} << 24; [[fallthrough]];
    case 3: h ^= uint64_t{data[2]} << 16; [[fallthrough]];
    case 2: h ^= uint64_t{data[1]} << 8; [[fallthrough]];
    case 1:
      h ^= uint64_t{data[0]};
      h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

// The register an element lands in and the value it offers there.
void RegisterOf(std::string_view element, int* index, int* value) {
  uint64_t h = MurmurHash64A(element, 0xadc83b19ULL);
  *index = static_cast<int>(h & (kRegisters - 1));
  h >>= kIndexBits;
  h |= uint64_t{1} << kRankBits;
  *value = __builtin_ctzll(h) + 1;
}

int DenseGet(std::string_view s, int i) {
  size_t bit = static_cast<size_t>(i) * 6, byte = kHeader + bit / 8;
  unsigned fb = bit & 7;
  unsigned b0 = static_cast<unsigned char>(s[byte]);
  unsigned b1 = byte + 1 < s.size() ? static_cast<unsigned char>(s[byte + 1]) : 0;
  return static_cast<int>(((b0 >> fb) | (b1 << (8 - fb))) & 63);
}

void DenseSet(std::string& s, int i, int v) {
  size_t bit = static_cast<size_t>(i) * 6, byte = kHeader + bit / 8;
  unsigned fb = bit & 7;
  auto* p = reinterpret_cast<unsigned char*>(s.data());
  p[byte] = static_cast<unsigned char>((p[byte] & ~(63u << fb)) | (static_cast<unsigned>(v) << fb));
  if (fb > 2)
    p[byte + 1] = static_cast<unsigned char>((p[byte + 1] & ~(63u >> (8 - fb))) |
                                             (static_cast<unsigned>(v) >> (8 - fb)));
}

// A sparse run: len registers of value val (0 for a zero run).
struct Run {
  int val;
  int len;
};

size_t RunBytes(const Run& r) { return r.val == 0 && r.len > 64 ? 2 : 1; }

// The runs of a sparse value; false when they do not cover exactly the
// registers.
bool DecodeSparse(std::string_view s, std::vector<Run>* runs) {
  runs->clear();
  int total = 0;
  for (size_t i = kHeader; i < s.size(); i++) {
    unsigned b = static_cast<unsigned char>(s[i]);
    Run r;
    if ((b & 0xc0) == 0) {
      r = {0, static_cast<int>(b & 0x3f) + 1};
    } else if ((b & 0xc0) == 0x40) {
      if (++i >= s.size()) return false;
      r = {0, static_cast<int>(((b & 0x3f) << 8) | static_cast<unsigned char>(s[i])) + 1};
    } else {
      r = {static_cast<int>((b >> 2) & 0x1f) + 1, static_cast<int>(b & 3) + 1};
    }
    total += r.len;
    if (total > kRegisters) return false;
    runs->push_back(r);
  }
  return total == kRegisters;
}

void EncodeSparse(const std::vector<Run>& runs, std::string& s) {
  s.resize(kHeader);
  for (const Run& r : runs) {
    if (r.val == 0 && r.len > 64) {
      s.push_back(static_cast<char>(0x40 | ((r.len - 1) >> 8)));
      s.push_back(static_cast<char>((r.len - 1) & 0xff));
    } else if (r.val == 0) {
      s.push_back(static_cast<char>(r.len - 1));
    } else {
      s.push_back(static_cast<char>(0x80 | ((r.val - 1) << 2) | (r.len - 1)));
    }
  }
}

std::string NewHll() {
  std::string s("HYLL", 4);
  s.push_back(kSparse);
  s.append(11, '\0');
  EncodeSparse({{0, kRegisters}}, s);
  return s;
}

bool IsHll(std::string_view s) {
  return s.size() >= kHeader && s.substr(0, 4) == "HYLL" && (s[4] == kDense || s[4] == kSparse) &&
         (s[4] != kDense || s.size() == kDenseSize);
}

// Every register of a valid value; false when a sparse one is corrupt.
bool Registers(std::string_view s, std::vector<uint8_t>* regs) {
  regs->assign(kRegisters, 0);
  if (s[4] == kDense) {
    for (int i = 0; i < kRegisters; i++) (*regs)[i] = static_cast<uint8_t>(DenseGet(s, i));
    return true;
  }
  std::vector<Run> runs;
  if (!DecodeSparse(s, &runs)) return false;
  int at = 0;
  for (const Run& r : runs) {
    for (int k = 0; k < r.len; k++) (*regs)[at + k] = static_cast<uint8_t>(r.val);
    at += r.len;
  }
  return true;
}

// The sparse value s made dense, header kept.
void ToDense(std::string& s, const std::vector<uint8_t>& regs) {
  s.resize(kHeader);
  s[4] = kDense;
  s.resize(kDenseSize, '\0');
  for (int i = 0; i < kRegisters; i++)
    if (regs[i]) DenseSet(s, i, regs[i]);
}

// Raises register i of the valid value s to v; false when it already held
// as much. A sparse value that cannot take it turns dense.
bool SetRegister(std::string& s, int i, int v) {
  if (s[4] == kDense) {
    if (DenseGet(s, i) >= v) return false;
    DenseSet(s, i, v);
    return true;
  }
  std::vector<Run> runs;
  DecodeSparse(s, &runs);
  size_t k = 0;
  int first = 0;
  while (first + runs[k].len <= i) first += runs[k++].len;
  if (runs[k].val >= v) return false;
  auto promote = [&] {
    std::vector<uint8_t> regs;
    Registers(s, &regs);
    regs[i] = static_cast<uint8_t>(v);
    ToDense(s, regs);
    return true;
  };
  if (v > kSparseMaxValue) return promote();
  Run old = runs[k];
  std::vector<Run> split;
  if (i > first) split.push_back({old.val, i - first});
  split.push_back({v, 1});
  if (first + old.len - 1 > i) split.push_back({old.val, first + old.len - 1 - i});
  size_t grown = 0;
  for (const Run& r : split) grown += RunBytes(r);
  if (grown > RunBytes(old) && s.size() + grown - RunBytes(old) > kSparseMaxBytes) return promote();
  runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(k));
  runs.insert(runs.begin() + static_cast<std::ptrdiff_t>(k), split.begin(), split.end());
  // Neighbouring value runs of one value join, looking at a few runs from
  // the one before the change.
  size_t p = k > 0 ? k - 1 : 0;
  for (int scan = 5; p < runs.size() && scan-- > 0;) {
    if (runs[p].val != 0 && p + 1 < runs.size() && runs[p + 1].val == runs[p].val &&
        runs[p].len + runs[p + 1].len <= kSparseMaxRun) {
      runs[p].len += runs[p + 1].len;
      runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(p) + 1);
      continue;
    }
    p++;
  }
  EncodeSparse(runs, s);
  return true;
}

double Sigma(double x) {
  if (x == 1.0) return INFINITY;
  double y = 1, z = x, prev;
  do {
    x *= x;
    prev = z;
    z += x * y;
    y += y;
  } while (prev != z);
  return z;
}

double Tau(double x) {
  if (x == 0.0 || x == 1.0) return 0.0;
  double y = 1.0, z = 1 - x, prev;
  do {
    x = std::sqrt(x);
    prev = z;
    y *= 0.5;
    z -= std::pow(1 - x, 2) * y;
  } while (prev != z);
  return z / 3;
}

uint64_t Estimate(const std::vector<uint8_t>& regs) {
  int histo[64] = {};
  for (uint8_t r : regs) histo[r]++;
  double m = kRegisters;
  double z = m * Tau((m - histo[kRankBits + 1]) / m);
  for (int j = kRankBits; j >= 1; --j) {
    z += histo[j];
    z *= 0.5;
  }
  z += m * Sigma(histo[0] / m);
  return static_cast<uint64_t>(std::llround(0.721347520444481703680 * m * m / z));
}

void MarkStale(std::string& s) { s[15] = static_cast<char>(static_cast<unsigned char>(s[15]) | 0x80); }

// The key's HLL string: false with the error replied (another kind, or a
// string that is not one); *e nullptr when the key is missing.
bool ReadHll(Call& c, Server::Locked& l, std::string_view key, Entry** e) {
  bool wrong;
  *e = LiveOf(l, key, Kind::kString, &wrong);
  if (wrong) {
    AppendError(c.out, kWrongType);
    return false;
  }
  if (*e && !IsHll((*e)->str())) {
    AppendError(c.out, kNotHll);
    return false;
  }
  return true;
}

void Store(Server::Locked& l, std::string_view key, Entry* e, const std::string& s) {
  if (e && e->AssignInPlace(s)) l.touched(key);
  else l.replace(Entry::NewString(key, s, e ? e->expire_at() : 0));
}

// PFADD key [element ...]: 1 when the key was made or a register rose.
void PfaddCommand(Call& c) {
  Entry* e;
  if (!ReadHll(c, c.l(), c.args[1], &e)) return;
  std::string s = e ? std::string(e->str()) : NewHll();
  if (s[4] == kSparse) {
    std::vector<Run> runs;
    if (!DecodeSparse(s, &runs)) return AppendError(c.out, kCorrupt);
  }
  bool updated = !e;
  for (size_t i = 2; i < c.args.size(); i++) {
    int index, value;
    RegisterOf(c.args[i], &index, &value);
    if (SetRegister(s, index, value)) updated = true;
  }
  if (updated) {
    MarkStale(s);
    Store(c.l(), c.args[1], e, s);
  }
  AppendInteger(c.out, updated ? 1 : 0);
}

// PFCOUNT key [key ...]: the estimate of one key (cached in its header),
// or of the union of several.
void PfcountCommand(Call& c) {
  std::vector<std::string_view> keys(c.args.begin() + 1, c.args.end());
  KeyLock l(c, keys, Access::kWrite);
  std::vector<uint8_t> all(kRegisters, 0), regs;
  if (keys.size() == 1) {
    Entry* e;
    if (!ReadHll(c, *l, keys[0], &e)) return;
    if (!e) return AppendInteger(c.out, 0);
    std::string_view s = e->str();
    if ((static_cast<unsigned char>(s[15]) & 0x80) == 0) {
      uint64_t card = 0;
      for (int b = 7; b >= 0; b--) card = (card << 8) | static_cast<unsigned char>(s[8 + b]);
      return AppendInteger(c.out, static_cast<int64_t>(card));
    }
    if (!Registers(s, &regs)) return AppendError(c.out, kCorrupt);
    uint64_t card = Estimate(regs);
    if (l->writable()) {
      std::string fresh(s);
      for (int b = 0; b < 8; b++) fresh[8 + b] = static_cast<char>((card >> (8 * b)) & 0xff);
      Store(*l, keys[0], e, fresh);
    }
    return AppendInteger(c.out, static_cast<int64_t>(card));
  }
  for (std::string_view key : keys) {
    Entry* e;
    if (!ReadHll(c, *l, key, &e)) return;
    if (!e) continue;
    if (!Registers(e->str(), &regs)) return AppendError(c.out, kCorrupt);
    for (int i = 0; i < kRegisters; i++) all[i] = std::max(all[i], regs[i]);
  }
  AppendInteger(c.out, static_cast<int64_t>(Estimate(all)));
}

// PFMERGE destkey [sourcekey ...]: destkey holds the union of itself and
// the sources; it stays sparse unless one of them is dense.
void PfmergeCommand(Call& c) {
  std::vector<uint8_t> all(kRegisters, 0), regs;
  bool dense = false;
  for (size_t i = 1; i < c.args.size(); i++) {
    Entry* e;
    if (!ReadHll(c, c.l(), c.args[i], &e)) return;
    if (!e) continue;
    if (!Registers(e->str(), &regs)) return AppendError(c.out, kCorrupt);
    dense = dense || e->str()[4] == kDense;
    for (int j = 0; j < kRegisters; j++) all[j] = std::max(all[j], regs[j]);
  }
  Entry* e;
  if (!ReadHll(c, c.l(), c.args[1], &e)) return;
  std::string s = e ? std::string(e->str()) : NewHll();
  if (dense && s[4] == kSparse) {
    Registers(s, &regs);
    ToDense(s, regs);
  }
  for (int j = 0; j < kRegisters; j++)
    if (all[j]) SetRegister(s, j, all[j]);
  MarkStale(s);
  Store(c.l(), c.args[1], e, s);
  AppendSimple(c.out, "OK");
}


// PFDEBUG GETREG|DECODE|ENCODING|TODENSE key: the registers (made dense
// first), the sparse runs as text, the encoding, or the value made dense.
void PfdebugCommand(Call& c) {
  std::string_view key = c.args[2];
  Entry* e;
  if (!ReadHll(c, c.l(), key, &e)) return;
  if (!e) return AppendError(c.out, "ERR The specified key does not exist");
  std::string s(e->str());
  std::vector<uint8_t> regs;
  std::vector<Run> runs;
  if (s[4] == kSparse && !DecodeSparse(s, &runs)) return AppendError(c.out, kCorrupt);
  const std::string_view sub = c.args[1];
  if (Is(sub, "getreg") || Is(sub, "todense")) {
    bool was_sparse = s[4] == kSparse;
    if (was_sparse) {
      Registers(s, &regs);
      ToDense(s, regs);
      Store(c.l(), key, e, s);
    }
    if (Is(sub, "todense")) return AppendInteger(c.out, was_sparse ? 1 : 0);
    AppendArrayHeader(c.out, kRegisters);
    for (int i = 0; i < kRegisters; i++) AppendInteger(c.out, DenseGet(s, i));
    return;
  }
  if (Is(sub, "decode")) {
    if (s[4] != kSparse) return AppendError(c.out, "ERR HLL encoding is not sparse");
    std::string text;
    for (const Run& r : runs) {
      if (!text.empty()) text += ' ';
      if (r.val == 0) text += fmt::format("{}:{}", r.len > 64 ? "Z" : "z", r.len);
      else text += fmt::format("v:{},{}", r.val, r.len);
    }
    return AppendBulk(c.out, text);
  }
  if (Is(sub, "encoding")) return AppendSimple(c.out, s[4] == kSparse ? "sparse" : "dense");
  AppendError(c.out, fmt::format("ERR Unknown PFDEBUG subcommand '{}'", sub));
}

// PFSELFTEST: checks the register layout and that the sparse and dense
// forms hold the same registers and counts for the same elements, with
// counts within the estimator's error.
void PfselftestCommand(Call& c) {
  std::mt19937_64 rng(0x5eed);
  std::string dense = NewHll();
  std::vector<uint8_t> want(kRegisters), got;
  Registers(dense, &got);
  ToDense(dense, got);
  for (int round = 0; round < 4; round++) {
    for (int i = 0; i < kRegisters; i++) {
      want[i] = static_cast<uint8_t>(rng() & 63);
      DenseSet(dense, i, want[i]);
    }
    for (int i = 0; i < kRegisters; i++)
      if (DenseGet(dense, i) != want[i])
        return AppendError(c.out, fmt::format("TESTFAILED Register error at {}", i));
  }
  std::string sparse = NewHll();
  dense = NewHll();
  Registers(dense, &got);
  ToDense(dense, got);
  std::vector<uint8_t> rs, rd;
  uint64_t added = 0;
  for (uint64_t target = 10; target <= 100000; target *= 10) {
    for (; added < target; added++) {
      std::string element = fmt::format("{}", rng());
      int index, value;
      RegisterOf(element, &index, &value);
      SetRegister(sparse, index, value);
      SetRegister(dense, index, value);
    }
    if (!Registers(sparse, &rs) || !Registers(dense, &rd) || rs != rd)
      return AppendError(c.out, fmt::format("TESTFAILED sparse and dense differ at {}", added));
    double est = static_cast<double>(Estimate(rd));
    double err = std::fabs(est - static_cast<double>(added)) / static_cast<double>(added);
    if (err > 5 * 1.04 / std::sqrt(static_cast<double>(kRegisters)) + 1.0 / static_cast<double>(added))
      return AppendError(c.out,
                         fmt::format("TESTFAILED count {} for {} elements", est, added));
  }
  AppendSimple(c.out, "OK");
}

const Command kRows[] = {
    {.name = "pfadd", .arity = -2, .handler = PfaddCommand, .flags = kWrite | kDenyOom | kFast,
     .acl = kAclHyperLogLog, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "pfcount", .arity = -2, .handler = PfcountCommand,
     .flags = kReadonly | kSelfLocking, .acl = kAclHyperLogLog, .first_key = 1,
     .last_key = -1, .key_step = 1},
    {.name = "pfmerge", .arity = -2, .handler = PfmergeCommand, .flags = kWrite | kDenyOom,
     .acl = kAclHyperLogLog, .first_key = 1, .last_key = -1, .key_step = 1},
    {.name = "pfdebug", .arity = 3, .handler = PfdebugCommand, .flags = kWrite | kDenyOom | kAdmin,
     .acl = kAclHyperLogLog, .first_key = 2, .last_key = 2, .key_step = 1},
    {.name = "pfselftest", .arity = 1, .handler = PfselftestCommand, .flags = kAdmin,
     .acl = kAclHyperLogLog},
};

}  // namespace

const CommandFamily kHyperLogLogCommands = {kRows, std::size(kRows)};

}  // namespace vorn::redisserver
