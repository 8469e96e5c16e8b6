// SPDX-License-Identifier: MIT
// The upnp backend listing a container of 10,000 items in one page (one
// Browse), against the least work the same answer needs: one raw Browse
// POST with libcurl, its envelope parsed by expat and the Result text fed
// to a second expat parser that only counts the items. Both ask a small
// server of this file's own, a thread on 127.0.0.1 that answers every
// request with the same prepared bytes (no multicast, nothing announced);
// each request makes its own connection.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <expat.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "common.h"
#include "tarnu_backend_upnp.h"

namespace {

// A server answering GET with the description and POST with the Browse
// answer of all 10,000 items, each on a connection of its own.
struct media_server {
  // Both defaults carry meaning: the destructor closes fd only once it is no longer -1, and
  // server() takes a port still at 0 as a failed start.
  int fd = -1, port = 0;
  std::string desc, answer;
  std::atomic<bool> stop{false};
  std::thread thread;

  // Binds with the port left at zero, so the kernel picks a free one, and getsockname reads it
  // back. That has to come before the items are built, because every res URL carries the port.
  bool start() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return false;
    port = ntohs(a.sin_port);
    desc = "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><serviceList><service>"
           "<serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType><controlURL>/ctl</controlURL>"
           "</service></serviceList></device></root>";
    // The DIDL-Lite markup is escaped because it travels as the text of Result: the envelope's
    // parser turns &lt; back into < and hands on markup for a second parser.
    std::string didl = "&lt;DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
                       "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                       "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"&gt;";
    char item[600];
    // Item 7, for example, gets the id 64$1$7, the title Track 00007 and the size 1007.
    for (unsigned i = 0; i < k_10k; ++i) {
      snprintf(item, sizeof item,
               "&lt;item id=\"64$1$%u\" parentID=\"0\" restricted=\"1\"&gt;&lt;dc:title&gt;Track %05u&lt;/dc:title&gt;"
               "&lt;upnp:class&gt;object.item.audioItem.musicTrack&lt;/upnp:class&gt;"
               "&lt;dc:date&gt;2001-01-01&lt;/dc:date&gt;&lt;upnp:artist&gt;Artist&lt;/upnp:artist&gt;"
               "&lt;res size=\"%u\" protocolInfo=\"http-get:*:audio/ogg:*\"&gt;http://127.0.0.1:%d/media/%u.ogg"
               "&lt;/res&gt;&lt;/item&gt;",
               i, i, 1000 + i, port, i);
      didl += item;
    }
    didl += "&lt;/DIDL-Lite&gt;";
    answer = "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
             "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:BrowseResponse "
             "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><Result>" +
             didl + "</Result><NumberReturned>10000</NumberReturned><TotalMatches>10000</TotalMatches>"
                    "<UpdateID>1</UpdateID></u:BrowseResponse></s:Body></s:Envelope>";
    // Started last: serve() reads desc and answer without a lock, which holds because neither
    // changes once the thread runs.
    thread = std::thread([this] { serve(); });
    return true;
  }

  // The join comes before the close, so serve() never polls a closed descriptor. After a failed
  // start there is no thread to join.
  ~media_server() {
    stop = true;
    if (thread.joinable()) thread.join();
    if (fd >= 0) close(fd);
  }

  void serve() {
    while (!stop) {
      pollfd p = {fd, POLLIN, 0};
      // The 100 ms limit lets an idle loop come round and see stop, so shutdown does not hang
      // waiting for a connection.
      if (poll(&p, 1, 100) <= 0) continue;
      const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      size_t need = std::string::npos;
      // Reads until the whole request is in, body included. With the blank line found at offset
      // 200 and a Content-Length of 500, need is 200 + 4 + 500 = 704; a request without that
      // header is complete after the blank line.
      for (int round = 0; round < 1000; ++round) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        const size_t end = req.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (need == std::string::npos) {
          // Header names are case-insensitive, hence strcasestr. The 15 steps over
          // "Content-Length:", and strtoul skips the space after it and stops at the line end.
          const char *cl = strcasestr(req.c_str(), "Content-Length:");
          need = end + 4 + (cl ? strtoul(cl + 15, nullptr, 10) : 0);
        }
        if (req.size() >= need) break;
      }
      const std::string &body = req.compare(0, 4, "POST") == 0 ? answer : desc;
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n";
      std::string out = head + body;
      // One write may take only part of an answer of this size, so the loop goes on from where the
      // last one stopped.
      for (size_t at = 0; at < out.size();) {
        const ssize_t n = write(c, out.data() + at, out.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      close(c);
    }
  }
};

// Starts the server on the first call and hands the same one to both benchmarks. A failed start is
// not tried again: the object stays with port 0, and each later call skips its benchmark too.
media_server *server(benchmark::State &state) {
  static media_server *s = nullptr;
  if (!s) {
    s = new media_server;
    if (!s->start()) fprintf(stderr, "bench upnp: the server could not listen\n");
    atexit([] { delete s; });
  }
  if (s->port == 0) {
    state.SkipWithError("the server could not listen");
    return nullptr;
  }
  return s;
}

// The library: the container listed whole in one page on an open backend.
void library(benchmark::State &state) {
  media_server *s = server(state);
  if (!s) return;
  tarnu_reset();
  if (tarnu_register(tarnu_backend_upnp()) != 0) {
    state.SkipWithError(tarnu_last_error());
    return;
  }
  const std::string config = "{\"url\":\"http://127.0.0.1:" + std::to_string(s->port) + "/desc.xml\"}";
  if (tarnu_set_page_size(static_cast<int>(k_10k)) != 0 || tarnu_open("upnp", config.c_str()) != 0) {
    state.SkipWithError(tarnu_last_error());
    return;
  }
  // A listing that succeeds with the wrong number of entries is turned into an error code, so one
  // test of the result covers both cases.
  auto once = [&]() {
    int rc = tarnu_list_all("/");
    if (rc == 0 && tarnu_count() != static_cast<int>(k_10k)) rc = TARNU_TRANSPORT;
    return rc;
  };
  if (once() != 0) {  // untimed first pass (common.h)
    state.SkipWithError(tarnu_last_error());
    return;
  }
  for (auto _ : state) {
    if (once() != 0) {
      state.SkipWithError(tarnu_last_error());
      return;
    }
  }
  state.counters[k_entries] = k_10k;
  tarnu_reset();
}

// The floor: one Browse POST, the envelope through expat and its Result
// through a second expat parser counting the items.
struct counter {
  // One counter is the user data of both parsers: soap reads the envelope, and its handlers feed
  // didl.
  XML_Parser soap, didl;
  bool in_result;
  unsigned items;
  // The expat handlers return nothing, so a parse error is kept here until raw_browse looks at it.
  bool failed;
};

// The parser joins namespace and local name with the space given at its creation, hence the space
// before item.
void XMLCALL didl_end(void *ud, const XML_Char *name) {
  if (strcmp(name, "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/ item") == 0) ++static_cast<counter *>(ud)->items;
}
void XMLCALL soap_start(void *ud, const XML_Char *name, const XML_Char **) {
  // Result has no prefix and the envelope declares no default namespace, so its name arrives bare.
  if (strcmp(name, "Result") == 0) static_cast<counter *>(ud)->in_result = true;
}
void XMLCALL soap_end(void *ud, const XML_Char *name) {
  counter *c = static_cast<counter *>(ud);
  if (strcmp(name, "Result") == 0) {
    c->in_result = false;
    // An empty final call ends the inner document; expat reports an error here if the DIDL-Lite
    // was cut off.
    if (XML_Parse(c->didl, "", 0, 1) != XML_STATUS_OK) c->failed = true;
  }
}
// Expat may deliver one text in many pieces, so each goes straight on as a non-final chunk and
// nothing is gathered.
void XMLCALL soap_text(void *ud, const XML_Char *s, int len) {
  counter *c = static_cast<counter *>(ud);
  if (c->in_result && XML_Parse(c->didl, s, len, 0) != XML_STATUS_OK) c->failed = true;
}
size_t feed(char *data, size_t size, size_t nmemb, void *ud) {
  counter *c = static_cast<counter *>(ud);
  if (XML_Parse(c->soap, data, static_cast<int>(size * nmemb), 0) != XML_STATUS_OK) c->failed = true;
  // Reports all bytes as taken even after a parse error, since a smaller number would make libcurl
  // abort the transfer.
  return size * nmemb;
}

// Returns the number of items, or 0 if the transfer or either parser failed. Data runs from
// libcurl through feed into soap, then through soap_text into didl, where didl_end counts.
__attribute__((noinline)) unsigned raw_browse(const std::string &url) {
  static const char k_body[] =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>0</ObjectID>"
      "<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>"
      "<RequestedCount>10000</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
  CURL *e = curl_easy_init();
  curl_slist *h = curl_slist_append(nullptr, "Content-Type: text/xml; charset=\"utf-8\"");
  h = curl_slist_append(h, "SOAPAction: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"");
  counter c = {XML_ParserCreateNS(nullptr, ' '), XML_ParserCreateNS(nullptr, ' '), false, 0, false};
  XML_SetUserData(c.soap, &c);
  XML_SetUserData(c.didl, &c);
  XML_SetElementHandler(c.soap, soap_start, soap_end);
  XML_SetCharacterDataHandler(c.soap, soap_text);
  XML_SetEndElementHandler(c.didl, didl_end);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
  // Setting the fields makes the request a POST. libcurl keeps only the pointer, so the body must
  // outlive the transfer.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, k_body);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, feed);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &c);
  const CURLcode rc = curl_easy_perform(e);
  // Ends the envelope once all data is in; a truncated or empty answer fails here.
  if (XML_Parse(c.soap, "", 0, 1) != XML_STATUS_OK) c.failed = true;
  XML_ParserFree(c.soap);
  XML_ParserFree(c.didl);
  curl_slist_free_all(h);
  curl_easy_cleanup(e);
  return rc == CURLE_OK && !c.failed ? c.items : 0;
}

void floor_raw(benchmark::State &state) {
  media_server *s = server(state);
  if (!s) return;
  const std::string url = "http://127.0.0.1:" + std::to_string(s->port) + "/ctl";
  // Handle, parsers and connection are made anew in each call, so their setup is part of the timed
  // work.
  if (raw_browse(url) != k_10k) {  // untimed first pass
    state.SkipWithError("the raw Browse did not count 10,000 items");
    return;
  }
  for (auto _ : state) {
    if (raw_browse(url) != k_10k) {
      state.SkipWithError("the raw Browse did not count 10,000 items");
      return;
    }
  }
  state.counters[k_entries] = k_10k;
}

}  // namespace

void register_upnp() {
  // Done at registration, before the server thread or any curl handle of this benchmark exists.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  with_defaults(benchmark::RegisterBenchmark(fig::upnp_10k, library))->Repetitions(3 * repetitions());
  with_defaults(benchmark::RegisterBenchmark(fig::upnp_floor_10k, floor_raw))->Repetitions(3 * repetitions());
}
