// SPDX-License-Identifier: MIT
// The media servers of the upnp tests and the network they run in. Both
// servers announce themselves by multicast, so every test process first
// moves into a network namespace of its own that holds only loopback (a
// constructor below, before any test runs): the servers it starts and the
// client under test live there, and no packet leaves it. Where no namespace
// can be made, isolated() is false and the tests that need a server fail
// in CI and skip elsewhere.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "backend_testing.h"
#include "server.h"
#include "tarnu.h"

namespace upnp_testing {

inline bool &isolated_flag() {
  static bool flag = false;
  return flag;
}

// True when this process is in a network namespace whose only interface is
// loopback, and loopback is up.
inline bool isolated() { return isolated_flag(); }

inline bool only_loopback() {
  struct if_nameindex *all = if_nameindex();
  if (!all) return false;
  bool only = true;
  for (struct if_nameindex *i = all; i->if_index; ++i)
    if (strcmp(i->if_name, "lo") != 0) only = false;
  if_freenameindex(all);
  return only;
}

__attribute__((constructor)) inline void enter_own_network() {
  if (unshare(CLONE_NEWNET) != 0 || !only_loopback()) return;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  struct ifreq r = {};
  snprintf(r.ifr_name, sizeof r.ifr_name, "lo");
  bool up = ioctl(fd, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ioctl(fd, SIOCSIFFLAGS, &r) == 0;
  close(fd);
  isolated_flag() = up;
}

inline bool write_file(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && ok;
}

// One audio file made by sox with the tags of a real library (vorbis
// comments: TITLE, DATE, ARTIST, ALBUM).
struct track {
  std::string file;  // under the media folder
  std::string title; // "" for none
  std::string date;  // "" for none
};

inline bool make_track(const std::string &media, const track &t, const std::string &sox) {
  const std::string tags = media + "/.tags";
  std::string text;
  if (!t.title.empty()) text += "TITLE=" + t.title + "\n";
  if (!t.date.empty()) text += "DATE=" + t.date + "\n";
  text += "ARTIST=Test Artist\nALBUM=Test Album\n";
  if (!write_file(tags, text)) return false;
  const std::string out = media + "/" + t.file;
  int status = 0;
  bk_testing::run_capture({sox, "-n", "-r", "8000", "-c", "1", "--comment-file", tags, out, "synth", "0.2", "sine",
                           "440"},
                          &status);
  unlink(tags.c_str());
  return status == 0;
}

// One second of a 64x48 test picture made by ffmpeg, with a title and a
// date tag in its container (mp4 or Matroska, by the file's name). Its
// modification time is set to k_clip_mtime, as a server may date a video
// by its file rather than its tags.
struct clip {
  std::string file;  // under the media folder
  std::string title;
  std::string date;  // a year
};

constexpr time_t k_clip_mtime = 1339761600; // 2012-06-15 12:00 UTC, mid-year in every zone

inline bool make_clip(const std::string &media, const clip &c, const std::string &ffmpeg) {
  int status = 0;
  bk_testing::run_capture({ffmpeg, "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                           "testsrc=duration=1:size=64x48:rate=5", "-c:v", "mpeg4", "-metadata", "title=" + c.title,
                           "-metadata", "date=" + c.date, media + "/" + c.file},
                          &status);
  const struct timeval times[2] = {{k_clip_mtime, 0}, {k_clip_mtime, 0}};
  return status == 0 && utimes((media + "/" + c.file).c_str(), times) == 0;
}

inline std::string device_config(const std::string &url, const std::string &extra = "") {
  return "{\"url\":" + bk_testing::json_quote(url) + extra + "}";
}

// Lists path until it holds want entries (the server scans its folder in
// the background) within ms; the entries' count at the end.
inline int wait_for_entries(const std::string &config, const char *path, int want, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  int n = -1;
  for (int round = 0; round < 400; ++round) {
    if (tarnu_open("upnp", config.c_str()) == 0) {
      if (tarnu_list(path) == 0) n = tarnu_count();
      tarnu_close();
    }
    if (n >= want || std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return n;
}

// True when host:port takes a connection within ms. (The servers
// listen on every address of the namespace, which holds loopback alone.)
inline bool answers(const char *host, int port, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (int round = 0; round < 2000 && std::chrono::steady_clock::now() < end; ++round) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &a.sin_addr);
    const bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A media server serving one folder, started by the test in a folder of
// its own (configuration, database, log), stopped at the end of the scope.
class media_server {
 public:
  virtual ~media_server() = default;
  virtual bool start(const std::string &media) = 0;
  // Makes what the server needs in the namespace before it starts.
  virtual bool prepare_network() { return true; }
  // What the namespace then holds: each interface by name, with whether it
  // has a peer. Nothing but loopback unless the server needs more.
  virtual std::map<std::string, bool> network() const { return {{"lo", false}}; }
  virtual std::string url() const = 0;
  // "http://HOST:PORT/", the start of every URL the server gives.
  virtual std::string origin() const = 0;
  virtual std::string log() const = 0;

 protected:
  bk_testing::temp_dir dir_;
  bk_testing::child_process proc_;
};

// minidlna on 127.0.0.1 at a free port.
class minidlna : public media_server {
 public:
  bool start(const std::string &media) override {
    const std::string exe = bk_testing::find_program("minidlnad");
    if (exe.empty()) return false;
    port_ = bk_testing::free_port();
    const std::string conf = dir_.path() + "/minidlna.conf";
    write_file(conf, "port=" + std::to_string(port_) + "\nmedia_dir=AV," + media + "\ndb_dir=" + dir_.path() +
                         "/db\nlog_dir=" + dir_.path() + "\nfriendly_name=tarnu test\ninotify=no\n"
                         "network_interface=lo\nnotify_interval=900\n");
    if (!proc_.start({exe, "-f", conf, "-P", dir_.path() + "/pid", "-S"}, dir_.path(), dir_.path() + "/out.log"))
      return false;
    return answers("127.0.0.1", port_, bk_testing::bound_ms(10000));
  }
  std::string origin() const override { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string url() const override { return origin() + "rootDesc.xml"; }
  std::string log() const override { return bk_testing::read_text(dir_.path() + "/minidlna.log"); }

 private:
  int port_ = 0;
};

// The interfaces of this namespace, by name, each with whether it has a
// peer (a veth end: its link index names another interface).
inline std::map<std::string, bool> interfaces() {
  std::map<std::string, bool> out;
  struct if_nameindex *all = if_nameindex();
  if (!all) return out;
  for (struct if_nameindex *i = all; i->if_index; ++i) {
    const std::string link = bk_testing::read_text(std::string("/sys/class/net/") + i->if_name + "/iflink");
    out[i->if_name] = !link.empty() && std::stoul(link) != i->if_index;
  }
  if_freenameindex(all);
  return out;
}

// The interface gerbera serves on. Its UPnP library refuses every loopback
// interface (lo by name, 127.0.0.1 or another 127/8 address on lo, and lo
// with MULTICAST set all fail its start), so the namespace gets one
// interface more, without a peer: a dummy interface, or where the kernel
// has no dummy driver, a tap device that no program holds (it has no
// carrier). Whatever is sent out of it is dropped; its address is local,
// so the client reaches the server through loopback inside the namespace.
constexpr char k_link[] = "tnu0";
constexpr char k_link_address[] = "127.0.0.2";

inline bool make_silent_link() {
  const std::string ip = bk_testing::find_program("ip");
  if (ip.empty() || !isolated()) return false;
  int status = 0;
  bk_testing::run_capture({ip, "link", "add", k_link, "type", "dummy"}, &status);
  if (status != 0) bk_testing::run_capture({ip, "tuntap", "add", "dev", k_link, "mode", "tap"}, &status);
  if (status != 0) return false;
  // No duplicate address detection: its IPv6 link address, which the
  // server binds too, is usable at once.
  write_file(std::string("/proc/sys/net/ipv6/conf/") + k_link + "/accept_dad", "0\n");
  bk_testing::run_capture({ip, "link", "set", k_link, "up"}, &status);
  if (status != 0) return false;
  bk_testing::run_capture({ip, "addr", "add", std::string(k_link_address) + "/32", "dev", k_link}, &status);
  return status == 0;
}

// gerbera on 127.0.0.2 (see k_link); its port is fixed, as the namespace
// is the test's alone (its library takes none below 49152).
class gerbera : public media_server {
 public:
  bool start(const std::string &media) override {
    const std::string exe = bk_testing::find_program("gerbera");
    if (exe.empty()) return false;
    if (!proc_.start({exe, "-m", dir_.path(), "-f", "cfg", "-p", std::to_string(k_port), "-e", k_link, "-a", media,
                      "-l", dir_.path() + "/gerbera.log"},
                     dir_.path(), dir_.path() + "/out.log"))
      return false;
    return answers(k_link_address, k_port, bk_testing::bound_ms(15000));
  }
  bool prepare_network() override { return make_silent_link(); }
  std::map<std::string, bool> network() const override { return {{"lo", false}, {k_link, false}}; }
  std::string origin() const override {
    return std::string("http://") + k_link_address + ":" + std::to_string(k_port) + "/";
  }
  std::string url() const override { return origin() + "description.xml"; }
  std::string log() const override {
    return bk_testing::read_text(dir_.path() + "/gerbera.log") + bk_testing::read_text(dir_.path() + "/out.log");
  }

 private:
  static constexpr int k_port = 50123;
};

} // namespace upnp_testing
