// The PNM decoders on arbitrary bytes. The first byte picks the decoder (PPM or PBM); the rest is
// the file. A result must have a size the data could hold (checked before allocating), each
// side 1..8192, and PPM pixels that are direct colours with nothing but RGB below bit 31. The
// address sanitizer watches every read of the input and every write of the result.
#include <cstdint>
#include <cstdlib>

#include "extensions/extensions_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t *file = data + 1;
    const size_t length = size - 1;
    if (data[0] & 1) {
        apc_mask *m = apc_image_decode_pbm(file, length);
        if (m) {
            const uint64_t w = m->mask_width, h = m->mask_height;
            if (w < 1 || w > IMAGE_MAX_SIDE || h < 1 || h > IMAGE_MAX_SIDE)
                abort();
            // P4 holds eight pixels a byte at best, P1 one pixel a byte.
            if ((w + 7) / 8 * h > length || (file[1] == '1' && w * h > length))
                abort();
            const uint64_t n = w * h;
            // The bits past the last pixel stay clear.
            for (uint64_t k = n; k < (n + 7) / 8 * 8; ++k)
                if (m->mask_bits[k / 8] & (0x80 >> (k % 8)))
                    abort();
            apc_image_free_mask(m);
        }
        return 0;
    }
    apc_pixmap *pm = apc_image_decode_ppm(file, length);
    if (pm) {
        const uint64_t w = pm->img_width, h = pm->img_height;
        if (w < 1 || w > IMAGE_MAX_SIDE || h < 1 || h > IMAGE_MAX_SIDE || w * h * 3 > length)
            abort();
        for (uint64_t i = 0; i < w * h; ++i)
            if ((pm->img_pixels[i] & 0xFF000000u) != 0x80000000u)
                abort();
        apc_image_free_pixels(pm);
    }
    return 0;
}
