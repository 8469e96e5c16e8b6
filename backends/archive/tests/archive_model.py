#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints the model of an archive's tree as the archive backend shows it.

Written apart from the backend, from its documented rules, with Python's
own readers (tarfile; a zip's central directory and cpio "newc" parsed
here, since zipfile refuses names flagged UTF-8 that are not; zstd through
the zstd command):

- a member name loses a leading "/" or "./"; empty and "." segments go;
  a member with a ".." segment is left out, and so is one naming the root;
- every prefix of a member's path is a folder; of members with one path
  the last wins, except that a path with members under it stays a folder;
- special files are left out; a symbolic link (tar and cpio) is what its
  target names, looked up from the link's folder ("." skipped, ".." up),
  with at most 40 links on the way: a file with the target's size, or a
  folder listing the target's entries; an absolute target, one above the
  top, one naming nothing and one naming a folder above the link are left
  out; a hard link is a file
  whose size is its own when above 0, else its target's; a hard link that
  names no file is left out; every name of a hard-linked file in a cpio
  archive has the size of the one that carries the data;
- a zip member is a folder when its name ends in "/", or by its Unix mode
  where a Unix writer gave one, else by the MS-DOS folder bit; its size is
  the central directory's;
- names are decoded as UTF-8; a zip name without the UTF-8 flag that is
  not valid UTF-8 is read as CP437; a name that is still not valid UTF-8
  (a NUL counts as invalid), or holds "%XX", is shown with its invalid
  bytes and every "%" as %XX;
- every folder maps to its entries in byte order of their shown names.

    archive_model.py zip|tar|tar-zstd|cpio ARCHIVE
"""
import io
import json
import re
import stat
import struct
import subprocess
import sys
import tarfile

ESCAPE = re.compile(r"%[0-9A-Fa-f]{2}")


def shown(raw: bytes) -> str:
    text = raw.decode("utf-8", errors="surrogateescape")
    bad = any(0xDC80 <= ord(c) <= 0xDCFF or c == "\0" for c in text)
    if not bad and not ESCAPE.search(text):
        return text
    out = []
    for c in text:
        if 0xDC80 <= ord(c) <= 0xDCFF:
            out.append("%%%02X" % (ord(c) - 0xDC00))
        elif c == "\0":
            out.append("%00")
        elif c == "%":
            out.append("%25")
        else:
            out.append(c)
    return "".join(out)


def segments(raw: bytes):
    parts = [p for p in raw.split(b"/") if p not in (b"", b".")]
    if b".." in parts:
        return None
    return [shown(p) for p in parts]


def zip_records(path):
    data = open(path, "rb").read()
    end = data.rfind(b"PK\x05\x06")
    size, offset = struct.unpack("<II", data[end + 12:end + 20])
    if data[end - 20:end - 16] == b"PK\x06\x07":
        pos64 = struct.unpack("<Q", data[end - 12:end - 4])[0]
        size, offset = struct.unpack("<QQ", data[pos64 + 40:pos64 + 56])
    pos = offset
    while pos < offset + size:
        head = struct.unpack("<IHHHHHHIIIHHHHHII", data[pos:pos + 46])
        made_by, flags, usize, nlen, xlen, clen, attrs = head[1], head[3], head[9], head[10], head[11], head[12], head[15]
        name = data[pos + 46:pos + 46 + nlen]
        extra = data[pos + 46 + nlen:pos + 46 + nlen + xlen]
        while usize == 0xFFFFFFFF and len(extra) >= 4:
            kind, n = struct.unpack("<HH", extra[:4])
            if kind == 1:
                usize = struct.unpack("<Q", extra[4:12])[0]
            extra = extra[4 + n:]
        yield name, flags, made_by, attrs, usize
        pos += 46 + nlen + xlen + clen


def zip_members(path):
    for raw, flags, made_by, attrs, size in zip_records(path):
        if not flags & 0x800:
            try:
                raw.decode("utf-8")
            except UnicodeDecodeError:
                raw = raw.decode("cp437").encode("utf-8")
        mode = attrs >> 16 if made_by >> 8 == 3 else 0
        if raw.endswith(b"/") or stat.S_ISDIR(mode) or (stat.S_IFMT(mode) == 0 and attrs & 0x10):
            yield raw, "folder", None, None
        elif stat.S_IFMT(mode) in (0, stat.S_IFREG):
            yield raw, "file", size, None


def tar_members(fileobj):
    with tarfile.open(fileobj=fileobj, mode="r:*", encoding="utf-8", errors="surrogateescape") as t:
        for m in t:
            raw = m.name.encode("utf-8", "surrogateescape")
            if m.isdir():
                yield raw, "folder", None, None
            elif m.islnk():
                yield raw, "link", m.size, m.linkname.encode("utf-8", "surrogateescape")
            elif m.issym():
                yield raw, "symlink", None, m.linkname.encode("utf-8", "surrogateescape")
            elif m.isreg():
                yield raw, "file", m.size, None


def cpio_members(path):
    members = list(cpio_headers(path))
    biggest = {}
    for _, kind, size, inode in members:
        if kind == "file" and inode:
            biggest[inode] = max(biggest.get(inode, 0), size)
    for name, kind, size, extra in members:
        if kind == "symlink":
            yield name, kind, None, extra
        else:
            yield name, kind, biggest.get(extra, size) if kind == "file" else None, None


def cpio_headers(path):
    data = open(path, "rb").read()
    pos = 0
    while pos + 110 <= len(data):
        head = data[pos:pos + 110]
        if head[:6] not in (b"070701", b"070702"):
            raise SystemExit("not a newc cpio archive")
        fields = [int(head[6 + 8 * i:14 + 8 * i], 16) for i in range(13)]
        mode, size, namesize = fields[1], fields[6], fields[11]
        inode = (fields[0], fields[7], fields[8]) if fields[4] > 1 else None
        name = data[pos + 110:pos + 110 + namesize - 1]
        pos = (pos + 110 + namesize + 3) & ~3
        start = pos
        pos = (pos + size + 3) & ~3
        if name == b"TRAILER!!!":
            break
        if stat.S_ISDIR(mode):
            yield name, "folder", None, None
        elif stat.S_ISREG(mode):
            yield name, "file", size, inode
        elif stat.S_ISLNK(mode):
            yield name, "symlink", None, data[start:start + size]


def build(members):
    nodes = {(): {"kind": "folder", "size": None, "children": True}}
    links = []
    for raw, kind, size, target in members:
        segs = segments(raw)
        if not segs:
            continue
        for i in range(1, len(segs)):
            key = tuple(segs[:i])
            node = nodes.get(key)
            if node is None or node["kind"] != "folder":
                nodes[key] = node = {"kind": "folder", "size": None, "children": False}
            node["children"] = True
        key = tuple(segs)
        node = nodes.get(key)
        if node is not None and node["children"]:
            continue
        nodes[key] = {"kind": kind, "size": size, "children": False, "target": target}
        if kind == "link":
            links.append((key, target, nodes[key]))
    for _ in range(8):
        for key, target, node in links:
            if nodes.get(key) is not node or node["kind"] != "link":
                continue
            tsegs = segments(target)
            t = nodes.get(tuple(tsegs)) if tsegs else None
            if t is not None and t["kind"] == "link":
                continue
            if t is None or t["kind"] != "file":
                node["kind"] = "gone"
                continue
            node["kind"] = "file"
            if not (node["size"] or 0) > 0:
                node["size"] = t["size"]
    # Symbolic links, every target looked up before any link changes.
    def follow(key, target, count):
        count[0] += 1
        if count[0] > 40 or not target or target.startswith(b"/"):
            return None
        at = list(key[:-1])
        for seg in target.split(b"/"):
            if seg in (b"", b"."):
                continue
            if nodes.get(tuple(at), {}).get("kind") != "folder":
                return None
            if seg == b"..":
                if not at:
                    return None
                at.pop()
                continue
            child = tuple(at + [shown(seg)])
            n = nodes.get(child)
            if n is None:
                return None
            if n["kind"] == "symlink":
                r = follow(child, n["target"], count)
                if r is None:
                    return None
                at = list(r)
            elif n["kind"] in ("file", "folder"):
                at = list(child)
            else:
                return None
        return tuple(at)

    ends = {}
    for key, node in nodes.items():
        if node["kind"] == "symlink":
            r = follow(key, node["target"], [0])
            if r is not None and nodes[r]["kind"] == "folder" and key[:len(r)] == r:
                r = None  # a folder that holds the link
            ends[key] = r
    aliases = {}
    for key, r in ends.items():
        node = nodes[key]
        if r is None:
            node["kind"] = "gone"
        elif nodes[r]["kind"] == "file":
            node["kind"] = "file"
            node["size"] = nodes[r]["size"]
        else:
            node["kind"] = "folder"
            aliases[key] = r
    model = {}
    for key, node in nodes.items():
        if node["kind"] in ("gone", "link"):
            continue
        # A node whose folder was turned into a file later is unreachable.
        if any(nodes.get(key[:i], {}).get("kind") != "folder" for i in range(len(key))):
            continue
        if node["kind"] == "folder":
            model.setdefault("/" + "/".join(key), [])
        if key:
            parent = "/" + "/".join(key[:-1])
            entry = {"name": key[-1], "folder": node["kind"] == "folder"}
            if node["kind"] == "file" and node["size"] is not None:
                entry["size"] = node["size"]
            model.setdefault(parent, []).append(entry)
    # A link to a folder lists that folder's entries.
    for key, r in aliases.items():
        if "/" + "/".join(key) in model:
            model["/" + "/".join(key)] = list(model.get("/" + "/".join(r), []))
    for entries in model.values():
        entries.sort(key=lambda e: e["name"].encode("utf-8", "surrogateescape"))
    return model


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "zip":
        members = list(zip_members(path))
    elif kind == "tar":
        members = list(tar_members(open(path, "rb")))
    elif kind == "tar-zstd":
        data = subprocess.run(["zstd", "-dc", path], check=True, capture_output=True).stdout
        members = list(tar_members(io.BytesIO(data)))
    elif kind == "cpio":
        members = list(cpio_members(path))
    else:
        raise SystemExit("unknown kind " + kind)
    sys.stdout.buffer.write(json.dumps(build(members), ensure_ascii=False).encode("utf-8"))


if __name__ == "__main__":
    main()
