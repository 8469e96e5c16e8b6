// SPDX-License-Identifier: MIT
// The fake backend's tree when no --tree is given: a small media library.
#ifndef TARNU_TOOL_DEMO_TREE_H
#define TARNU_TOOL_DEMO_TREE_H

// Fake-tree JSON: folders of films, music and series with sizes, times,
// titles, years and ids, an empty folder, a file at the top, and the folder
// /Generated of 10000 generated entries (10 folders, then files).
extern const char k_demo_tree[];

#endif
