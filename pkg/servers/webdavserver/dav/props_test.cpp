/*
 * Runs PropStore against a fresh temporary directory for each test and checks results by loading
 * properties back. The tests cover the round trip, the separation of a collection from its
 * members, and how moves, copies and removals carry whole subtrees. The resources themselves are
 * never created: the store works from path strings alone.
 */
#include "pkg/servers/webdavserver/dav/props.h"

#include <fcntl.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/testing/files.h"
#include "pkg/testing/process.h"

namespace vorn::webdavserver::dav {
namespace {

namespace fs = std::filesystem;

// Holds the served directory that each test passes to the store, plus two helpers that keep the
// checks short.
class PropStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = vorn::testing::TempDir("dav-props");
    // O_PATH is enough, as the store uses this descriptor only as a starting point for calls
    // relative to it.
    fd_ = UniqueFd(::open(root_.c_str(), O_PATH | O_DIRECTORY));
    ASSERT_TRUE(fd_.valid());
  }
  // Records a test failure on a load error and then returns an empty set, so tests that expect an
  // error must call Load directly.
  std::vector<DeadProp> Props(std::string_view rel) {
    auto p = PropStore::Load(fd_.get(), rel);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : std::vector<DeadProp>{};
  }
  // A set with the single property "p" in "urn:x"; the value tells which save it came from.
  static std::vector<DeadProp> One(std::string value) {
    return {{{"urn:x", "p"}, "", std::move(value)}};
  }

  std::string root_;
  UniqueFd fd_;
};

// The three entries cover a language with nested XML and a four-byte UTF-8 character, a property
// without a namespace, and an empty value. Order is checked as well, since entries are compared by
// index.
TEST_F(PropStoreTest, SaveLoadRoundTrip) {
  std::vector<DeadProp> props = {
      {{"urn:x", "a"}, "en", "<b xmlns=\"urn:y\">\xf0\x90\x80\x80</b>"},
      {{"", "nonamespace"}, "", "random"},
      {{"urn:x", "empty"}, "", ""},
  };
  ASSERT_TRUE(PropStore::Save(fd_.get(), "f", props));
  auto got = Props("f");
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(got[i].name, props[i].name);
    EXPECT_EQ(got[i].lang, props[i].lang);
    EXPECT_EQ(got[i].value, props[i].value);
  }
  EXPECT_TRUE(Props("other").empty());
  // The root has properties of its own, apart from its members'.
  ASSERT_TRUE(PropStore::Save(fd_.get(), "", One("root")));
  EXPECT_EQ(Props("")[0].value, "root");
  EXPECT_EQ(Props("f").size(), 3u);
  // An empty set removes the file.
  ASSERT_TRUE(PropStore::Save(fd_.get(), "f", {}));
  EXPECT_TRUE(Props("f").empty());
}

// The collection's file is "_c/props" and the member's directory "_c/_props"; without the
// underscore both would need the same name.
TEST_F(PropStoreTest, AMemberNamedPropsStaysApart) {
  ASSERT_TRUE(PropStore::Save(fd_.get(), "c", One("collection")));
  ASSERT_TRUE(PropStore::Save(fd_.get(), "c/props", One("member")));
  EXPECT_EQ(Props("c")[0].value, "collection");
  EXPECT_EQ(Props("c/props")[0].value, "member");
}

// The steps build on each other: "d" must still exist for both copies, and the move then takes it
// away.
TEST_F(PropStoreTest, MoveCopyRemoveFollowTheTree) {
  ASSERT_TRUE(PropStore::Save(fd_.get(), "d", One("d")));
  ASSERT_TRUE(PropStore::Save(fd_.get(), "d/m", One("d/m")));
  ASSERT_TRUE(PropStore::Save(fd_.get(), "e", One("old e")));

  ASSERT_TRUE(PropStore::Copy(fd_.get(), "d", "shallow", false));
  EXPECT_EQ(Props("shallow")[0].value, "d");
  EXPECT_TRUE(Props("shallow/m").empty());

  // "deep" has no mirror yet, so this also checks that the destination's parents are created.
  ASSERT_TRUE(PropStore::Copy(fd_.get(), "d", "deep/x", true));
  EXPECT_EQ(Props("deep/x/m")[0].value, "d/m");

  ASSERT_TRUE(PropStore::Move(fd_.get(), "d", "e"));
  EXPECT_TRUE(Props("d").empty());
  EXPECT_TRUE(Props("d/m").empty());
  EXPECT_EQ(Props("e")[0].value, "d");  // e's old set is gone
  EXPECT_EQ(Props("e/m")[0].value, "d/m");

  // Moving something without properties clears the destination's.
  ASSERT_TRUE(PropStore::Move(fd_.get(), "nothing", "e"));
  EXPECT_TRUE(Props("e").empty());

  // "deep" never had a set of its own; removing it must still drop what lies below.
  PropStore::Remove(fd_.get(), "deep");
  EXPECT_TRUE(Props("deep/x").empty());
  EXPECT_TRUE(Props("deep/x/m").empty());
}

TEST_F(PropStoreTest, MembersLoadsFromOneDirectory) {
  ASSERT_TRUE(PropStore::Save(fd_.get(), "c/a", One("a")));
  PropStore::Members m(fd_.get(), "c");
  EXPECT_EQ(m.Load("a")[0].value, "a");
  EXPECT_TRUE(m.Load("b").empty());
  // The constructor finds no mirror directory here, and Load must answer with an empty set rather
  // than fail.
  PropStore::Members none(fd_.get(), "nothing");
  EXPECT_TRUE(none.Load("a").empty());
}

TEST_F(PropStoreTest, ACorruptFileIsAnError) {
  ASSERT_TRUE(PropStore::Save(fd_.get(), "f", One("v")));
  // Overwrites the stored file directly, which ties this test to the on-disk layout.
  vorn::testing::WriteFile(root_ + "/.vorndav-props/_f/props", "{not json");
  EXPECT_FALSE(PropStore::Load(fd_.get(), "f"));
}

}  // namespace
}  // namespace vorn::webdavserver::dav
