#!/usr/bin/env python3
"""Grows tables of a Jet 4 file (an Access 2000-2003 .mdb) by repeating their
data pages: a large file with the same layout for the import benchmark, made
without a program that writes Access files. Rows are copies of the table's
own rows (duplicates are fine for measuring an import); long values that lie
on other pages are shared by the copies.

    bench/grow_access_table.py IN.mdb OUT.mdb TABLE=ROWS [TABLE=ROWS ...]

Each table ends with at least ROWS rows (whole copies of its data pages).
Works on tables whose usage map is a reference map (type 1) or an inline map
(type 0) that covers the new pages; refuses otherwise."""
import struct
import sys

PAGE = 4096


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def definitions(data):
    """{tdef page: (rows, columns)} of every table definition page."""
    tables = {}
    for p in range(len(data) // PAGE):
        if data[p * PAGE] == 2 and data[p * PAGE + 1] == 1:
            tables[p] = (u32(data, p * PAGE + 16), u16(data, p * PAGE + 45))
    return tables


def map_row(data, pointer):
    page, row = pointer >> 8, pointer & 0xFF
    base = page * PAGE
    start = u16(data, base + 14 + 2 * row) & 0x1FFF
    end = PAGE if row == 0 else u16(data, base + 14 + 2 * (row - 1)) & 0x1FFF
    return base + start, end - start


def grow(data, tdef, rows_wanted):
    t = tdef * PAGE
    rows = u32(data, t + 16)
    owned = [p for p in range(len(data) // PAGE)
             if data[p * PAGE] == 1 and u32(data, p * PAGE + 4) == tdef]
    if rows == 0 or not owned:
        raise SystemExit("table at page %d has no rows to repeat" % tdef)
    copies = -(-(rows_wanted - rows) // rows)
    start, size = map_row(data, u32(data, t + 55))
    kind = data[start]
    for _ in range(copies):
        for p in owned:
            new = len(data) // PAGE
            data.extend(data[p * PAGE:(p + 1) * PAGE])
            if kind == 0:
                first = u32(data, start + 1)
                bit = new - first
                if bit < 0 or bit >= (size - 5) * 8:
                    raise SystemExit("the inline usage map cannot cover page %d" % new)
                data[start + 5 + bit // 8] |= 1 << (bit % 8)
            elif kind == 1:
                per_page = (PAGE - 4) * 8
                bitmap = u32(data, start + 1 + 4 * (new // per_page))
                if bitmap == 0:
                    raise SystemExit("no bitmap page for page %d" % new)
                bit = new % per_page
                data[bitmap * PAGE + 4 + bit // 8] |= 1 << (bit % 8)
            else:
                raise SystemExit("unknown usage map type %d" % kind)
    struct.pack_into("<I", data, t + 16, rows * (copies + 1))
    return rows * (copies + 1)


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    with open(sys.argv[1], "rb") as f:
        data = bytearray(f.read())
    # The server's tables differ in their column counts: that tells which
    # table definition page is whose.
    tdefs = definitions(data)
    for arg in sys.argv[3:]:
        name, wanted = arg.split("=")
        pages = [p for p, (rows, cols) in tdefs.items() if TABLE_COLUMNS.get(name) == cols and rows > 0]
        if len(pages) != 1:
            raise SystemExit("cannot tell the definition page of %s" % name)
        print("%s: %d rows" % (name, grow(data, pages[0], int(wanted))))
    with open(sys.argv[2], "wb") as f:
        f.write(data)


TABLE_COLUMNS = {"LICENSES": 14, "LICENSE_ALLOCATION": 5, "COMPUTERS": 9, "USERS": 17,
                 "ID_GENERATOR": 2}

if __name__ == "__main__":
    main()
