// SPDX-License-Identifier: MIT
#include "demo_tree.h"

// Holds a whole file tree as one JSON text in a raw string, so quotes need no escaping and the
// literal ends only at the closing parenthesis followed by json and a quote. The header must stay
// included: a namespace-scope const array has internal linkage unless an earlier extern
// declaration gives it external linkage. Entries nest through "children", which an empty folder
// carries as an empty array, while files carry "size" instead. Times, titles, years and ids are
// present on some entries and absent on others, and some names are not ASCII. One size,
// 2147483648, is 2^31, one more than a signed 32-bit integer holds.
const char k_demo_tree[] = R"json({
  "name": "",
  "children": [
    {"name": "Films", "mtime_ms": 1700000000000, "children": [
      {"name": "Alien (1979).mkv", "size": 1468006400, "mtime_ms": 1700000100000,
       "title": "Alien", "year": 1979, "id": "film-0001"},
      {"name": "Blade Runner (1982).mkv", "size": 2147483648, "mtime_ms": 1700000200000,
       "title": "Blade Runner", "year": 1982, "id": "film-0002"},
      {"name": "Metropolis (1927).mp4", "size": 734003200, "mtime_ms": 1700000300000,
       "title": "Metropolis", "year": 1927, "id": "film-0003"},
      {"name": "Extras", "children": [
        {"name": "trailer.mp4", "size": 52428800, "mtime_ms": 1700000400000}
      ]}
    ]},
    {"name": "Music", "mtime_ms": 1690000000000, "children": [
      {"name": "Kind of Blue", "title": "Kind of Blue", "year": 1959, "id": "album-0001", "children": [
        {"name": "01 So What.flac", "size": 64512000, "mtime_ms": 1690000100000,
         "title": "So What", "year": 1959, "id": "track-0001"},
        {"name": "02 Freddie Freeloader.flac", "size": 72253440, "mtime_ms": 1690000200000,
         "title": "Freddie Freeloader", "year": 1959, "id": "track-0002"},
        {"name": "cover.jpg", "size": 183500, "mtime_ms": 1690000300000}
      ]},
      {"name": "Ægir – Ljóð", "title": "Ljóð", "year": 2021, "id": "album-0002", "children": [
        {"name": "01 Ísland.ogg", "size": 8127000, "mtime_ms": 1690000400000,
         "title": "Ísland", "year": 2021, "id": "track-0003"}
      ]}
    ]},
    {"name": "Series", "children": [
      {"name": "Season 1", "children": [
        {"name": "S01E01.mkv", "size": 367001600, "mtime_ms": 1710000000000,
         "title": "Pilot", "year": 2019, "id": "episode-0001"},
        {"name": "S01E02.mkv", "size": 351272960, "mtime_ms": 1710000100000,
         "title": "The Second Day", "year": 2019, "id": "episode-0002"}
      ]}
    ]},
    {"name": "Photos", "children": []},
    {"name": "README.txt", "size": 812, "mtime_ms": 1680000000000}
  ],
  "generate": [{"path": "/Generated", "count": 10000, "folders": 10, "size": 4096}]
})json";
