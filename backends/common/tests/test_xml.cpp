// SPDX-License-Identifier: MIT
// The hardened XML parser on its own: what it refuses, that a document cut
// into pieces of any size reads the same, and the bounded text at its limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnu.h"
#include "xml.h"

namespace {

// Keeps the names of the elements and the text of the <t> elements, in
// document order, as "<name>" and "text".
struct seen {
  std::string out;
  bool in_t = false;
};

void XMLCALL on_start(void *ud, const XML_Char *name, const XML_Char **) {
  seen *s = static_cast<seen *>(bk_xml_user(ud));
  s->out += std::string("<") + name + ">";
  s->in_t = std::string(name) == "t";
  bk_xml_event(static_cast<bk_xml *>(ud));
}

void XMLCALL on_end(void *ud, const XML_Char *) { static_cast<seen *>(bk_xml_user(ud))->in_t = false; }

void XMLCALL on_text(void *ud, const XML_Char *s, int n) {
  seen *st = static_cast<seen *>(bk_xml_user(ud));
  if (st->in_t) st->out.append(s, static_cast<size_t>(n));
}

struct parsed {
  int rc;
  std::string out, error;
};

// Feeds doc in pieces of piece bytes (0: whole), the last one marked.
parsed parse(const std::string &doc, size_t piece = 0) {
  seen s;
  bk_xml x;
  if (bk_xml_init(&x, &s, 0) != 0) return {TARNU_OOM, "", ""};
  XML_SetElementHandler(x.xml, on_start, on_end);
  XML_SetCharacterDataHandler(x.xml, on_text);
  int rc = 0;
  if (piece == 0) {
    rc = bk_xml_feed(&x, doc.data(), doc.size(), true);
  } else {
    for (size_t at = 0; rc == 0 && at < doc.size(); at += piece) {
      const size_t n = doc.size() - at < piece ? doc.size() - at : piece;
      rc = bk_xml_feed(&x, doc.data() + at, n, at + n == doc.size());
    }
  }
  parsed p = {rc, s.out, rc ? bk_xml_error(&x) : ""};
  bk_xml_free(&x);
  return p;
}

TEST(Xml, RefusesEveryDtdAndEveryReferenceToOutside) {
  struct {
    const char *what, *doc, *error;
  } const cases[] = {
      {"a DTD", "<!DOCTYPE r><r/>", "a DTD is refused"},
      {"an internal entity", "<!DOCTYPE r [<!ENTITY e \"x\">]><r><t>&e;</t></r>", "a DTD is refused"},
      {"an external entity", "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r>&e;</r>",
       "a DTD is refused"},
      {"an undeclared entity", "<r><t>&e;</t></r>", "malformed XML: undefined entity at line 1, column 6"},
      {"a document cut short", "<r><t>x</t>", "malformed XML: no element found at line 1, column 11"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const parsed p = parse(c.doc);
    EXPECT_EQ(p.rc, TARNU_TRANSPORT);
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(parse(c.doc, 1).rc, TARNU_TRANSPORT) << "in pieces of a byte";
  }
  const parsed ok = parse("<r><t>a&amp;b&#x41;</t></r>");
  EXPECT_EQ(ok.rc, 0);
  EXPECT_EQ(ok.out, "<r><t>a&bA");
}

// A token longer than the part held back at once (64 KiB) and elements
// after it, fed in pieces of several sizes, the last piece alone marking the
// end: every piece reaches the handlers, in order, once.
TEST(Xml, ADocumentInPiecesReadsAsTheWhole) {
  const std::string big(200 * 1024, 'a');
  const std::string doc = "<r><t>head</t><t>" + big + "</t><x a=\"" + std::string(100 * 1024, 'v') +
                          "\"/><t>tail</t></r>";
  const std::string want = "<r><t>head<t>" + big + "<x><t>tail";
  const parsed whole = parse(doc);
  ASSERT_EQ(whole.rc, 0) << whole.error;
  EXPECT_EQ(whole.out, want);
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{65536}, size_t{65537}}) {
    const parsed p = parse(doc, piece);
    EXPECT_EQ(p.rc, 0) << piece << ": " << p.error;
    EXPECT_EQ(p.out.size(), want.size()) << piece;
    EXPECT_TRUE(p.out == want) << piece;
  }
}

TEST(Xml, ABoundedTextKeepsUpToItsLimitAndMarksWhatGoesPast) {
  struct {
    const char *what;
    std::vector<std::string> adds;
    bool over;
    std::string kept;
  } const cases[] = {
      {"at the limit in one add", {"abcde"}, false, "abcde"},
      {"one past in the first add", {"abcdef"}, true, ""},
      {"at the limit in a later add", {"abc", "de"}, false, "abcde"},
      {"one past in a later add", {"abc", "def"}, true, "abc"},
      {"nothing kept after going past", {"abcdef", "a"}, true, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    bk_text t;
    t.limit = 5;
    for (const std::string &a : c.adds) ASSERT_TRUE(bk_text_add(&t, a.data(), a.size()));
    EXPECT_EQ(t.over, c.over);
    EXPECT_EQ(std::string(t.p ? t.p : "", t.n), c.kept);
    bk_text_free(&t);
  }
  bk_text t;
  t.limit = 100;
  ASSERT_TRUE(bk_text_add(&t, " \t a b\r\n", 8));
  const char *s;
  size_t n;
  bk_text_trim(&t, &s, &n);
  EXPECT_EQ(std::string(s, n), "a b");
  bk_text_free(&t);
}

}  // namespace
