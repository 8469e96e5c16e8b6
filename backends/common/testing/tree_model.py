#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints the model of a local folder as the shipped backends show it.

Written apart from the backends, from the documented rules: every folder
(shown path, "/" for the root) maps to its entries in byte order of their
shown names; only regular files and folders are entries (with
--follow-links, links are followed and a dangling one is left out; folders
reached through a link are listed but not walked); a name that is not valid
UTF-8, or holds "/" or "%XX", is shown with those bytes, every "/" and every
"%" as %XX. Folders that cannot be read are left out of the model.

    tree_model.py [--follow-links] ROOT
"""
import json
import os
import re
import stat
import sys

ESCAPE = re.compile(r"%[0-9A-Fa-f]{2}")


def shown(raw: bytes) -> str:
    text = raw.decode("utf-8", errors="surrogateescape")
    if (not any(0xDC80 <= ord(c) <= 0xDCFF for c in text)) and "/" not in text and not ESCAPE.search(text):
        return text
    out = []
    for c in text:
        if 0xDC80 <= ord(c) <= 0xDCFF:
            out.append("%%%02X" % (ord(c) - 0xDC00))
        elif c in "%/":
            out.append("%%%02X" % ord(c))
        else:
            out.append(c)
    return "".join(out)


def walk(root: bytes, follow: bool):
    model = {}
    pending = [(b"", "/")]
    while pending:
        rel, shown_path = pending.pop()
        try:
            names = os.listdir(root + rel) if rel else os.listdir(root)
        except OSError:
            continue
        entries = []
        for name in names:
            full = root + rel + b"/" + name
            try:
                st = os.stat(full) if follow else os.lstat(full)
            except OSError:
                continue
            if not (stat.S_ISREG(st.st_mode) or stat.S_ISDIR(st.st_mode)):
                continue
            is_folder = stat.S_ISDIR(st.st_mode)
            entry = {"name": shown(name), "folder": is_folder}
            if not is_folder:
                entry["size"] = st.st_size
            entries.append(entry)
            if is_folder and not os.path.islink(full):
                child = ("" if shown_path == "/" else shown_path) + "/" + entry["name"]
                pending.append((rel + b"/" + name, child))
        entries.sort(key=lambda e: e["name"].encode("utf-8"))
        model[shown_path] = entries
    return model


def main():
    args = sys.argv[1:]
    follow = "--follow-links" in args
    args = [a for a in args if a != "--follow-links"]
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    root = os.fsencode(args[0]).rstrip(b"/") or b"/"
    json.dump(walk(root, follow), sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
