// SPDX-License-Identifier: MIT
// The fake tree: the loader's member rules and refusals, what survives a
// failed load, the generator, and path lookup with its normalisation.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "alloc_fault.h"
#include "fake_tree.h"
#include "tarnu.h"
#include "tarnu_fake/tree.h"

namespace {

// Gives the loader and lookup tests a suite name of their own; setup and cleanup are those of
// FakeTest.
class FakeTree : public FakeTest {};

// Looks a path up and returns its node, with a test failure if there is none. The reference points
// into s_nodes and is good until the next load. A missing path falls back to node 0 so that the
// test can go on, which needs a tree to be loaded.
const fake_node &node_at(const char *path) {
  int i = find_node(path);
  EXPECT_GE(i, 0) << "no node at " << path;
  return s_nodes[i < 0 ? 0 : i];
}

// The kids of a node are indices into s_nodes, not pointers, so each name takes two steps. The
// order is the listing order, and duplicates are kept.
std::vector<std::string> kid_names(int index) {
  std::vector<std::string> names;
  for (size_t k = 0; k < s_nodes[index].kid_count; ++k) names.push_back(s_nodes[s_nodes[index].kids[k]].name);
  return names;
}

TEST_F(FakeTree, RefusedTextsNameTheirFault) {
  struct Row {
    std::string json;
    int code;
    const char *msg;
  };
  // Nests one level more than the loader allows; DepthLimitIs64 shows that 64 still loads.
  const std::string deep = fake_chain_tree(65);
  // Member names are matched by case, so "Name" does not count. A generate count must be a JSON
  // integer from 0 to 1000000: 1.0 is refused for its type, 1000001 for its range. A target may
  // lack its last level but not the one above it, so "/a/b" without "/a" fails, and the message
  // quotes the path without its trailing slashes.
  const Row rows[] = {
      {"[1]", TARNU_BAD_CONFIG, "fake tree: node is not an object"},
      {"\"r\"", TARNU_BAD_CONFIG, "fake tree: node is not an object"},
      {"{}", TARNU_BAD_CONFIG, "fake tree: node without string name"},
      {R"({"name":5})", TARNU_BAD_CONFIG, "fake tree: node without string name"},
      {R"({"Name":"r"})", TARNU_BAD_CONFIG, "fake tree: node without string name"},
      {R"({"name":"r","children":{}})", TARNU_BAD_CONFIG, "fake tree: children is not an array"},
      {R"({"name":"r","children":null})", TARNU_BAD_CONFIG, "fake tree: children is not an array"},
      {R"({"name":"r","children":[{"name":"a"},5]})", TARNU_BAD_CONFIG, "fake tree: node is not an object"},
      {R"({"name":"r","children":[{"title":"a"}]})", TARNU_BAD_CONFIG, "fake tree: node without string name"},
      {deep, TARNU_BAD_CONFIG, "fake tree deeper than 64"},
      {R"({"name":"","generate":{}})", TARNU_BAD_CONFIG, "fake generate: not an array"},
      {R"({"name":"","generate":[5]})", TARNU_BAD_CONFIG, "fake generate: need path + count"},
      {R"({"name":"","generate":[{}]})", TARNU_BAD_CONFIG, "fake generate: need path + count"},
      {R"({"name":"","generate":[{"path":"/"}]})", TARNU_BAD_CONFIG, "fake generate: need path + count"},
      {R"({"name":"","generate":[{"count":1}]})", TARNU_BAD_CONFIG, "fake generate: need path + count"},
      {R"({"name":"","generate":[{"path":"/","count":"1"}]})", TARNU_BAD_CONFIG,
       "fake generate: need path + count"},
      {R"({"name":"","generate":[{"path":"/","count":1.0}]})", TARNU_BAD_CONFIG,
       "fake generate: need path + count"},
      {R"({"name":"","generate":[{"path":5,"count":1}]})", TARNU_BAD_CONFIG, "fake generate: need path + count"},
      {R"({"name":"","generate":[{"path":"/","count":1000001}]})", TARNU_BAD_CONFIG,
       "fake generate: count 0..1000000"},
      {R"({"name":"","generate":[{"path":"/","count":-1}]})", TARNU_BAD_CONFIG, "fake generate: count 0..1000000"},
      {R"({"name":"","children":[{"name":"a"}],"generate":[{"path":"/a","count":1}]})", TARNU_BAD_CONFIG,
       "fake generate: not a folder"},
      {R"({"name":"","children":[{"name":"a","folder":0}],"generate":[{"path":"/a","count":0}]})",
       TARNU_BAD_CONFIG, "fake generate: not a folder"},
      {R"({"name":"","generate":[{"path":"/a/b","count":1}]})", TARNU_BAD_CONFIG,
       "fake generate: parent of '/a/b' missing"},
      {R"({"name":"","generate":[{"path":"/a/b//","count":1}]})", TARNU_BAD_CONFIG,
       "fake generate: parent of '/a/b' missing"},
      // The first failing entry ends the load, after earlier ones did their work.
      {R"({"name":"","generate":[{"path":"/","count":3},{"path":"/x/y","count":1}]})", TARNU_BAD_CONFIG,
       "fake generate: parent of '/x/y' missing"},
  };
  for (const Row &r : rows) {
    // Cut to 120 characters because the deep chain would flood the failure output.
    SCOPED_TRACE(r.json.substr(0, 120));
    // Each row starts from a loaded tree. Without it, the empty store checked below could be left
    // over from the row before.
    ASSERT_EQ(tarnu_fake_load_tree(R"({"name":"","children":[{"name":"old"}]})"), TARNU_OK);
    EXPECT_EQ(tarnu_fake_load_tree(r.json.c_str()), r.code);
    EXPECT_EQ(tarnu_last_code(), r.code);
    EXPECT_STREQ(tarnu_last_error(), r.msg);
    // A text that parses releases the old tree; a failure leaves nothing.
    EXPECT_EQ(s_nn, 0u);
    // Even the root is gone, so a failed build does not leave a partly built tree that lookups
    // could reach.
    EXPECT_EQ(find_node("/"), -1);
    EXPECT_EQ(find_node("/old"), -1);
  }
}

TEST_F(FakeTree, NullAndUnparsableTextsKeepTheOldTree) {
  struct Row {
    const char *json;
    int code;
    const char *msg;
  };
  // The whole text must be one JSON value: a second value after the first or a trailing comma
  // makes it unparsable. These rows fail before the old tree is released, unlike the rows of the
  // test above, which parse and then break a rule of the tree.
  const Row rows[] = {
      {nullptr, TARNU_INVALID_ARG, "fake tree: NULL"},
      {"", TARNU_BAD_CONFIG, "fake tree: not JSON"},
      {"{not json", TARNU_BAD_CONFIG, "fake tree: not JSON"},
      {R"({"name":"r"} {})", TARNU_BAD_CONFIG, "fake tree: not JSON"},
      {R"({"name":"r",})", TARNU_BAD_CONFIG, "fake tree: not JSON"},
  };
  // Loaded once for the whole loop, so the rows also show that a run of failures does not wear the
  // tree away.
  ASSERT_EQ(tarnu_fake_load_tree(R"({"name":"","children":[{"name":"keep"}]})"), TARNU_OK);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.json ? r.json : "(null)");
    EXPECT_EQ(tarnu_fake_load_tree(r.json), r.code);
    EXPECT_EQ(tarnu_last_code(), r.code);
    EXPECT_STREQ(tarnu_last_error(), r.msg);
    // The root and "keep" make 2 nodes, and "keep" still has index 1, so nothing was added or
    // moved.
    EXPECT_EQ(s_nn, 2u);
    EXPECT_EQ(find_node("/keep"), 1);
  }
  // A load that succeeds clears the slot.
  EXPECT_EQ(tarnu_fake_load_tree(R"({"name":""})"), TARNU_OK);
  EXPECT_EQ(tarnu_last_code(), 0);
  EXPECT_STREQ(tarnu_last_error(), "");
  // The successful load replaced the tree, so the node that outlived the failures is now gone.
  EXPECT_EQ(find_node("/keep"), -1);
}

TEST_F(FakeTree, MemberRulesSetTheNodeFields) {
  struct Row {
    const char *json;  // the tree; the node under test is at `at`
    const char *at;
    // An int and not a bool: an integer in the text is stored as its own value, so 2 and -3 are
    // kept.
    int is_folder;
    // Tells which optional values count as known. It is checked apart from the values because a
    // value may be stored without its bit, as with a size of -5.
    unsigned fields;
    // -1 stands for no value in both.
    int64_t size, mtime_ms;
    int year;
    // Null means the member was missing or not a string, while "" is a real value with its bit
    // set.
    const char *title, *id;
  };
// Puts one member below a nameless root, since the root has a folder rule of its own: it is a
// folder even with "folder":false.
#define KID(member) "{\"name\":\"\",\"children\":[" member "]}"
  // Children make a node a folder, and "folder":false does not undo that, but an integer such as 0
  // does. Integers keep their low 32 bits: 4294967298 is 2^32 + 2 and gives 2, and the year
  // 4294967297 gives 1. A negative size is stored without its bit unless raw_size is present, and
  // raw_size alone does nothing. Of two equal members the first wins. A member of the wrong type
  // counts as missing.
  const Row rows[] = {
      {KID(R"({"name":"a"})"), "/a", 0, 0, -1, -1, 0, nullptr, nullptr},
      {KID(R"({"name":"b","children":[]})"), "/b", 1, 0, -1, -1, 0, nullptr, nullptr},
      {KID(R"({"name":"c","folder":true})"), "/c", 1, 0, -1, -1, 0, nullptr, nullptr},
      {KID(R"({"name":"c","folder":false})"), "/c", 0, 0, -1, -1, 0, nullptr, nullptr},
      {KID(R"({"name":"c","folder":"yes"})"), "/c", 0, 0, -1, -1, 0, nullptr, nullptr},
      {KID(R"({"name":"c","folder":1.0})"), "/c", 0, 0, -1, -1, 0, nullptr, nullptr},
      {KID(R"({"name":"d","folder":2})"), "/d", 2, 0, -1, -1, 0, nullptr, nullptr},
      {KID(R"({"name":"d","folder":4294967298})"), "/d", 2, 0, -1, -1, 0, nullptr, nullptr},
      {KID(R"({"name":"e","children":[],"folder":false})"), "/e", 1, 0, -1, -1, 0, nullptr, nullptr},
      {KID(R"({"name":"e","children":[],"folder":0})"), "/e", 0, 0, -1, -1, 0, nullptr, nullptr},
      {R"({"name":"","folder":false})", "/", 1, 0, -1, -1, 0, nullptr, nullptr},
      {R"({"name":"","folder":-3})", "/", -3, 0, -1, -1, 0, nullptr, nullptr},
      {KID(R"({"name":"f","size":0})"), "/f", 0, F_SIZE, 0, -1, 0, nullptr, nullptr},
      {KID(R"({"name":"f","size":-5})"), "/f", 0, 0, -5, -1, 0, nullptr, nullptr},
      {KID(R"({"name":"f","size":-5,"raw_size":null})"), "/f", 0, F_SIZE, -5, -1, 0, nullptr, nullptr},
      {KID(R"({"name":"f","raw_size":1})"), "/f", 0, 0, -1, -1, 0, nullptr, nullptr},
      {KID(R"({"name":"f","size":18446744073709551615})"), "/f", 0, 0, -1, -1, 0, nullptr, nullptr},
      {KID(R"({"name":"f","size":12,"size":13})"), "/f", 0, F_SIZE, 12, -1, 0, nullptr, nullptr},
      {KID(R"({"name":"h","size":1.5})"), "/h", 0, 0, -1, -1, 0, nullptr, nullptr},
      {KID(R"({"name":"h","size":"7"})"), "/h", 0, 0, -1, -1, 0, nullptr, nullptr},
      {KID(R"({"name":"h","size":1e3})"), "/h", 0, 0, -1, -1, 0, nullptr, nullptr},
      {KID(R"({"name":"g","mtime_ms":-1})"), "/g", 0, 0, -1, -1, 0, nullptr, nullptr},
      {KID(R"({"name":"g","mtime_ms":0})"), "/g", 0, F_MTIME, -1, 0, 0, nullptr, nullptr},
      {KID(R"({"name":"g","mtime_ms":1700000000000})"), "/g", 0, F_MTIME, -1, 1700000000000, 0, nullptr, nullptr},
      {KID(R"({"name":"y","year":99999})"), "/y", 0, F_YEAR, -1, -1, 99999, nullptr, nullptr},
      {KID(R"({"name":"y","year":4294967297})"), "/y", 0, F_YEAR, -1, -1, 1, nullptr, nullptr},
      {KID(R"({"name":"y","year":"1999"})"), "/y", 0, 0, -1, -1, 0, nullptr, nullptr},
      {KID(R"({"name":"t","title":"T","id":""})"), "/t", 0, F_TITLE | F_ID, -1, -1, 0, "T", ""},
      {KID(R"({"name":"t","title":5,"id":null})"), "/t", 0, 0, -1, -1, 0, nullptr, nullptr},
      {KID(R"({"name":"t","Title":"T","ID":"x"})"), "/t", 0, 0, -1, -1, 0, nullptr, nullptr},
  };
#undef KID
  for (const Row &r : rows) {
    SCOPED_TRACE(r.json);
    ASSERT_EQ(tarnu_fake_load_tree(r.json), TARNU_OK) << tarnu_last_error();
    const fake_node &n = node_at(r.at);
    EXPECT_EQ(n.is_folder, r.is_folder);
    EXPECT_EQ(n.fields, r.fields);
    EXPECT_EQ(n.size, r.size);
    EXPECT_EQ(n.mtime_ms, r.mtime_ms);
    EXPECT_EQ(n.year, r.year);
    // EXPECT_STREQ takes null pointers and tells null from "", which the rows for missing and
    // empty texts rely on.
    EXPECT_STREQ(n.title, r.title);
    EXPECT_STREQ(n.id, r.id);
  }
}

TEST_F(FakeTree, NamesAndPathsFollowTheChildPathRule) {
  // Invalid UTF-8 and odd names reach the store unchanged; the library's
  // validation rejects them later.
  ASSERT_EQ(tarnu_fake_load_tree("{\"name\":\"root\",\"children\":["
                                 "{\"name\":\"a\",\"children\":[{\"name\":\"b\\u00e9\"},{\"name\":\"x\xff\"}]},"
                                 "{\"name\":\"\"},{\"name\":\"p/q\"},{\"name\":\"..\"}]}"),
            TARNU_OK)
      << tarnu_last_error();
  struct Row {
    int index;
    const char *name, *path;
  };
  // A path is the parent's path, a slash and the name, with no second slash below the root. The
  // root is "/" whatever its name, so "root" appears in no path. Names are not interpreted: "p/q"
  // stays one child, and ".." is not resolved.
  const Row rows[] = {
      {0, "root", "/"},      {1, "a", "/a"},      {2, "b\xc3\xa9", "/a/b\xc3\xa9"}, {3, "x\xff", "/a/x\xff"},
      {4, "", "/"},          {5, "p/q", "/p/q"}, {6, "..", "/.."},
  };
  // Checked first because the rows read s_nodes by index.
  ASSERT_EQ(s_nn, 7u);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.index);
    EXPECT_STREQ(s_nodes[r.index].name, r.name);
    EXPECT_STREQ(s_nodes[r.index].path, r.path);
  }
  // Depth first, each folder before its children, siblings in array order.
  EXPECT_EQ(kid_names(0), (std::vector<std::string>{"a", "", "p/q", ".."}));
  EXPECT_EQ(kid_names(1), (std::vector<std::string>{"b\xc3\xa9", "x\xff"}));
  // The nameless child shares the root's path; the root, entered first, keeps it.
  EXPECT_EQ(find_node("/"), 0);
}

// Texts live in 64 KiB blocks; one longer than 4 KiB that does not fit in
// the block being filled gets a block of its own, linked behind it, and the
// filling goes on where it was. Every text must come back whole, whatever
// block it landed in (a second load frees them all, which the leak check of
// the sanitized build watches).
TEST_F(FakeTree, LongTextsGetBlocksOfTheirOwnAndComeBackWhole) {
  std::vector<std::string> names;
  // The root's name is a long text as well, so the very first text already exceeds 4 KiB.
  std::string tree = "{\"name\":\"" + std::string(5000, 'r') + "\",\"children\":[";
  for (int i = 0; i < 20; ++i) {
    // 16 names of 4000 bytes nearly fill a block; the 5000-byte ones then
    // need blocks of their own, the title one larger than any block.
    names.push_back(std::string(i % 4 == 3 ? 5000 : 4000, static_cast<char>('a' + i)));
    // The names differ in their letter, 'a' + i, so a text that was overwritten or handed out
    // twice shows up as a mismatch and not just as a wrong length.
    tree += (i ? "," : "") + std::string("{\"name\":\"") + names.back() + "\"";
    // 70000 bytes are more than the 65536 of a block, so no ordinary block could hold this title
    // even when empty.
    if (i == 17) tree += ",\"title\":\"" + std::string(70000, 't') + "\"";
    tree += "}";
  }
  // A one-letter name after all the long ones shows that short texts still find a place in the
  // block being filled.
  tree += ",{\"name\":\"z\"}]}";
  names.push_back("z");
  // The second round loads over the first, so the blocks of their own are released and built up
  // again.
  for (int load = 0; load < 2; ++load) {
    ASSERT_EQ(tarnu_fake_load_tree(tree.c_str()), TARNU_OK) << tarnu_last_error();
    EXPECT_EQ(std::string(s_nodes[0].name), std::string(5000, 'r'));
    EXPECT_EQ(kid_names(0), names);
    // (Paths over 4096 bytes are found by no lookup: read them by index.)
    for (size_t k = 0; k < names.size(); ++k)
      EXPECT_EQ(std::string(s_nodes[s_nodes[0].kids[k]].path), "/" + names[k]);
    const fake_node &titled = s_nodes[s_nodes[0].kids[17]];
    // A std::string must not be built from a null pointer, so the test stops here if the title is
    // missing.
    ASSERT_TRUE(titled.title);
    EXPECT_EQ(std::string(titled.title), std::string(70000, 't'));
  }
}

TEST_F(FakeTree, APathMemberIsTakenAsWritten) {
  // In depth-first order the nodes are r, x, y, z and w with the indices 0 to 4, which the checks
  // below use.
  ASSERT_EQ(tarnu_fake_load_tree(R"({"name":"r","path":"/top","children":[
      {"name":"x","path":"/elsewhere","children":[{"name":"y"}]},
      {"name":"z","path":"not//normal/"},
      {"name":"w"}]})"),
            TARNU_OK);
  // The root's written path replaces "/", so a lookup of "/" finds nothing, though the root is
  // still node 0.
  EXPECT_EQ(find_node("/"), -1);
  EXPECT_EQ(find_node("/top"), 0);
  EXPECT_EQ(find_node("/elsewhere"), 1);
  // The path that x would have had from its parent is not entered as well.
  EXPECT_EQ(find_node("/top/x"), -1);
  // y has no path of its own and builds on its parent's written one, which makes it
  // "/elsewhere/y".
  EXPECT_STREQ(node_at("/elsewhere/y").name, "y");
  // The stored path keeps its trailing slash, which lookups drop.
  EXPECT_STREQ(s_nodes[3].path, "not//normal/");
  // The key becomes "not//normal" before the comparison and no longer equals the stored text, so
  // this node can be listed but not looked up.
  EXPECT_EQ(find_node("not//normal/"), -1);
  // A written path on a sibling does not affect w, which builds on "/top".
  EXPECT_STREQ(node_at("/top/w").name, "w");
  // Listing follows the children and not the paths, so the order is that of the text.
  EXPECT_EQ(kid_names(0), (std::vector<std::string>{"x", "z", "w"}));
}

TEST_F(FakeTree, DuplicatePathsAreListedAndTheFirstIsFound) {
  // The indices are 1 and 3 for the two nodes named a, 2 for b and 4 for c, which hangs below the
  // second a.
  ASSERT_EQ(tarnu_fake_load_tree(R"({"name":"","children":[
      {"name":"a","size":1},{"name":"b"},{"name":"a","size":2,"children":[{"name":"c"}]}]})"),
            TARNU_OK);
  EXPECT_EQ(kid_names(0), (std::vector<std::string>{"a", "b", "a"}));
  // The first node entered under a path keeps it. The second is listed and counted but cannot be
  // reached by its path.
  EXPECT_EQ(find_node("/a"), 1);
  EXPECT_EQ(node_at("/a").size, 1);
  // The second node's children still hang below the shared path.
  EXPECT_EQ(find_node("/a/c"), 4);
}

TEST_F(FakeTree, DepthLimitIs64) {
  // The root is level 0, so 64 levels below it are the most the loader takes.
  ASSERT_EQ(tarnu_fake_load_tree(fake_chain_tree(64).c_str()), TARNU_OK) << tarnu_last_error();
  std::string deepest;
  // Builds "/n1/n2" and so on down to n64. The chain has one child per level, so the index of a
  // node equals its depth.
  for (int i = 1; i <= 64; ++i) deepest += "/n" + std::to_string(i);
  EXPECT_EQ(find_node(deepest.c_str()), 64);
  // One level more fails the whole load; the tree is not cut off at the limit.
  ASSERT_EQ(tarnu_fake_load_tree(fake_chain_tree(65).c_str()), TARNU_BAD_CONFIG);
  EXPECT_STREQ(tarnu_last_error(), "fake tree deeper than 64");
}

TEST_F(FakeTree, LookupDropsTrailingSlashesOnly) {
  ASSERT_EQ(tarnu_fake_load_tree(R"({"name":"","children":[{"name":"a","children":[{"name":"b"}]},
      {"name":"x","children":[{"name":"a"}]}]})"),
            TARNU_OK);
  struct Row {
    const char *path;
    int index;
  };
  // Trailing slashes are dropped and what is left must equal a stored path byte for byte. "", "/"
  // and "///" all come down to the root. A doubled slash inside, a dot segment, a missing leading
  // slash or another letter case finds nothing. "/x/a" has index 4 since the nodes run root, a, b,
  // x, a.
  const Row rows[] = {
      {"/", 0},       {"", 0},         {"///", 0},      {"/a", 1},        {"/a/", 1},
      {"/a///", 1},   {"/a/b", 2},     {"/x/a", 4},     {"a", -1},        {"//a", -1},
      {"/x//a", -1},  {"/a/./b", -1},  {"/x/../a", -1}, {"/A", -1},       {nullptr, -1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.path ? r.path : "(null)");
    EXPECT_EQ(find_node(r.path), r.index);
  }
}

TEST_F(FakeTree, LookupOfAnEmptyStoreFindsNothing) {
  // The text parses but is no object, so the store is emptied and not left with an older tree.
  ASSERT_EQ(tarnu_fake_load_tree("[]"), TARNU_BAD_CONFIG);
  EXPECT_EQ(find_node("/"), -1);
  // The empty path is another spelling of the root, and it must not lead to node 0 when there is
  // no node.
  EXPECT_EQ(find_node(""), -1);
}

TEST_F(FakeTree, KeysLongerThan4096BytesFindNothing) {
  // A node whose path is exactly 4096 bytes, and a lookup that extends it.
  const std::string p(4096, 'p');
  // The written path member gives exactly 4096 bytes, without a parent's path adding to the
  // length.
  const std::string tree = R"({"name":"","children":[{"name":"n","path":")" + p + R"("}]})";
  ASSERT_EQ(tarnu_fake_load_tree(tree.c_str()), TARNU_OK);
  EXPECT_EQ(find_node(p.c_str()), 1);
  // The key is 4100 bytes long as passed and 4096 once its slashes are dropped, so the limit
  // applies to the shortened key.
  EXPECT_EQ(find_node((p + "////").c_str()), 1);
  // 4097 bytes. The key must be refused and not cut to 4096, since a cut key would equal the
  // stored path and find the wrong node.
  EXPECT_EQ(find_node((p + "q").c_str()), -1);
  EXPECT_EQ(find_node((p + "/child").c_str()), -1);
}

TEST_F(FakeTree, GeneratorNamesFoldersFirstWithOneRunningNumber) {
  // The count of 5 includes the 2 folders, which leaves 3 files. One number runs through both
  // kinds, so the files start at 000002, and no two entries of one run share a number.
  ASSERT_EQ(tarnu_fake_load_tree(R"({"name":"","children":[{"name":"a"}],
      "generate":[{"path":"/","count":5,"folders":2,"size":7}]})"),
            TARNU_OK)
      << tarnu_last_error();
  // Generated children are added behind the ones written in the text, so a stays first.
  EXPECT_EQ(kid_names(0),
            (std::vector<std::string>{"a", "d000000", "d000001", "f000002.bin", "f000003.bin", "f000004.bin"}));
  struct Row {
    const char *path;
    int is_folder;
    unsigned fields;
    int64_t size;
  };
  // The size of the entry goes to the files; the folders keep -1 and no field bit.
  const Row rows[] = {
      {"/d000000", 1, 0, -1},          {"/d000001", 1, 0, -1},          {"/f000002.bin", 0, F_SIZE, 7},
      {"/f000003.bin", 0, F_SIZE, 7}, {"/f000004.bin", 0, F_SIZE, 7},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.path);
    const fake_node &n = node_at(r.path);
    EXPECT_EQ(n.is_folder, r.is_folder);
    EXPECT_EQ(n.fields, r.fields);
    EXPECT_EQ(n.size, r.size);
    EXPECT_EQ(n.mtime_ms, -1);
    // Generated folders start out empty. A later entry can fill them, as GeneratorEntryVariants
    // shows.
    EXPECT_EQ(n.kid_count, 0u);
  }
}

TEST_F(FakeTree, GeneratorEntryVariants) {
  struct Row {
    const char *what;
    const char *json;
    const char *folder;
    std::vector<std::string> kids;
    // -1 when the first child has no size, either because none was given or because it is a
    // folder. Not checked for rows without children.
    int64_t first_size;  // of the first child
  };
  // The count is cut to 32 bits before its range is checked, so 4294967297 is 2^32 + 1 and passes
  // as 1. Folders are limited to 0 up to count, so 9 of 2 gives two folders and no file. One
  // missing level is created even for a count of 0. A second run into the same folder starts its
  // numbers again, so its names repeat.
  const Row rows[] = {
      {"no size, no folders", R"({"name":"","generate":[{"path":"/","count":2}]})", "/",
       {"f000000.bin", "f000001.bin"}, -1},
      {"negative size is none", R"({"name":"","generate":[{"path":"/","count":1,"size":-2}]})", "/",
       {"f000000.bin"}, -1},
      {"size 0", R"({"name":"","generate":[{"path":"/","count":1,"size":0}]})", "/", {"f000000.bin"}, 0},
      {"negative folders", R"({"name":"","generate":[{"path":"/","count":2,"folders":-1}]})", "/",
       {"f000000.bin", "f000001.bin"}, -1},
      {"more folders than count", R"({"name":"","generate":[{"path":"/","count":2,"folders":9,"size":3}]})",
       "/", {"d000000", "d000001"}, -1},
      {"count is read as its low 32 bits", R"({"name":"","generate":[{"path":"/","count":4294967297}]})", "/",
       {"f000000.bin"}, -1},
      {"count 0 creates the missing folder", R"({"name":"","generate":[{"path":"/new/","count":0}]})", "/new",
       {}, -1},
      {"one missing level below an existing folder",
       R"({"name":"","children":[{"name":"a","children":[{"name":"k"}]}],"generate":[{"path":"/a/b","count":1}]})",
       "/a", {"k", "b"}, -1},
      {"an entry fills what an earlier one made",
       R"({"name":"","generate":[{"path":"/a","count":1,"folders":1},{"path":"/a/d000000","count":1}]})",
       "/a/d000000", {"f000000.bin"}, -1},
      {"generating twice repeats the names",
       R"({"name":"","generate":[{"path":"/g","count":2,"size":1},{"path":"/g","count":2,"size":2}]})", "/g",
       {"f000000.bin", "f000001.bin", "f000000.bin", "f000001.bin"}, 1},
      {"generate below the root is ignored",
       R"({"name":"","children":[{"name":"a","children":[],"generate":[{"path":"/a","count":3}]}]})", "/a", {},
       -1},
      {"a relative target hangs below the root", R"({"name":"","generate":[{"path":"top","count":1}]})", "top",
       {"f000000.bin"}, -1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(tarnu_fake_load_tree(r.json), TARNU_OK) << tarnu_last_error();
    // Fetched after the load and kept as an index, since the node numbers depend on the tree.
    int folder = find_node(r.folder);
    ASSERT_GE(folder, 0);
    // The target must be a plain folder with the value 1, whether it was written in the text, made
    // by this entry or made by an earlier one.
    EXPECT_EQ(s_nodes[folder].is_folder, 1);
    EXPECT_EQ(kid_names(folder), r.kids);
    if (!r.kids.empty()) {
      EXPECT_EQ(s_nodes[s_nodes[folder].kids[0]].size, r.first_size);
    }
  }
}

TEST_F(FakeTree, GeneratedNodesAreEnteredInTheIndex) {
  // The first entry makes b below the existing a, the second makes /g, and the third adds to /g
  // once more, so lookups are tried on made folders and on repeated files.
  ASSERT_EQ(tarnu_fake_load_tree(R"({"name":"","children":[{"name":"a","children":[]}],
      "generate":[{"path":"/a/b//","count":1},{"path":"/g","count":2,"size":1},{"path":"/g","count":1,"size":2}]})"),
            TARNU_OK);
  const fake_node &b = node_at("/a/b");
  // The trailing slashes of the target go into neither the name nor the path, or "/a/b" would not
  // be found.
  EXPECT_STREQ(b.name, "b");
  EXPECT_STREQ(b.path, "/a/b");
  // A folder made for a target gets no optional values; the size of an entry applies to the files
  // it generates.
  EXPECT_EQ(b.fields, 0u);
  EXPECT_STREQ(node_at("/a/b/f000000.bin").name, "f000000.bin");
  // The second run into /g repeats a path; lookups find the first run.
  EXPECT_EQ(node_at("/g").kid_count, 3u);
  // Both runs made a file of this name, with sizes 1 and 2. Finding 1 shows that the earlier node
  // was not replaced in the index.
  EXPECT_EQ(node_at("/g/f000000.bin").size, 1);
}

TEST_F(FakeTree, AMillionGeneratedNodesLoad) {
  // One million is the largest count the generator accepts.
  ASSERT_EQ(tarnu_fake_load_tree(fake_folder_tree("/big", 1000000).c_str()), TARNU_OK) << tarnu_last_error();
  // The generated files plus the root and /big. The test stops here on a mismatch, before it reads
  // far into the kids.
  ASSERT_EQ(s_nn, 1000002u);
  const fake_node &big = node_at("/big");
  ASSERT_EQ(big.kid_count, 1000000u);
  EXPECT_STREQ(s_nodes[big.kids[999999]].name, "f999999.bin");
  // The root is 0 and /big is 1, so the files start at index 2 and file n has index n + 2: 999999
  // + 2 is 1000001.
  EXPECT_EQ(find_node("/big/f999999.bin"), 1000001);
  EXPECT_EQ(find_node("/big/f000000.bin"), 2);
  // The numbers run from 0, so 1000000 would be one past the last file.
  EXPECT_EQ(find_node("/big/f1000000.bin"), -1);
}

TEST_F(FakeTree, EveryAllocationFailureReportsOutOfMemory) {
  // Small, but it passes through the separate parts of a load: nested nodes, title and id texts,
  // 300 kids added to one folder, and a target folder that has to be made.
  const char *tree = R"({"name":"","children":[{"name":"a","title":"t","id":"i","children":[{"name":"b"}]}],
      "generate":[{"path":"/a","count":300},{"path":"/n","count":1}]})";
  bool loaded = false;
  long after = 0;
  // Moves the failure point on by one in each round until a load gets through. The bound of 10000
  // ends the loop if none does, and the check of loaded after it reports that.
  for (; after < 10000 && !loaded; ++after) {
    // Done in each round and before the fault is set, since the failure of the round before may
    // have left the store empty.
    ASSERT_EQ(tarnu_fake_load_tree(R"({"name":"","children":[{"name":"old"}]})"), TARNU_OK);
    int rc;
    {
      // The inner block ends the fault's life before the checks, which allocate memory themselves.
      AllocFault fault(after);
      rc = tarnu_fake_load_tree(tree);
    }
    loaded = rc == TARNU_OK;
    // Leaves before the counter is raised, so after equals the number of rounds that failed.
    if (loaded) break;
    // No failure point may show up as another error, such as a bad config, or as a load that
    // reports success with parts missing.
    ASSERT_EQ(rc, TARNU_OOM) << "after " << after;
    ASSERT_STREQ(tarnu_last_error(), "out of memory");
    // Either the reader failed and the old tree stays, or nothing is left.
    if (s_nn != 0) {
      // What is left must be the whole old tree, root and "old", and not a mixture with nodes of
      // the new one.
      ASSERT_EQ(s_nn, 2u);
      ASSERT_EQ(find_node("/old"), 1);
    }
  }
  ASSERT_TRUE(loaded);
  // A small number would mean that the fault did not reach the loader's allocations and the loop
  // proved little.
  EXPECT_GT(after, 10) << "the load should need a dozen allocations or more";
  // The written child b and the 300 generated files: the load that got through is complete, after
  // all the failed ones before it.
  EXPECT_EQ(node_at("/a").kid_count, 301u);
  EXPECT_GE(find_node("/n/f000000.bin"), 0);
}

TEST_F(FakeTree, ReaderOutOfMemoryKeepsTheOldTree) {
  ASSERT_EQ(tarnu_fake_load_tree(R"({"name":"","children":[{"name":"old"}]})"), TARNU_OK);
  int rc;
  {
    // Here the failure has to strike in the JSON reader, before the old tree is released, so this
    // test can demand that the old tree stays, where the one above must allow both outcomes.
    AllocFault fault(0, true);
    rc = tarnu_fake_load_tree(R"({"name":"","children":[{"name":"new"}]})");
  }
  // Running out of memory while reading is told apart from a text that is not JSON, which gives
  // TARNU_BAD_CONFIG.
  EXPECT_EQ(rc, TARNU_OOM);
  EXPECT_STREQ(tarnu_last_error(), "out of memory");
  // The old node is still there under its old index, as after a text that cannot be parsed.
  EXPECT_EQ(find_node("/old"), 1);
}

}  // namespace
