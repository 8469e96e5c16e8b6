// SPDX-License-Identifier: MIT
// The Browse answer's parser fed in two pieces split at every few bytes:
// whatever piece of the answer ends a network read, every kept text comes
// out whole. The Result's text reaches the DIDL-Lite parser in gathered
// runs, the last one at the Result's end; a text that runs across that
// last boundary must not lose its second part.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../didl.h"

namespace {

std::string xml_escape(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

struct seen {
  std::string id, title, res;
  uint64_t place;
};

int keep(void *ctx, const upnp::object *o) {
  static_cast<std::vector<seen> *>(ctx)->push_back(
      {std::string(o->id, o->id_len), std::string(o->title, o->title_len), std::string(o->res, o->res_len), o->place});
  return 0;
}

TEST(UpnpDidl, EveryKeptTextIsWholeWhereverTheAnswerIsSplit) {
  // Three long titles (so the gathered runs fill), then an item whose URL
  // is long, then one more: each text within its bound.
  const std::string url = "http://127.0.0.1:1/media/song?" + std::string(8000 - 30, 'u');
  std::string didl = "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
                     "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">";
  for (int i = 0; i < 3; ++i)
    didl += "<item id=\"t" + std::to_string(i) + "\"><dc:title>" + std::string(4000, static_cast<char>('a' + i)) +
            "</dc:title></item>";
  didl += "<item id=\"u\"><dc:title>U</dc:title><res size=\"3\">" + url + "</res></item>";
  didl += "<item id=\"z\"><dc:title>" + std::string(3000, 'z') + "</dc:title></item></DIDL-Lite>";
  const std::string doc =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><Result>" +
      xml_escape(didl) +
      "</Result><NumberReturned>5</NumberReturned><TotalMatches>5</TotalMatches><UpdateID>1</UpdateID>"
      "</u:BrowseResponse></s:Body></s:Envelope>";
  int wrong = 0;
  for (size_t split = 0; split <= doc.size() && wrong < 5; split += 13) {
    std::vector<seen> got;
    upnp::browse_parser *p = nullptr;
    ASSERT_EQ(upnp::browse_create(&p, keep, &got), 0);
    int rc = upnp::browse_feed(p, doc.data(), split, false);
    if (rc == 0) rc = upnp::browse_feed(p, doc.data() + split, doc.size() - split, true);
    const uint64_t objects = upnp::browse_result(p)->objects;
    upnp::browse_free(p);
    const bool whole = rc == 0 && got.size() == 5 && objects == 5 && got[3].res == url && got[3].place == 3 &&
                       got[0].title == std::string(4000, 'a') && got[2].title == std::string(4000, 'c') &&
                       got[4].title == std::string(3000, 'z');
    if (!whole) {
      ++wrong;
      ADD_FAILURE() << "split at " << split << ": rc " << rc << ", " << got.size() << " objects"
                    << (got.size() == 5 ? ", URL of " + std::to_string(got[3].res.size()) + " bytes" : "");
    }
  }
}

} // namespace
