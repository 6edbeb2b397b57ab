// halcy_write under the petscii emulation; the input layout is in halcy_emulation_fuzz.h.
#include "halcy_emulation_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return emulation_fuzz::run(EMU_PETSCII, data, size);
}
