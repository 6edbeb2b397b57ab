#!/usr/bin/env python3
"""Writes the C source of a large module (about 1 MiB once compiled) for the start-up benchmark.

usage: gen_big_module.py FUNCTIONS OUT.c

The functions are loops, table traffic, switches and calls, made from a fixed seed so that
every run compiles the same code. quarn_init calls a few of them and presents one frame: the
benchmark times the launch of quarnhost until that frame's record arrives.
"""
import random
import sys

random.seed(7)
n = int(sys.argv[1])
ops = ["x = x * %d + y;", "y ^= (x >> %d) | (x << 3);", "x += tab[(y + %d) & 4095];",
       "tab[(x + %d) & 4095] = y;", "y = (y << 5) - y + %d;"]
out = ["#include <stdint.h>",
       '#define IMPORT(m, n) __attribute__((import_module(m), import_name(n)))',
       '#define EXPORT(n) __attribute__((export_name(n)))',
       'IMPORT("quarn", "present") void q_present(uint32_t px, int32_t w, int32_t h, int32_t flags);',
       "static uint32_t tab[4096];",
       "static uint32_t pixels[64 * 64];"]
for i in range(n):
    out.append(f"__attribute__((noinline)) uint32_t f{i}(uint32_t a, uint32_t b) {{")
    out.append("  uint32_t x = a ^ %du, y = b + %du;" % (random.randint(1, 1 << 30), random.randint(1, 1 << 30)))
    out.append("  for (uint32_t i = 0; i < (a & 15); i++) {")
    for _ in range(6):
        out.append("    " + random.choice(ops) % random.randint(1, 31))
    out.append("  }")
    out.append("  switch ((x ^ y) & 7) {")
    for c in range(8):
        call = i > 0 and random.random() < 0.3
        expr = f"f{random.randint(0, i - 1)}(y, x)" if call else f"x * {random.randint(1, 999)}u + y"
        out.append(f"    case {c}: x = {expr}; break;")
    out.append("  }\n  return x + y;\n}")
out.append('EXPORT("entry") uint32_t entry(uint32_t a) { uint32_t s = 0;')
out += [f"  s += f{i}(a, s);" for i in range(0, n, 7)]
out.append("  return s; }")
out.append("""
EXPORT("quarn_init") int32_t quarn_init(void) {
  uint32_t s = f0(1, 2) + f1(3, 4);
  for (int i = 0; i < 64 * 64; i++) pixels[i] = s + (uint32_t)i;
  q_present((uint32_t)(uintptr_t)pixels, 64, 64, 0);
  return 0;
}
EXPORT("quarn_alloc") uint32_t quarn_alloc(int32_t len) { (void)len; return 0; }
EXPORT("quarn_free") void quarn_free(uint32_t p) { (void)p; }
EXPORT("quarn_on_resize") void quarn_on_resize(int32_t w, int32_t h) { (void)w; (void)h; }
EXPORT("quarn_on_data") void quarn_on_data(uint32_t p, int32_t n) { (void)p; (void)n; }
EXPORT("quarn_update") void quarn_update(void) {}
""")
with open(sys.argv[2], "w") as f:
    f.write("\n".join(out) + "\n")
