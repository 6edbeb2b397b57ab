"""PNG sheets of the generated fonts, for a person to look at: one picture per font with
every size it has, 16 x 16 glyphs each, labelled with the byte values."""

import os

import png

PAPER = (255, 255, 255)
INK = (0, 0, 0)
GRID = (190, 190, 190)
LABEL = (40, 40, 160)
BACKGROUND = (225, 225, 225)
SCALE = 2
GAP = 1


class _Labeller:
    """Draws ASCII text with font 0's 8x8 glyphs."""

    def __init__(self, array):
        self.glyphs = array.glyphs

    def text(self, canvas, x, y, s, colour=LABEL):
        for i, ch in enumerate(s):
            code = ord(ch) if ord(ch) < 128 else ord("?")
            for row, bits in enumerate(self.glyphs[code]):
                for col in range(8):
                    if bits >> (7 - col) & 1:
                        canvas.put(x + 8 * i + col, y + row, colour)
        return x + 8 * len(s)


def _grid_size(w, h):
    cell_w, cell_h = w * SCALE + GAP, h * SCALE + GAP
    return 24 + 16 * cell_w + GAP, 12 + 16 * cell_h + GAP


def _draw_grid(canvas, labeller, x0, y0, array, w, h):
    cell_w, cell_h = w * SCALE + GAP, h * SCALE + GAP
    for i in range(16):
        labeller.text(canvas, x0 + 24 + i * cell_w + (cell_w - 8) // 2, y0, f"{i:X}")
        labeller.text(canvas, x0, y0 + 12 + i * cell_h + (cell_h - 8) // 2, f"{i:X}0")
    gx, gy = x0 + 24, y0 + 12
    canvas.rect(gx, gy, 16 * cell_w + GAP, 16 * cell_h + GAP, GRID)
    for b in range(256):
        cx = gx + GAP + (b % 16) * cell_w
        cy = gy + GAP + (b // 16) * cell_h
        canvas.rect(cx, cy, w * SCALE, h * SCALE, PAPER)
        for row, bits in enumerate(array.glyphs[b]):
            for col in range(w):
                if bits >> (w - 1 - col) & 1:
                    canvas.rect(cx + col * SCALE, cy + row * SCALE, SCALE, SCALE, INK)


def write_all(out_dir, fonts, arrays, sizes, rows_of):
    labeller = _Labeller(arrays[(0, 8)])
    for number, desc, cp, _ in fonts:
        owner, spec = rows_of(number)
        present = [s for s in (16, 14, 8, 20) if (owner, s) in arrays]
        dims = [_grid_size(*sizes[s][:2]) for s in present]
        width = max(8 * 60, sum(d[0] for d in dims) + 16 * (len(dims) + 1))
        height = 40 + max(d[1] for d in dims) + 16
        canvas = png.Canvas(width, height, BACKGROUND)
        labeller.text(canvas, 16, 8, f"Font {number}: {desc}"[:58], INK)
        x = 16
        for s, (gw, gh) in zip(present, dims):
            w, h, _ = sizes[s]
            labeller.text(canvas, x, 24, f"{w}x{h}", INK)
            _draw_grid(canvas, labeller, x, 36, arrays[(owner, s)], w, h)
            x += gw + 16
        canvas.save(os.path.join(out_dir, f"font_{number:02d}.png"))
