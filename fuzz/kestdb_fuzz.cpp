// kestdb data files from disk: the input is the store's data file 0.db.
// kestdb-check reads it; the store reopens the directory and appends one
// record, which checks the file's tail first and cuts an incomplete one.
// After a successful append the file must be whole: every record framed,
// the new one last.
#include <memory>

#include "cmd/kestdb-check/check.h"
#include "fuzz/fuzz.h"
#include "pkg/data/kestdb/kestdb.h"
#include "pkg/data/kestdb/reader.h"

VORN_FUZZ_TARGET(data, size) {
  vorn::fuzz::ClearScratchDir();
  std::string dir = vorn::fuzz::ScratchDir() + "/db";
  std::string file = vorn::fuzz::WriteScratchFile("db/0.db", vorn::fuzz::Text(data, size));
  std::string out, err;
  vorn::kestdbcheck::Check(dir, vorn::kestdbcheck::Format::kText, &out, &err);
  vorn::kestdbcheck::Check(dir, vorn::kestdbcheck::Format::kJSONLines, &out, &err);

  vorn::kestdb::KestDBConfig config;
  config.RecordNrMax = 1000;
  config.RecordSizeMax = 1024;
  config.FileSize = 1 << 20;
  config.Path = dir;
  config.IncrementalMode = true;
  auto db = vorn::kestdb::New(config);
  if (!db) return 0;
  const std::string record = "{\"jobid\":1,\"status\":\"done\"}";
  auto id = (*db)->Set({std::nullopt, record});
  if (!id) return 0;
  db->reset();

  auto reader = vorn::kestdb::RecordReader::Open(file, 0);
  if (!reader) vorn::fuzz::Fail("the data file cannot be read after an append");
  std::optional<vorn::kestdb::Record> last;
  for (;;) {
    auto rec = (*reader)->Next();
    if (!rec) vorn::fuzz::Fail("reading the data file failed after an append");
    if (!*rec) break;
    last = std::move(**rec);
  }
  if ((*reader)->damage())
    vorn::fuzz::Fail("the data file is damaged after an append: " + (*reader)->damage()->what);
  if (!last || last->data != record || !last->crc_ok())
    vorn::fuzz::Fail("the appended record is not the file's last whole record");
  return 0;
}
