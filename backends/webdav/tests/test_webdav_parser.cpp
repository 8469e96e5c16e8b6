// SPDX-License-Identifier: MIT
// The multistatus parser and the placing of hrefs on their own, by tables:
// which hrefs name the folder, a child or nothing; the date forms; the
// properties of 2xx propstats only; the same answer however it is split.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "backend_testing.h"
#include "multistatus.h"
#include "tarnu.h"

namespace {

// The folder the hrefs are placed against, /dav/a b on port 8080 of 127.0.0.1. Its segments are
// held decoded, so the second one is "a b" and has length 3, the length of the decoded text; an
// href may spell it "a%20b" or "a b" and still match. The count 2 at the end of k_base must agree
// with both arrays.
const char *const k_segs[] = {"dav", "a b"};
const size_t k_lens[] = {3, 3};
const ms_base k_base = {"http", "127.0.0.1", 8080, k_segs, k_lens, 2};

// Segments are split first and decoded after: "x%2Fy" stays one segment and gives the child name
// "x/y", while "x/y" is two segments and lies too deep. Dot segments are refused rather than
// resolved, even when they would lead back into the folder, and so are their encoded forms such as
// "%2e%2E".
TEST(WebdavHrefs, EachHrefIsPlacedByItsDecodedSegmentsAndOrigin) {
  struct {
    const char *href;
    ms_place place;
    // The name expected for MS_CHILD, decoded; null for the other places, where no name is
    // compared.
    const char *name;
  } const cases[] = {
      {"/dav/a%20b/x.txt", MS_CHILD, "x.txt"},
      {"/dav/a b/x.txt", MS_CHILD, "x.txt"},
      {"/dav/a%20b/%5bx%5D%3A1", MS_CHILD, "[x]:1"},
      {"/dav/a%20b/x%2Fy", MS_CHILD, "x/y"},
      {"/dav/a%20b/caf%C3%A9/", MS_CHILD, "caf\xc3\xa9"},
      {"//dav//a%20b//x.txt", MS_CHILD, "x.txt"},
      {"http://127.0.0.1:8080/dav/a%20b/x.txt", MS_CHILD, "x.txt"},
      {"HTTP://127.0.0.1:8080/dav/a%20b/x.txt", MS_CHILD, "x.txt"},
      {"http://user@127.0.0.1:8080/dav/a%20b/x.txt", MS_CHILD, "x.txt"},
      {"/dav/a%20b", MS_SELF, nullptr},
      {"/dav/a%20b/", MS_SELF, nullptr},
      {"http://127.0.0.1:8080/dav/a b", MS_SELF, nullptr},
      {"/dav/a%20b/x/y", MS_ELSEWHERE, nullptr},         // deeper down
      {"/dav/", MS_ELSEWHERE, nullptr},                  // above the folder
      {"/dav/A%20b/x", MS_ELSEWHERE, nullptr},           // paths keep their case
      {"/dav/a%20b/..", MS_ELSEWHERE, nullptr},
      {"/dav/a%20b/%2e%2E", MS_ELSEWHERE, nullptr},
      {"/dav/a%20b/../a%20b/x", MS_ELSEWHERE, nullptr},
      {"/dav/a%20b/./x", MS_ELSEWHERE, nullptr},
      {"/dav/a%20b/x%00y", MS_ELSEWHERE, nullptr},
      {"http://127.0.0.1/dav/a%20b/x", MS_ELSEWHERE, nullptr},      // port 80
      {"http://127.0.0.1:80800/dav/a%20b/x", MS_ELSEWHERE, nullptr},
      {"http://127.0.0.1:8080x/dav/a%20b/x", MS_ELSEWHERE, nullptr},
      {"https://127.0.0.1:8080/dav/a%20b/x", MS_ELSEWHERE, nullptr},
      {"http://localhost:8080/dav/a%20b/x", MS_ELSEWHERE, nullptr},
      {"http://127.0.0.1:8080", MS_ELSEWHERE, nullptr},
      {"ftp://127.0.0.1:8080/dav/a%20b/x", MS_ELSEWHERE, nullptr},
      {"http:/127.0.0.1:8080/dav/a%20b/x", MS_ELSEWHERE, nullptr},
      {"x.txt", MS_ELSEWHERE, nullptr},
  };
  for (const auto &c : cases) {
    const std::string href = c.href;
    // Decoding never lengthens a text, since three characters such as "%20" become one, so the
    // length of the href plus one byte is room enough for its decoded form.
    std::vector<char> scratch(href.size() + 1);
    const char *name = nullptr;
    size_t len = 0;
    EXPECT_EQ(ms_place_href(&k_base, href.data(), href.size(), scratch.data(), &name, &len), c.place) << c.href;
    if (c.place == MS_CHILD && name) {
      // The name is built from pointer and length, so the test does not rely on a terminating
      // zero.
      EXPECT_EQ(std::string(name, len), c.name) << c.href;
    }
  }
  // The default port of https is 443, and hosts compare without case.
  const ms_base tls = {"https", "Dav.Example", 443, k_segs, k_lens, 2};
  std::string href = "https://dav.example/dav/a%20b/f";
  std::vector<char> scratch(href.size() + 1);
  const char *name;
  size_t len;
  EXPECT_EQ(ms_place_href(&tls, href.data(), href.size(), scratch.data(), &name, &len), MS_CHILD);
  href = "https://DAV.EXAMPLE:443/dav/a%20b/";
  EXPECT_EQ(ms_place_href(&tls, href.data(), href.size(), scratch.data(), &name, &len), MS_SELF);
}

// What one parse reported. Entry i of hrefs belongs to entry i of responses. The tests read the
// text from hrefs and not through the href pointer of the stored ms_response, so they do not
// depend on how long the parser keeps that text.
struct collected {
  std::vector<ms_response> responses;
  std::vector<std::string> hrefs;
};

// The callback parse gives to ms_create, with the collected object as ud. It appends one element
// to each vector per response, which keeps their indexes in step, and copies the href while the
// call is still running.
int keep(void *ud, const ms_response *r) {
  collected *c = static_cast<collected *>(ud);
  c->responses.push_back(*r);
  c->hrefs.emplace_back(r->href, r->href_len);
  return 0;
}

// Parses doc fed in pieces of chunk bytes (0: at once).
int parse(const std::string &doc, size_t chunk, collected *out, std::string *error = nullptr) {
  ms_parser *p;
  if (ms_create(&p, keep, out) != 0) return TARNU_OOM;
  int rc = 0;
  // With chunk 4 a document of 10 bytes goes in as 4, 4 and 2; with chunk 0 the first piece is the
  // whole document and ends the loop. An empty document makes no call here at all. The first
  // failing piece stops the feeding.
  for (size_t at = 0; rc == 0 && at < doc.size();) {
    const size_t n = chunk ? std::min(chunk, doc.size() - at) : doc.size();
    rc = ms_feed(p, doc.data() + at, n, false);
    at += n;
  }
  // The closing call carries no bytes, only the mark that the document is over. Without it a
  // document that breaks off, or an empty one, would pass as good. It is left out after a failure,
  // so rc keeps the first error.
  if (rc == 0) rc = ms_feed(p, nullptr, 0, true);
  // The message is copied into the caller's string before the parser it comes from is freed.
  if (error) *error = ms_error(p);
  ms_free(p);
  return rc;
}

// A document with one response and one propstat. The props go in as raw XML and may use the prefix
// d; the spaces around the href are there to be trimmed.
std::string one(const std::string &props, const std::string &status = "HTTP/1.1 200 OK") {
  return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href> /dav/a%20b/f </d:href>"
         "<d:propstat><d:prop>" + props + "</d:prop><d:status>" + status + "</d:status></d:propstat>"
         "</d:response></d:multistatus>";
}

// The three HTTP date forms of one moment all give 784111777000 ms. Second 60 of 29 Feb 2020 rolls
// over to 1 March 00:00:00, 1583020800000. The epoch itself is a valid time of 0, one second
// earlier counts as no time, so has_mtime and not the value tells whether a date was read. A
// length with a sign, an exponent or more than 64 bits can hold gives no size, and a collection
// element outside the DAV: namespace makes no folder.
TEST(WebdavParser, DatesLengthsAndTypesComeFromSuccessfulPropstatsOnly) {
  struct {
    std::string props, status;
    bool collection, has_size;
    long long size;
    bool has_mtime;
    long long mtime;
  } const cases[] = {
      {"<d:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</d:getlastmodified>", "HTTP/1.1 200 OK", false, false, 0,
       true, 784111777000LL},
      {"<d:getlastmodified>Sunday, 06-Nov-94 08:49:37 GMT</d:getlastmodified>", "HTTP/1.1 200 OK", false, false, 0,
       true, 784111777000LL},
      {"<d:getlastmodified>Sun Nov  6 08:49:37 1994</d:getlastmodified>", "HTTP/1.1 200 OK", false, false, 0, true,
       784111777000LL},
      {"<d:getlastmodified>\n  Thu, 01 Jan 1970 00:00:00 GMT\n</d:getlastmodified>", "HTTP/1.1 200 OK", false, false,
       0, true, 0},
      {"<d:getlastmodified>Sat, 29 Feb 2020 23:59:60 GMT</d:getlastmodified>", "HTTP/1.1 200 OK", false, false, 0,
       true, 1583020800000LL},
      {"<d:getlastmodified>Wed, 31 Dec 1969 23:59:59 GMT</d:getlastmodified>", "HTTP/1.1 200 OK", false, false, 0,
       false, 0},
      {"<d:getlastmodified>yesterday-ish</d:getlastmodified>", "HTTP/1.1 200 OK", false, false, 0, false, 0},
      {"<d:getcontentlength> 12345 </d:getcontentlength>", "HTTP/1.1 200 OK", false, true, 12345, false, 0},
      {"<d:getcontentlength>-1</d:getcontentlength>", "HTTP/1.1 200 OK", false, false, 0, false, 0},
      {"<d:getcontentlength>1e3</d:getcontentlength>", "HTTP/1.1 200 OK", false, false, 0, false, 0},
      {"<d:getcontentlength>12345678901234567890</d:getcontentlength>", "HTTP/1.1 200 OK", false, false, 0, false, 0},
      {"<d:resourcetype><d:collection/></d:resourcetype>", "HTTP/1.1 200 OK", true, false, 0, false, 0},
      {"<d:resourcetype><x:collection xmlns:x=\"urn:x\"/></d:resourcetype>", "HTTP/1.1 200 OK", false, false, 0,
       false, 0},
      {"<d:resourcetype><d:collection/></d:resourcetype><d:getcontentlength>9</d:getcontentlength>",
       "HTTP/1.1 404 Not Found", false, false, 0, false, 0},
      {"<d:getcontentlength>9</d:getcontentlength>", "HTTP/1.1 403 Forbidden", false, false, 0, false, 0},
      {"<d:getcontentlength>9</d:getcontentlength>", "HTTP/1.1 206 Partial", false, true, 9, false, 0},
      {"<d:getcontentlength>9</d:getcontentlength>", "garbage", false, false, 0, false, 0},
  };
  for (const auto &c : cases) {
    collected got;
    ASSERT_EQ(parse(one(c.props, c.status), 0, &got), 0) << c.props;
    // The response is reported even when its propstat has a 404 or an unreadable status; only the
    // properties are missing then.
    ASSERT_EQ(got.responses.size(), 1u) << c.props;
    const ms_response &r = got.responses[0];
    // The %20 is still encoded here: decoding is the work of ms_place_href, not of the parser.
    EXPECT_EQ(got.hrefs[0], "/dav/a%20b/f"); // trimmed
    EXPECT_EQ(r.is_collection, c.collection) << c.props;
    EXPECT_EQ(r.has_size, c.has_size) << c.props << " " << c.status;
    // Where no size is expected the 0 in the table is only a filler, so the value is not compared;
    // the same goes for mtime below.
    if (c.has_size) {
      EXPECT_EQ(r.size, c.size) << c.props;
    }
    EXPECT_EQ(r.has_mtime, c.has_mtime) << c.props;
    if (c.has_mtime) {
      EXPECT_EQ(r.mtime_ms, c.mtime) << c.props;
    }
  }
}

// DAV: is the default namespace here, where the other documents use a prefix, so both spellings
// are covered.
TEST(WebdavParser, TheSameAnswerHoweverItIsSplit) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<multistatus xmlns=\"DAV:\">";
  for (int i = 0; i < 50; ++i)
    doc += "<response><href>/dav/a%20b/f" + std::to_string(i) + "&amp;x</href><propstat><prop><resourcetype/>"
           "<getcontentlength>" + std::to_string(i) + "</getcontentlength></prop><status>HTTP/1.1 200 OK</status>"
           "</propstat></response>\n";
  doc += "</multistatus>";
  collected whole;
  ASSERT_EQ(parse(doc, 0, &whole), 0);
  ASSERT_EQ(whole.responses.size(), 50u);
  // The entity &amp; arrives as a plain "&", though the %20 beside it stays as it was.
  EXPECT_EQ(whole.hrefs[7], "/dav/a%20b/f7&x");
  // Single bytes cut through every tag and every "&amp;", while a piece of 4096 bytes holds many
  // whole responses of about 175 bytes each.
  for (size_t chunk : {1, 2, 3, 7, 64, 4096}) {
    collected pieces;
    ASSERT_EQ(parse(doc, chunk, &pieces), 0) << chunk;
    EXPECT_EQ(pieces.hrefs, whole.hrefs) << chunk;
    // Response i was written with length i, so this also shows that sizes stay with their own
    // response and in document order.
    for (size_t i = 0; i < pieces.responses.size(); ++i) EXPECT_EQ(pieces.responses[i].size, static_cast<int64_t>(i));
  }
}

// One token of 32 MB (a comment, an attribute value, a processing
// instruction) arriving in the 16 KiB pieces curl hands over: parsed in
// time linear in its length (quadratic, each took over 20 s), and the
// response after it still read. An unfinished one is still malformed.
TEST(WebdavParser, AHugeTokenInSmallPiecesCostsLinearTime) {
  // 32 MB in pieces of 16384 bytes is 2048 pieces. Scanning the token from its start again at each
  // piece would read about 34 GB in all, which is what the time bound catches.
  const std::string big(32u << 20, 'x');
  const std::string head = "<?xml version=\"1.0\"?>", open = "<d:multistatus xmlns:d=\"DAV:\">";
  const std::string rest = "<d:response><d:href>/dav/f</d:href></d:response></d:multistatus>";
  // The last document has the bulk as plain character data of a displayname, after the href in the
  // same response; that response must still be reported.
  const std::string docs[] = {
      head + "<!--" + big + "-->" + open + rest,
      head + open + "<d:x a=\"" + big + "\"/>" + rest,
      head + open + "<?pi " + big + "?>" + rest,
      head + open + "<d:response><d:href>/dav/f</d:href><d:displayname>" + big + "</d:displayname></d:response>" +
          "</d:multistatus>",
  };
  for (const auto &doc : docs) {
    collected got;
    // The clock starts once the documents are built, so only creating the parser, feeding it and
    // freeing it are timed.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(parse(doc, 16384, &got), 0) << doc.substr(0, 60);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), bk_testing::bound_ms(8000)) << "ms for " << doc.substr(0, 60);
    ASSERT_EQ(got.hrefs.size(), 1u) << doc.substr(0, 60);
    EXPECT_EQ(got.hrefs[0], "/dav/f");
  }
  collected got;
  std::string error;
  EXPECT_EQ(parse(head + open + "<!--" + big, 16384, &got, &error), TARNU_TRANSPORT);
  EXPECT_EQ(error.rfind("malformed XML", 0), 0u) << error;
}

// The parser's own bounds at their value and one past: the nesting depth
// (64 elements open at once, the multistatus element counted), an href of
// 16 KiB (a longer one leaves its response out, and the next response is
// read as before), and a kept text of 256 bytes.
TEST(WebdavParser, ItsBoundsHoldAtTheirValueAndOnePast) {
  const std::string head = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">", tail = "</d:multistatus>";
  auto nested = [&](int depth) { // depth elements open at once, the multistatus element counted
    std::string open, close;
    // The count starts at 1 because head has already opened the multistatus element: nested(64)
    // adds 63 elements, and nested(65) adds the 64th, which is one too many.
    for (int i = 1; i < depth; ++i) open += "<d:x>", close = "</d:x>" + close;
    return head + open + close + tail;
  };
  std::string error;
  collected got;
  EXPECT_EQ(parse(nested(64), 0, &got, &error), 0) << error;
  EXPECT_EQ(parse(nested(65), 0, &got, &error), TARNU_TRANSPORT);
  EXPECT_EQ(error, "elements nested too deeply");

  auto response = [](const std::string &href, const std::string &props = "") {
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:resourcetype/>" + props +
           "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
  };
  // With the leading slash these are 16384 and 16385 bytes long.
  const std::string at_limit = "/" + std::string(16383, 'h'), past = "/" + std::string(16384, 'p');
  // Pieces of 1000 bytes spread each long href over at least 17 calls, so the limit must hold for
  // the assembled text and not for a single piece.
  for (size_t chunk : {size_t{0}, size_t{1000}}) {
    collected hrefs;
    // An href that is too long comes both first and between two good ones, so the parser has to
    // recover from it each time.
    ASSERT_EQ(parse(head + response(past) + response(at_limit) + response(past) + response("/next") + tail, chunk, &hrefs),
              0);
    EXPECT_EQ(hrefs.hrefs, (std::vector<std::string>{at_limit, "/next"})) << "pieces of " << chunk;
  }

  // The limit counts the text before trimming: 250 spaces and 6 digits make 256 bytes and are
  // read, one more space makes 257 and the size is dropped, though the number itself is short.
  // Response /c shows that the dropped text does not spill into the next one.
  const std::string pad(250, ' ');
  collected lengths;
  ASSERT_EQ(parse(head + response("/a", "<d:getcontentlength>" + pad + "123456</d:getcontentlength>") +
                      response("/b", "<d:getcontentlength>" + pad + " 123456</d:getcontentlength>") +
                      response("/c", "<d:getcontentlength>7</d:getcontentlength>") + tail,
                  0, &lengths),
            0);
  ASSERT_EQ(lengths.responses.size(), 3u);
  EXPECT_TRUE(lengths.responses[0].has_size);
  EXPECT_EQ(lengths.responses[0].size, 123456);
  EXPECT_FALSE(lengths.responses[1].has_size) << "a text of 257 bytes";
  EXPECT_TRUE(lengths.responses[2].has_size);
  EXPECT_EQ(lengths.responses[2].size, 7);
}

// A DTD is refused even when it declares no entity. What makes a multistatus is the namespace and
// not the prefix: d bound to another URI fails just like an element with no namespace.
TEST(WebdavParser, RefusedDocumentsSayWhy) {
  struct {
    std::string doc;
    const char *reason;
  } const cases[] = {
      {"<?xml version=\"1.0\"?><!DOCTYPE m><d:multistatus xmlns:d=\"DAV:\"/>", "a DTD is refused"},
      {"<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"b\">]><d:multistatus xmlns:d=\"DAV:\"/>", "a DTD is refused"},
      {"<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"urn:not-dav\"/>", "not a multistatus document"},
      {"<?xml version=\"1.0\"?><multistatus/>", "not a multistatus document"},
      {"<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response>", "malformed XML"},
      {"<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">&undefined;</d:multistatus>", "malformed XML"},
      {"", "malformed XML"},
  };
  for (const auto &c : cases) {
    collected got;
    std::string error;
    EXPECT_EQ(parse(c.doc, 0, &got, &error), TARNU_TRANSPORT) << c.doc;
    // Only the start of the message is compared, so the parser may add detail after the reason.
    EXPECT_EQ(error.rfind(c.reason, 0), 0u) << c.doc << ": " << error;
    // This includes the document that breaks off inside a response: an unfinished response is not
    // reported.
    EXPECT_TRUE(got.responses.empty()) << c.doc;
  }
}

} // namespace
