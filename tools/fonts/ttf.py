"""Reader for the TrueType pixel fonts of the home-computer faces.

The Commodore 64 and Amiga faces that Debian ships (fonts-sixtyfour, fonts-amiga) are outline
fonts built on a pixel grid: every glyph is a composite of components named "pixel.N", each a
horizontal run of N pixels, placed at whole grid positions. Reading the component placements
gives the original bitmap exactly, without rasterising any outline. `load()` fails when a
glyph does not follow that scheme (an outline of its own, a scaled component, a position off
the grid or outside the cell), so a changed font cannot silently give wrong bitmaps.
"""

import struct


class TrueTypeError(Exception):
    pass


def _tables(data):
    (num_tables,) = struct.unpack_from(">H", data, 4)
    tables = {}
    for i in range(num_tables):
        tag, _, offset, length = struct.unpack_from(">4sIII", data, 12 + 16 * i)
        tables[tag.decode("latin-1")] = data[offset:offset + length]
    return tables


def _cmap(table):
    (_, count) = struct.unpack_from(">HH", table, 0)
    best = None
    for i in range(count):
        platform, _, offset = struct.unpack_from(">HHI", table, 4 + 8 * i)
        (fmt,) = struct.unpack_from(">H", table, offset)
        if platform in (0, 3) and fmt in (4, 12) and (best is None or fmt == 12):
            best = (fmt, offset)
    if best is None:
        raise TrueTypeError("no Unicode character map")
    fmt, offset = best
    cmap = {}
    if fmt == 12:
        (_, _, _, _, groups) = struct.unpack_from(">HHIII", table, offset)
        for g in range(groups):
            start, end, gid = struct.unpack_from(">III", table, offset + 16 + 12 * g)
            for cp in range(start, end + 1):
                cmap[cp] = gid + cp - start
        return cmap
    (_, _, _, seg2) = struct.unpack_from(">HHHH", table, offset)
    segs = seg2 // 2
    ends = struct.unpack_from(f">{segs}H", table, offset + 14)
    starts = struct.unpack_from(f">{segs}H", table, offset + 16 + seg2)
    deltas = struct.unpack_from(f">{segs}h", table, offset + 16 + 2 * seg2)
    range_pos = offset + 16 + 3 * seg2
    ranges = struct.unpack_from(f">{segs}H", table, range_pos)
    for s in range(segs):
        for cp in range(starts[s], ends[s] + 1):
            if cp == 0xFFFF:
                continue
            if ranges[s] == 0:
                gid = (cp + deltas[s]) & 0xFFFF
            else:
                (gid,) = struct.unpack_from(">H", table, range_pos + 2 * s + ranges[s] + 2 * (cp - starts[s]))
                if gid:
                    gid = (gid + deltas[s]) & 0xFFFF
            if gid:
                cmap[cp] = gid
    return cmap


def _post_names(table, num_glyphs):
    (fmt,) = struct.unpack_from(">I", table, 0)
    if fmt != 0x00020000:
        raise TrueTypeError("glyph names missing (post table format is not 2)")
    (n,) = struct.unpack_from(">H", table, 32)
    if n != num_glyphs:
        raise TrueTypeError("post table does not name every glyph")
    index = struct.unpack_from(f">{n}H", table, 34)
    pos, extra = 34 + 2 * n, []
    while pos < len(table):
        length = table[pos]
        extra.append(table[pos + 1:pos + 1 + length].decode("latin-1"))
        pos += 1 + length
    # Indexes below 258 are the standard Macintosh names; none of those is a pixel run.
    return [f"mac{i}" if i < 258 else extra[i - 258] for i in index]


def _components(glyf, loca, gid):
    """The (component glyph id, dx, dy) list of a composite glyph; [] for an empty glyph."""
    start, end = loca[gid], loca[gid + 1]
    if start == end:
        return []
    (count,) = struct.unpack_from(">h", glyf, start)
    if count >= 0:
        return None  # a simple outline
    comps, pos = [], start + 10
    while True:
        flags, comp = struct.unpack_from(">HH", glyf, pos)
        pos += 4
        if not flags & 0x0002:
            raise TrueTypeError(f"glyph {gid}: point-matched components are not supported")
        if flags & 0x0001:
            dx, dy = struct.unpack_from(">hh", glyf, pos)
            pos += 4
        else:
            dx, dy = struct.unpack_from(">bb", glyf, pos)
            pos += 2
        if flags & (0x0008 | 0x0040 | 0x0080):
            raise TrueTypeError(f"glyph {gid}: scaled components are not supported")
        comps.append((comp, dx, dy))
        if not flags & 0x0020:
            return comps


class PixelFont:
    def __init__(self, path, cmap, bitmaps):
        self.path = path
        self.cmap = cmap          # code point -> glyph id
        self.bitmaps = bitmaps    # glyph id -> tuple of row ints

    def glyph(self, code_point):
        gid = self.cmap.get(code_point)
        return None if gid is None else self.bitmaps[gid]


def load(path, step_x, step_y, columns, rows):
    """Reads a pixel-run TrueType font whose pixels are step_x by step_y font units and whose
    cells are columns by rows pixels, the top row's top at the font's ascender."""
    with open(path, "rb") as f:
        data = f.read()
    tables = _tables(data)
    head = tables["head"]
    (loca_long,) = struct.unpack_from(">h", head, 50)
    (num_glyphs,) = struct.unpack_from(">H", tables["maxp"], 4)
    if loca_long:
        loca = struct.unpack_from(f">{num_glyphs + 1}I", tables["loca"], 0)
    else:
        loca = [2 * v for v in struct.unpack_from(f">{num_glyphs + 1}H", tables["loca"], 0)]
    (ascent,) = struct.unpack_from(">h", tables["hhea"], 4)
    names = _post_names(tables["post"], num_glyphs)
    glyf = tables["glyf"]

    def runs(gid, ox, oy, depth, pixels):
        name = names[gid]
        if name.startswith("pixel."):
            length = int(name[len("pixel."):])
            if ox % step_x or oy % step_y:
                raise TrueTypeError(f"{path}: a pixel run of glyph {gid} is off the grid")
            col, row = ox // step_x, (ascent - step_y - oy) // step_y
            if not (0 <= row < rows and 0 <= col and col + length <= columns):
                raise TrueTypeError(f"{path}: a pixel run of glyph {gid} lies outside the cell")
            for c in range(col, col + length):
                pixels.add((c, row))
            return
        comps = _components(glyf, loca, gid)
        if comps is None:
            raise TrueTypeError(f"{path}: glyph {gid} ({name}) is an outline, not pixel runs")
        if depth > 8:
            raise TrueTypeError(f"{path}: glyph {gid} nests components too deeply")
        for comp, dx, dy in comps:
            runs(comp, ox + dx, oy + dy, depth + 1, pixels)

    cmap = _cmap(tables["cmap"])
    bitmaps = {}
    for gid in set(cmap.values()):
        pixels = set()
        runs(gid, 0, 0, 0, pixels)
        bitmaps[gid] = tuple(
            sum(1 << (columns - 1 - c) for c in range(columns) if (c, r) in pixels)
            for r in range(rows))
    return PixelFont(path, cmap, bitmaps)
