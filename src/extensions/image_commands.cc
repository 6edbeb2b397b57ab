// The image commands: load PPM, PBM and JPEG XL images into the two slots and the mask, draw them
// into the pixel layer, and copy and paste rectangles of the layer.
//
// Stand-ins until the image commands are built: the commands do nothing and there are no slots.
#include "extensions/extensions_internal.h"

void load_image_str_handler(const char *, size_t, size_t, bool, bool) {}

void load_pbm_str_handler(const char *, size_t, size_t, bool, bool) {}

void draw_image_str_handler(const char *, size_t, size_t, bool, bool) {}

void copy_pixels_str_handler(const char *, size_t, size_t, bool, bool) {}

void paste_pixels_str_handler(const char *, size_t, size_t, bool, bool) {}

void image_slots_free() {}
