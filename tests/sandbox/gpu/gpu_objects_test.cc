// The GPU bridge's object table, resources, pipelines, bind groups and mip generation on the
// test double, and the memory checks every GPU import makes before anything else.
#include "gpu_fixture.h"

using namespace gpu_test;

namespace {

// Loads the bridge over the test double and checks that gpu_available reports 1. Every test that
// needs a working device starts here, so a failed load shows up as this expectation and not later
// as a zero handle.
fake::State *started() {
    fake::State *s = load(DOUBLE);
    EXPECT_EQ(value("gpu_available"), 1);
    return s;
}

// Writes a NUL-terminated name into module memory.
void name_at(uint32_t at, const std::string &s) { put_bytes(at, s + std::string(1, '\0')); }

// Fills the whole object table with samplers. Handles run from 1 to 4095 in order and 0 is the
// failure value, so the 4096th request must fail and set the error text.
TEST(GpuObjects, TableHolds4095AndReusesTheLowestHandle) {
    in_child("table", [] {
        fake::State *s = started();
        // Recording is turned off so that 4095 creations do not each add a record to the double's
        // call log.
        s->record_calls = false;
        // live_count before the loop is the baseline. Objects that the start itself created stay
        // counted in it.
        int base = s->live_count();
        for (int32_t i = 1; i <= 4095; i++)
            ASSERT_EQ(value("gpu_sampler", {0, 0}), i);
        EXPECT_EQ(value("gpu_sampler", {0, 0}), 0);
        EXPECT_EQ(last_error(), "too many GPU objects at once");
        // The texture fails for lack of a slot. The message says its view goes too, and the live
        // count below confirms it: only the 4095 samplers are left above the baseline.
        EXPECT_EQ(value("gpu_texture", {4, 4, 0, 1}), 0) << "the texture and its view are released";
        EXPECT_EQ(s->live_count(), base + 4095) << s->live();
        // After handles 700 and 9 are freed, the next two samplers take 9 and then 700, the lower
        // handle first.
        call("gpu_release", {700});
        call("gpu_release", {9});
        EXPECT_EQ(value("gpu_sampler", {0, 0}), 9);
        EXPECT_EQ(value("gpu_sampler", {0, 0}), 700);
        int live = s->live_count();
        // Handles 0, 4096, -1 and 100000 lie outside 1..4095, so each release is ignored. The
        // second release of 12 finds the slot already empty, so only one object is freed in this
        // block.
        for (int64_t h : {0ll, 4096ll, -1ll, 100000ll})
            call("gpu_release", {h});
        call("gpu_release", {12});
        call("gpu_release", {12});
        EXPECT_EQ(s->live_count(), live - 1) << "only the one real release counts";
        finish(s);
    });
}

TEST(GpuObjects, Buffers) {
    in_child("buffers", [] {
        fake::State *s = started();
        const int32_t mib = 1 << 20;
        // A buffer of exactly 256 MiB is the largest accepted, and it takes handle 1.
        EXPECT_EQ(value("gpu_buffer", {256 * mib, 0}), 1);
        // Flags 0 still give CopySrc | CopyDst (0x4 | 0x8 in webgpu.h), so every buffer can be
        // written to and read back through copies.
        EXPECT_EQ(s->rec.buffers.back().usage, 0xCu);
        EXPECT_EQ(s->rec.buffers.back().size, 256u << 20);
        EXPECT_EQ(s->rec.buffers.back().mappedAtCreation, 0u);
        // One byte over the cap, zero and a negative size all get the same text.
        for (int64_t size : {256ll * mib + 1, 0ll, -1ll}) {
            EXPECT_EQ(value("gpu_buffer", {size, 0}), 0) << size;
            EXPECT_EQ(last_error(), "buffer too big");
        }
        // Flags 31 set the five low bits. They add Index, Vertex, Uniform, Storage and Indirect on
        // top of the copy bits, giving 0x1FC. A second 256 MiB buffer brings the running total to
        // the budget.
        EXPECT_EQ(value("gpu_buffer", {256 * mib, 31}), 2) << "two fill the budget exactly";
        EXPECT_EQ(s->rec.buffers.back().usage, 0x1FCu);
        // With the budget spent even 4 bytes is refused, and the texture at 60 is refused as well.
        // Buffers and textures therefore draw on one shared total.
        EXPECT_EQ(value("gpu_buffer", {4, 0}), 0);
        EXPECT_EQ(last_error(), "buffer too big");
        EXPECT_EQ(value("gpu_texture", {1, 1, 0, 0}), 0);
        EXPECT_EQ(last_error(), "texture too big, or not a format QUARN knows");
        // Releasing handle 1 returns both its 256 MiB and its slot, so the next buffer fits and
        // reuses handle 1.
        call("gpu_release", {1});
        EXPECT_EQ(value("gpu_buffer", {16, 32}), 1) << "bit 5 and above are ignored";
        EXPECT_EQ(s->rec.buffers.back().usage, 0xCu);
        finish(s);
    });
}

TEST(GpuObjects, BufferWritesAndReads) {
    in_child("write and read", [] {
        fake::State *s = started();
        int32_t b = value("gpu_buffer", {64, 8});
        put_bytes(1000, "0123456789ABCDEF");
        // Writes 16 bytes from module memory at 1000 into the buffer at offset 8. An empty trap
        // string means the call returned normally.
        EXPECT_EQ(call("gpu_buffer_write", {b, 8, 1000, 16}).trap, "");
        uint64_t size = 0;
        // Reads the double's own copy of the buffer through the handle's table entry, to check
        // that the bytes landed at offset 8.
        uint8_t *bytes = s->buffer_bytes(static_cast<WGPUBuffer>(gpu::g_objects[b].object), &size);
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes) + 8, 16), "0123456789ABCDEF");
        size_t writes = s->rec.buffer_writes.size();
        // Length 0 and offset -4 are dropped silently: there is no trap and no recorded queue
        // write.
        call("gpu_buffer_write", {b, 0, 1000, 0});
        call("gpu_buffer_write", {b, -4, 1000, 4});
        EXPECT_EQ(s->rec.buffer_writes.size(), writes)
            << "nothing for length 0 or a negative offset";
        // The source range starts 3 bytes before the end and is 4 bytes long, so it crosses the
        // end of module memory by one byte. That traps instead of setting the error text.
        EXPECT_EQ(call("gpu_buffer_write", {b, 0, end_of_memory() - 3, 4}).trap,
                  "gpu_buffer_write: data out of bounds");
        // An unknown handle is not a trap. The call sets the error text and returns.
        call("gpu_buffer_write", {99, 0, 1000, 4});
        EXPECT_EQ(last_error(), "gpu_buffer_write: not a buffer");

        // A read of 5 bytes copies 8 and writes exactly 5.
        memset(&g_memory[2000], '#', 16);
        // The 5 bytes are copied into an 8-byte temporary buffer, rounded up to a multiple of 4,
        // which is then mapped for reading. Only the 5 bytes asked for reach module memory, so the
        // sixth byte keeps its '#'.
        EXPECT_EQ(value("gpu_buffer_read", {b, 8, 2000, 5}), 5);
        EXPECT_EQ(s->rec.copies.back().size, 8u);
        EXPECT_EQ(s->rec.copies.back().src_offset, 8u);
        EXPECT_EQ(s->rec.buffers.back().usage, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
        EXPECT_EQ(s->rec.buffers.back().size, 8u);
        // Buffer offset 8 holds the start of the text written above, so the first five characters
        // come back.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(&g_memory[2000]), 6), "01234#");
        // Length 0 and a negative offset read nothing and return 0.
        EXPECT_EQ(value("gpu_buffer_read", {b, 0, 2000, 0}), 0);
        EXPECT_EQ(value("gpu_buffer_read", {b, -4, 2000, 4}), 0);
        // Here the destination range in module memory is the one out of bounds, which is why the
        // text names the buffer being read into.
        EXPECT_EQ(call("gpu_buffer_read", {b, 0, end_of_memory() - 3, 4}).trap,
                  "gpu_buffer_read: buffer out of bounds");
        // An unknown handle returns 0 and sets the error text, with no trap.
        EXPECT_EQ(value("gpu_buffer_read", {77, 0, 2000, 4}), 0);
        EXPECT_EQ(last_error(), "gpu_buffer_read: not a buffer");
        finish(s);
    });
}

// Each row breaks one step of a read: the copy, the map, or the creation of the temporary buffer.
// In every case the read must return 0 and leave module memory untouched.
TEST(GpuObjects, FailedReadsReturnNothing) {
    struct Row {
        const char *name;
        // script injects a failure into the double before the read; null means the arguments alone
        // cause it. logged is a line that must appear exactly once, and an empty string skips that
        // check.
        std::function<void(fake::State *)> script;
        int64_t offset, length;
        std::string error, logged;
    };
    // Offset 60 plus 8 runs past the end of the 64-byte buffer, so the copy itself is invalid. An
    // aborted map leaves the prefix with an empty reason, and a null temporary buffer leaves no
    // error text at all.
    const std::vector<Row> rows = {
        {"copy past the end", nullptr, 60, 8, "GPU: copyBufferToBuffer: invalid copy",
         "QUARN GPU: read buffer failed -- GPU: copyBufferToBuffer: invalid copy"},
        {"map refused", [](fake::State *s) { s->inject("BufferMapAsync", fake::INJ_MAP_ERROR); }, 0,
         8, "reading from the GPU: injected map failure", ""},
        {"map aborted", [](fake::State *s) { s->inject("BufferMapAsync", fake::INJ_MAP_ABORTED); },
         0, 8, "reading from the GPU: ", ""},
        {"temporary buffer refused",
         [](fake::State *s) { s->inject("DeviceCreateBuffer", fake::INJ_VALIDATION); }, 0, 8,
         "GPU: injected validation error in DeviceCreateBuffer",
         "QUARN GPU: read buffer failed -- GPU: injected validation error in DeviceCreateBuffer"},
        {"no temporary buffer",
         [](fake::State *s) { s->inject("DeviceCreateBuffer", fake::INJ_NULL); }, 0, 8, "", ""},
    };
    for (const Row &row : rows)
        in_child(row.name, [&row] {
            fake::State *s = started();
            int32_t b = value("gpu_buffer", {64, 0});
            if (row.script)
                row.script(s);
            memset(&g_memory[2000], '#', 16);
            EXPECT_EQ(value("gpu_buffer_read", {b, row.offset, 2000, row.length}), 0) << row.name;
            // If the first destination byte is still '#', nothing was copied out on failure.
            EXPECT_EQ(g_memory[2000], '#') << row.name;
            EXPECT_EQ(last_error(), row.error) << row.name;
            if (!row.logged.empty()) {
                EXPECT_EQ(log_count(row.logged), 1) << row.name << "\n" << log_text();
            }
            finish(s); // the temporary buffer and the encoder are gone on every path
        });
}

TEST(GpuObjects, Textures) {
    in_child("textures", [] {
        fake::State *s = started();
        // 8192 x 8192 pixels at 4 bytes each is exactly 256 MiB, the largest texture. The table
        // entry records that byte count for the budget.
        int32_t t = value("gpu_texture", {8192, 8192, 0, 1});
        EXPECT_GT(t, 0);
        EXPECT_EQ(gpu::g_objects[t].bytes, 256u << 20);
        // The view is made without a descriptor, so it takes the texture's defaults.
        EXPECT_FALSE(s->rec.view_with_descriptor.back()) << "the default view";
        const WGPUTextureDescriptor &d = s->rec.textures.back();
        EXPECT_EQ(d.dimension, WGPUTextureDimension_2D);
        EXPECT_EQ(d.format, WGPUTextureFormat_RGBA8Unorm);
        EXPECT_EQ(d.mipLevelCount, 1u);
        EXPECT_EQ(d.sampleCount, 1u);
        EXPECT_EQ(d.size.depthOrArrayLayers, 1u);
        EXPECT_EQ(d.viewFormatCount, 0u);
        // Flags 1 add TextureBinding to the CopySrc | CopyDst that every colour texture gets.
        EXPECT_EQ(d.usage, WGPUTextureUsage_CopySrc | WGPUTextureUsage_CopyDst |
                               WGPUTextureUsage_TextureBinding);
        call("gpu_release", {t});
        // Each set breaks one limit: width 8193, format code 7, width 0, format code -1. All four
        // share one message.
        for (auto args :
             {std::vector<int64_t>{8193, 1, 0, 1}, {4, 4, 7, 0}, {0, 4, 0, 0}, {4, 4, -1, 0}}) {
            EXPECT_EQ(value("gpu_texture", {args[0], args[1], args[2], args[3]}), 0);
            EXPECT_EQ(last_error(), "texture too big, or not a format QUARN knows");
        }
        struct Usage {
            // code is the bridge's format number, flags its usage bits, and usage the WebGPU bit
            // set expected in the descriptor.
            int32_t code, flags;
            WGPUTextureUsage usage;
            WGPUTextureFormat format;
        };
        // Colour formats start at CopySrc | CopyDst (0x3). Flag bit 0 adds TextureBinding (0x4),
        // bit 1 adds RenderAttachment (0x10) and bit 2 adds StorageBinding (0x8). For code 6,
        // Depth32Float, the copy bits are gone: flags 7 give only 0x14, and RenderAttachment is
        // present even with flags 0.
        for (const Usage &u : {Usage{0, 7, 0x1F, WGPUTextureFormat_RGBA8Unorm},
                               Usage{1, 2, 0x13, WGPUTextureFormat_BGRA8Unorm},
                               Usage{2, 0, 0x3, WGPUTextureFormat_R8Unorm},
                               Usage{3, 4, 0xB, WGPUTextureFormat_R32Float},
                               Usage{4, 1, 0x7, WGPUTextureFormat_RGBA16Float},
                               Usage{5, 0, 0x3, WGPUTextureFormat_RGBA32Float},
                               Usage{6, 7, 0x14, WGPUTextureFormat_Depth32Float},
                               Usage{6, 0, 0x10, WGPUTextureFormat_Depth32Float}}) {
            int32_t h = value("gpu_texture", {4, 4, u.code, u.flags});
            EXPECT_GT(h, 0) << u.code;
            EXPECT_EQ(s->rec.textures.back().usage, u.usage) << u.code << " " << u.flags;
            EXPECT_EQ(s->rec.textures.back().format, u.format);
            // A 4x4 texture holds 16 pixels, so its recorded size is 16 times the bytes per pixel
            // of its format.
            EXPECT_EQ(gpu::g_objects[h].bytes, 16u * gpu::format_bytes(u.code));
        }
        finish(s);
    });
}

TEST(GpuObjects, MipTextures) {
    in_child("mips", [] {
        fake::State *s = started();
        struct Row {
            // Each row gives the size, format code and flags, the levels asked for (0 or negative
            // means the full chain), the levels expected, and the expected usage.
            int32_t w, h, code, flags, levels, made;
            WGPUTextureUsage usage;
        };
        // For 5x3 the full chain is 3 levels along the wider side (5, 2, 1). Asking for 2 gives 2,
        // 9 on a 4x4 is cut to its 3 possible levels, and 1024x1 gives 11. With flags 4 only 1
        // level is made. Where 2 or more levels are made for codes 0, 1 and 4, TextureBinding |
        // RenderAttachment are added (0x17 with flags 0), but R32Float (code 3) gets 4 levels and
        // keeps 0x3.
        const Row rows[] = {
            {5, 3, 0, 1, 0, 3, 0x17},  {5, 3, 0, 1, 2, 2, 0x17},     {5, 3, 0, 4, 0, 1, 0xB},
            {1, 1, 0, 0, 0, 1, 0x3},   {4, 4, 0, 0, 9, 3, 0x17},     {8, 8, 3, 0, 0, 4, 0x3},
            {2, 2, 4, 0, -1, 2, 0x17}, {1024, 1, 1, 0, 0, 11, 0x17},
        };
        for (const Row &r : rows) {
            int32_t h = value("gpu_texture_mips", {r.w, r.h, r.code, r.flags, r.levels});
            ASSERT_GT(h, 0) << r.w << "x" << r.h << " levels " << r.levels;
            EXPECT_EQ(s->rec.textures.back().mipLevelCount, uint32_t(r.made)) << r.w << "x" << r.h;
            EXPECT_EQ(gpu::g_objects[h].levels, r.made);
            EXPECT_EQ(s->rec.textures.back().usage, r.usage)
                << r.w << "x" << r.h << " code " << r.code;
            // A chain is charged the base level plus a third of it, which bounds the sum of the
            // smaller levels. For example, 5x3 RGBA8 is 60 bytes and is charged 60 + 20 = 80.
            uint64_t base = uint64_t(r.w) * r.h * gpu::format_bytes(r.code);
            EXPECT_EQ(gpu::g_objects[h].bytes, r.made >= 2 ? base + base / 3 : base);
        }
        // A depth format, a zero width and a negative height all get the same message, the one
        // that names depth buffers.
        for (auto args : {std::vector<int64_t>{4, 4, 6, 0, 0}, {0, 4, 0, 0, 0}, {4, -4, 0, 0, 0}}) {
            EXPECT_EQ(value("gpu_texture_mips", {args[0], args[1], args[2], args[3], args[4]}), 0);
            EXPECT_EQ(last_error(), "gpu_texture_mips: not for a depth buffer");
        }
        finish(s);
    });
}

TEST(GpuObjects, TextureUploads) {
    in_child("uploads", [] {
        fake::State *s = started();
        // The full chain of an 8x8 texture is 8, 4, 2, 1: four levels, with level 2 being 2x2.
        int32_t t = value("gpu_texture_mips", {8, 8, 0, 1, 0});
        ASSERT_EQ(gpu::g_objects[t].levels, 4);
        std::string px;
        // 16 distinct bytes fill a 2x2 RGBA8 region exactly, so any misplaced byte shows.
        for (int i = 0; i < 16; i++)
            px += char('a' + i);
        put_bytes(3000, px);
        // The arguments are texture, level, x, y, width, height, source address and pitch. Pitch 0
        // packs rows at width times pixel size, here 2 x 4 = 8.
        EXPECT_EQ(call("gpu_texture_write_mip", {t, 2, 0, 0, 2, 2, 3000, 0}).trap, "");
        EXPECT_EQ(last_error(), "");
        uint32_t lw = 0, lh = 0;
        uint8_t *level =
            s->texture_bytes(static_cast<WGPUTexture>(gpu::g_objects[t].object), 2, &lw, &lh);
        ASSERT_NE(level, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(level), 16), px);
        const auto &wr = s->rec.texture_writes.back();
        EXPECT_EQ(wr.dst.mipLevel, 2u);
        EXPECT_EQ(wr.dst.aspect, WGPUTextureAspect_All);
        EXPECT_EQ(wr.layout.bytesPerRow, 8u) << "pitch 0: tightly packed";
        EXPECT_EQ(wr.layout.rowsPerImage, 2u);
        EXPECT_EQ(wr.size, 16u);
        // A 2x2 region at (1,1) on a 2x2 level runs one pixel past each edge.
        call("gpu_texture_write_mip", {t, 2, 1, 1, 2, 2, 3000, 0});
        EXPECT_EQ(last_error(), "gpu_texture_write: outside the texture");
        // Level 4 is one past the last of the four, and -1 is below the first. Both get the level
        // message, not the bounds one.
        call("gpu_texture_write_mip", {t, 4, 0, 0, 1, 1, 3000, 0});
        EXPECT_EQ(last_error(), "gpu_texture_write: not a texture, or no such level");
        call("gpu_texture_write_mip", {t, -1, 0, 0, 1, 1, 3000, 0});
        EXPECT_EQ(last_error(), "gpu_texture_write: not a texture, or no such level");
        // gpu_texture_write targets level 0. x of -1, a zero width, width 9 on an 8-wide level,
        // and a 2x1 region at (7,7) each fall outside.
        for (auto args :
             {std::vector<int64_t>{-1, 0, 1, 1}, {0, 0, 0, 1}, {0, 0, 9, 1}, {7, 7, 2, 1}}) {
            call("gpu_texture_write", {t, args[0], args[1], args[2], args[3], 3000, 0});
            EXPECT_EQ(last_error(), "gpu_texture_write: outside the texture")
                << args[0] << "," << args[1];
        }

        // The range tested against module memory is pitch x height, the last row whole.
        int32_t wide = value("gpu_texture", {100, 2, 1, 0});
        // 100 BGRA8 pixels fill 400 bytes per row. With pitch 400 and two rows the checked range
        // is 800 bytes, which ends exactly at the end of memory.
        EXPECT_EQ(call("gpu_texture_write", {wide, 0, 0, 100, 2, end_of_memory() - 800, 400}).trap,
                  "");
        EXPECT_EQ(s->rec.texture_writes.back().layout.bytesPerRow, 400u);
        EXPECT_EQ(s->rec.texture_writes.back().size, 800u);
        // Starting one byte later, the 800-byte range passes the end and the call traps.
        EXPECT_EQ(call("gpu_texture_write", {wide, 0, 0, 100, 2, end_of_memory() - 799, 400}).trap,
                  "gpu_texture_write: pixels out of bounds");
        EXPECT_EQ(value("gpu_available"), 1) << "the lock was released before the trap";
        // A buffer handle passed where a texture is expected gets the texture message.
        call("gpu_texture_write", {value("gpu_buffer", {16, 0}), 0, 0, 1, 1, 3000, 0});
        EXPECT_EQ(last_error(), "gpu_texture_write: not a texture, or no such level");
        finish(s);
    });
}

TEST(GpuObjects, Samplers) {
    in_child("samplers", [] {
        fake::State *s = started();
        struct Row {
            // Each row holds the import, its arguments, and the descriptor fields the double
            // should record.
            const char *import;
            std::vector<int64_t> args;
            WGPUAddressMode mode;
            WGPUFilterMode filter;
            WGPUMipmapFilterMode mip;
            uint16_t anisotropy;
            float lod_max;
        };
        // In these rows gpu_sampler_ex takes filter, address mode, mip filter and anisotropy.
        // Filter 1 is Linear and 0 is Nearest; address 1 is Repeat, 2 MirrorRepeat, and 3 and 0
        // ClampToEdge. Anisotropy 64 is capped at 16, and it drops to 1 when a filter is Nearest
        // or the value is negative. gpu_sampler's first argument 1 gives Linear and 2 Nearest; its
        // second argument 2 gives MirrorRepeat and 1 Repeat. It uses a Nearest mip filter and
        // clamps detail at 1, where the _ex form clamps at 32.
        const Row rows[] = {
            {"gpu_sampler_ex",
             {1, 1, 1, 64},
             WGPUAddressMode_Repeat,
             WGPUFilterMode_Linear,
             WGPUMipmapFilterMode_Linear,
             16,
             32.0f},
            {"gpu_sampler_ex",
             {1, 1, 0, 8},
             WGPUAddressMode_Repeat,
             WGPUFilterMode_Linear,
             WGPUMipmapFilterMode_Nearest,
             1,
             32.0f},
            {"gpu_sampler_ex",
             {1, 3, 1, 4},
             WGPUAddressMode_ClampToEdge,
             WGPUFilterMode_Linear,
             WGPUMipmapFilterMode_Linear,
             4,
             32.0f},
            {"gpu_sampler_ex",
             {0, 2, 1, 4},
             WGPUAddressMode_MirrorRepeat,
             WGPUFilterMode_Nearest,
             WGPUMipmapFilterMode_Linear,
             1,
             32.0f},
            {"gpu_sampler_ex",
             {1, 0, 1, -3},
             WGPUAddressMode_ClampToEdge,
             WGPUFilterMode_Linear,
             WGPUMipmapFilterMode_Linear,
             1,
             32.0f},
            {"gpu_sampler",
             {1, 2},
             WGPUAddressMode_MirrorRepeat,
             WGPUFilterMode_Linear,
             WGPUMipmapFilterMode_Nearest,
             1,
             1.0f},
            {"gpu_sampler",
             {2, 1},
             WGPUAddressMode_Repeat,
             WGPUFilterMode_Nearest,
             WGPUMipmapFilterMode_Nearest,
             1,
             1.0f},
        };
        for (const Row &r : rows) {
            // Picks the two- or four-argument call by the size of the row's argument list.
            Result res = r.args.size() == 4
                             ? call(r.import, {r.args[0], r.args[1], r.args[2], r.args[3]})
                             : call(r.import, {r.args[0], r.args[1]});
            EXPECT_GT(res.value, 0) << r.import;
            const WGPUSamplerDescriptor &d = s->rec.samplers.back();
            EXPECT_EQ(d.addressModeU, r.mode);
            EXPECT_EQ(d.addressModeV, r.mode);
            EXPECT_EQ(d.addressModeW, r.mode);
            EXPECT_EQ(d.magFilter, r.filter);
            EXPECT_EQ(d.minFilter, r.filter);
            EXPECT_EQ(d.mipmapFilter, r.mip);
            EXPECT_EQ(d.maxAnisotropy, r.anisotropy)
                << r.import << " " << r.args[0] << r.args[1] << r.args[2];
            // Every sampler starts its level of detail at 0 and has no compare function.
            EXPECT_EQ(d.lodMinClamp, 0.0f);
            EXPECT_EQ(d.lodMaxClamp, r.lod_max);
            EXPECT_EQ(d.compare, WGPUCompareFunction_Undefined);
        }
        finish(s);
    });
}

TEST(GpuObjects, Shaders) {
    in_child("shaders", [] {
        fake::State *s = started();
        // The text has a NUL after "a", so the three bytes passed in give a one-character module.
        put_bytes(4000, std::string("a\0b", 3));
        // The first shader made in this child takes handle 1 and the second takes 2.
        EXPECT_EQ(value("gpu_shader", {4000, 3}), 1);
        EXPECT_EQ(s->rec.shaders.back(), "a") << "cut at the first NUL";
        put_bytes(4000, "fn main() {}");
        EXPECT_EQ(value("gpu_shader", {4000, 12}), 2);
        EXPECT_EQ(s->rec.shaders.back(), "fn main() {}");
        // Lengths 0 and 1 MiB plus one are refused before any module is made, and no error text is
        // set.
        size_t n = s->rec.shaders.size();
        EXPECT_EQ(value("gpu_shader", {4000, 0}), 0);
        EXPECT_EQ(value("gpu_shader", {4000, (1 << 20) + 1}), 0);
        EXPECT_EQ(s->rec.shaders.size(), n);
        EXPECT_EQ(last_error(), "") << "no text for a length outside 1..1 MiB";
        // 12 bytes starting 11 before the end cross it by one.
        EXPECT_EQ(call("gpu_shader", {end_of_memory() - 11, 12}).trap,
                  "gpu_shader: source out of bounds");
        // A shader the library refuses returns 0 and is logged once with the library's own
        // message.
        s->inject("DeviceCreateShaderModule", fake::INJ_VALIDATION);
        EXPECT_EQ(value("gpu_shader", {4000, 12}), 0);
        EXPECT_EQ(log_count("QUARN GPU: shader failed -- GPU: injected validation error in "
                            "DeviceCreateShaderModule"),
                  1);
        put_bytes(4000, std::string(1, '\0'));
        // A lone NUL passes the length check and cuts to an empty text, which is still handed to
        // the library.
        EXPECT_EQ(value("gpu_shader", {4000, 1}), 0) << "an empty text is the library's to refuse";
        finish(s);
    });
}

// ---- pipelines ----

struct Desc {
    // Matches the description the bridge reads from module memory: ten 32-bit fields in this
    // order, 40 bytes, copied raw by put_desc. buffers and attributes hold module addresses of the
    // vertex tables.
    uint32_t topology = 0, cull = 0, blend = 0, depth_compare = 0, depth_write = 0, format = 0,
             buffer_count = 0, attribute_count = 0, buffers = 0, attributes = 0;
};
// Fixed module addresses for the description, the two entry names, an empty name, the vertex
// buffer and attribute tables, and the shader text.
constexpr uint32_t kDesc = 5000, kVs = 5100, kFs = 5120, kEmpty = 5140, kBufs = 5200, kAttrs = 5300,
                   kShaderSrc = 5600;

// Stores the text and makes a shader from its 11 bytes, without a NUL, and returns the handle.
int32_t shader() {
    put_bytes(kShaderSrc, "shader text");
    return value("gpu_shader", {kShaderSrc, 11});
}
// Copies the struct's bytes as they lie in host memory, so the field order above is the layout the
// bridge sees.
void put_desc(const Desc &d) { memcpy(&g_memory[kDesc], &d, sizeof d); }

TEST(GpuPipelines, RenderPipelineDescriptions) {
    in_child("render pipelines", [] {
        fake::State *s = started();
        int32_t sh = shader();
        name_at(kVs, "vs_main");
        name_at(kFs, "fs_main");
        name_at(kEmpty, "");
        // Two buffers; attributes naming buffer 2 are dropped, two naming buffer 0 keep their order.
        uint32_t bufs[] = {16, 0, 8, 1};
        memcpy(&g_memory[kBufs], bufs, sizeof bufs);
        // Attributes are four words each: shader location, format code, offset and buffer index.
        // Codes 1, 4 and 5 become Float32x2, Unorm8x4 and Uint32, as checked below.
        uint32_t attrs[] = {3, 1, 4,      0, /**/ 0, 2, 0,      2, /**/ 1, 4,
                            8, 1, /**/ 2, 0, 0,      2, /**/ 5, 5, 12,     0};
        memcpy(&g_memory[kAttrs], attrs, sizeof attrs);
        Desc d;
        // Topology 1, cull 2, blend 1, depth compare 1 with writes, and format 1 are expected to
        // give TriangleStrip, Front culling, alpha blending, Less on Depth32Float, and a BGRA8
        // target.
        d.topology = 1, d.cull = 2, d.blend = 1, d.depth_compare = 1, d.depth_write = 1,
        d.format = 1;
        d.buffer_count = 2, d.attribute_count = 5, d.buffers = kBufs, d.attributes = kAttrs;
        put_desc(d);
        EXPECT_GT(value("gpu_render_pipeline", {sh, kVs, kFs, kDesc}), 0) << last_error();
        fake::RenderPipelineRecord p = s->rec.render_pipelines.back();
        // No layout is passed, so the pipeline takes the automatic layout.
        EXPECT_TRUE(p.auto_layout);
        EXPECT_EQ(p.vertex_entry, "vs_main");
        EXPECT_EQ(p.fragment_entry, "fs_main");
        EXPECT_EQ(p.constant_count, 0u);
        ASSERT_EQ(p.buffers.size(), 2u);
        EXPECT_EQ(p.buffers[0].stride, 16u);
        EXPECT_EQ(p.buffers[0].step, WGPUVertexStepMode_Vertex);
        EXPECT_EQ(p.buffers[1].step, WGPUVertexStepMode_Instance);
        ASSERT_EQ(p.buffers[0].attributes.size(), 2u);
        EXPECT_EQ(p.buffers[0].attributes[0].shaderLocation, 3u);
        EXPECT_EQ(p.buffers[0].attributes[0].format, WGPUVertexFormat_Float32x2);
        EXPECT_EQ(p.buffers[0].attributes[0].offset, 4u);
        EXPECT_EQ(p.buffers[0].attributes[1].shaderLocation, 5u);
        EXPECT_EQ(p.buffers[0].attributes[1].format, WGPUVertexFormat_Uint32);
        ASSERT_EQ(p.buffers[1].attributes.size(), 1u);
        EXPECT_EQ(p.buffers[1].attributes[0].format, WGPUVertexFormat_Unorm8x4);
        EXPECT_EQ(p.primitive.topology, WGPUPrimitiveTopology_TriangleStrip);
        EXPECT_EQ(p.primitive.cullMode, WGPUCullMode_Front);
        EXPECT_EQ(p.primitive.frontFace, WGPUFrontFace_CCW);
        EXPECT_EQ(p.primitive.stripIndexFormat, WGPUIndexFormat_Undefined);
        // These parts are fixed: one sample, every mask bit, all four colour channels written,
        // counter-clockwise front faces, and stencil tests that always pass.
        EXPECT_EQ(p.multisample.count, 1u);
        EXPECT_EQ(p.multisample.mask, 0xFFFFFFFFu);
        ASSERT_EQ(p.targets.size(), 1u);
        EXPECT_EQ(p.targets[0].format, WGPUTextureFormat_BGRA8Unorm);
        EXPECT_EQ(p.targets[0].mask, 0xFu);
        ASSERT_TRUE(p.targets[0].has_blend);
        EXPECT_EQ(p.targets[0].blend.color.srcFactor, WGPUBlendFactor_SrcAlpha);
        EXPECT_EQ(p.targets[0].blend.color.dstFactor, WGPUBlendFactor_OneMinusSrcAlpha);
        EXPECT_EQ(p.targets[0].blend.alpha.srcFactor, WGPUBlendFactor_One);
        EXPECT_EQ(p.targets[0].blend.alpha.dstFactor, WGPUBlendFactor_OneMinusSrcAlpha);
        ASSERT_TRUE(p.has_depth);
        EXPECT_EQ(p.depth.format, WGPUTextureFormat_Depth32Float);
        EXPECT_EQ(p.depth.depthCompare, WGPUCompareFunction_Less);
        EXPECT_EQ(p.depth.depthWriteEnabled, WGPUOptionalBool_True);
        EXPECT_EQ(p.depth.stencilFront.compare, WGPUCompareFunction_Always);
        EXPECT_EQ(p.depth.stencilBack.compare, WGPUCompareFunction_Always);

        struct Row {
            Desc d;
            WGPUPrimitiveTopology topology;
            WGPUCullMode cull;
            int blend; // -1 none, else the colour source factor
            WGPUBlendFactor dst;
            bool depth;
            WGPUCompareFunction compare;
        };
        auto desc = [](uint32_t topo, uint32_t cull, uint32_t blend, uint32_t depth) {
            Desc d;
            d.topology = topo, d.cull = cull, d.blend = blend, d.depth_compare = depth;
            return d;
        };
        // Topology 0 and 9 give TriangleList, 2 gives LineList and 3 PointList. Cull 1 gives Back,
        // and 0, 3 and 9 give None. Blend 0 means none, 2 is One/One, and 3 and 9 are One/Zero.
        // Depth compare 0 turns depth off, 2 is LessEqual, 3 Greater and 9 Always. Format 0 is
        // RGBA8, and with depth_write 0 writes stay off.
        const Row rows[] = {
            {desc(0, 0, 0, 0),
             WGPUPrimitiveTopology_TriangleList,
             WGPUCullMode_None,
             -1,
             WGPUBlendFactor_Zero,
             false,
             {}},
            {desc(2, 1, 2, 2), WGPUPrimitiveTopology_LineList, WGPUCullMode_Back,
             WGPUBlendFactor_One, WGPUBlendFactor_One, true, WGPUCompareFunction_LessEqual},
            {desc(3, 3, 3, 3), WGPUPrimitiveTopology_PointList, WGPUCullMode_None,
             WGPUBlendFactor_One, WGPUBlendFactor_Zero, true, WGPUCompareFunction_Greater},
            {desc(9, 9, 9, 9), WGPUPrimitiveTopology_TriangleList, WGPUCullMode_None,
             WGPUBlendFactor_One, WGPUBlendFactor_Zero, true, WGPUCompareFunction_Always},
        };
        for (const Row &r : rows) {
            put_desc(r.d);
            EXPECT_GT(value("gpu_render_pipeline", {sh, kVs, kFs, kDesc}), 0);
            const fake::RenderPipelineRecord &q = s->rec.render_pipelines.back();
            EXPECT_EQ(q.primitive.topology, r.topology);
            EXPECT_EQ(q.primitive.cullMode, r.cull);
            EXPECT_EQ(q.buffers.size(), 0u);
            ASSERT_EQ(q.targets.size(), 1u);
            EXPECT_EQ(q.targets[0].format, WGPUTextureFormat_RGBA8Unorm);
            EXPECT_EQ(q.targets[0].has_blend, r.blend >= 0) << r.d.blend;
            if (r.blend >= 0) {
                EXPECT_EQ(q.targets[0].blend.color.srcFactor, WGPUBlendFactor(r.blend));
                EXPECT_EQ(q.targets[0].blend.color.dstFactor, r.dst);
                EXPECT_EQ(q.targets[0].blend.alpha.dstFactor, r.dst);
                EXPECT_EQ(q.targets[0].blend.color.operation, WGPUBlendOperation_Add);
            }
            EXPECT_EQ(q.has_depth, r.depth) << r.d.depth_compare;
            if (r.depth) {
                EXPECT_EQ(q.depth.depthCompare, r.compare);
                EXPECT_EQ(q.depth.depthWriteEnabled, WGPUOptionalBool_False);
            }
        }
        // Sixteen attributes with zero buffers: the count is within the limit, but with no buffers
        // every buffer index is out of range.
        Desc sixteen;
        sixteen.attribute_count = 16, sixteen.attributes = kAttrs;
        put_desc(sixteen);
        EXPECT_GT(value("gpu_render_pipeline", {sh, kVs, kFs, kDesc}), 0)
            << "16 attributes are accepted";
        EXPECT_EQ(s->rec.render_pipelines.back().buffers.size(), 0u)
            << "with no buffer every attribute is dropped";
        finish(s);
    });
}

TEST(GpuPipelines, TargetLists) {
    in_child("targets", [] {
        fake::State *s = started();
        int32_t sh = shader();
        name_at(kVs, "vs");
        name_at(kFs, "fs");
        name_at(kEmpty, "");
        put_desc(Desc{});
        // The arguments are shader, vertex entry, fragment entry, description, format table
        // address and count. An empty fragment name leaves out the fragment stage; depth compare 0
        // still yields a depth stage, set to Always.
        EXPECT_GT(value("gpu_render_pipeline_targets", {sh, kVs, kEmpty, kDesc, 0, 0}), 0);
        fake::RenderPipelineRecord p = s->rec.render_pipelines.back();
        EXPECT_FALSE(p.has_fragment) << "depth only";
        ASSERT_TRUE(p.has_depth);
        EXPECT_EQ(p.depth.depthCompare, WGPUCompareFunction_Always);
        // A named fragment entry with zero targets gives a fragment stage with no colour outputs,
        // and the depth stage is kept.
        EXPECT_GT(value("gpu_render_pipeline_targets", {sh, kVs, kFs, kDesc, 0, 0}), 0);
        p = s->rec.render_pipelines.back();
        EXPECT_TRUE(p.has_fragment);
        EXPECT_EQ(p.targets.size(), 0u);
        EXPECT_TRUE(p.has_depth);
        // Codes 0 to 7 are stored as 32-bit words at 5400. They map like texture formats: 6 gives
        // Depth32Float and 7 gives Undefined.
        uint32_t codes[] = {0, 1, 2, 3, 4, 5, 6, 7};
        memcpy(&g_memory[5400], codes, sizeof codes);
        Desc d;
        d.format = 3; // ignored by the targets variant
        put_desc(d);
        // The library refuses this description and the call returns 0, but the record still shows
        // what was built: eight targets and no depth stage.
        EXPECT_EQ(value("gpu_render_pipeline_targets", {sh, kVs, kFs, kDesc, 5400, 8}), 0)
            << "codes 6 and 7 make targets the library refuses";
        p = s->rec.render_pipelines.back();
        const WGPUTextureFormat want[] = {
            WGPUTextureFormat_RGBA8Unorm,   WGPUTextureFormat_BGRA8Unorm,
            WGPUTextureFormat_R8Unorm,      WGPUTextureFormat_R32Float,
            WGPUTextureFormat_RGBA16Float,  WGPUTextureFormat_RGBA32Float,
            WGPUTextureFormat_Depth32Float, WGPUTextureFormat_Undefined};
        ASSERT_EQ(p.targets.size(), 8u);
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(p.targets[i].format, want[i]) << i;
        EXPECT_FALSE(p.has_depth);
        EXPECT_EQ(
            log_count(
                "QUARN GPU: render pipeline failed -- GPU: render pipeline: invalid description"),
            1);
        // With only the first two codes, RGBA8 and BGRA8, the pipeline is made.
        EXPECT_GT(value("gpu_render_pipeline_targets", {sh, kVs, kFs, kDesc, 5400, 2}), 0);
        // 9 targets is over the limit of 8, and the call traps before any format is read.
        EXPECT_EQ(call("gpu_render_pipeline_targets", {sh, kVs, kFs, kDesc, 5400, 9}).trap,
                  "gpu_render_pipeline_targets: 0 to 8 targets");
        // Two 4-byte codes starting 4 before the end cross it.
        EXPECT_EQ(
            call("gpu_render_pipeline_targets", {sh, kVs, kFs, kDesc, end_of_memory() - 4, 2}).trap,
            "gpu_render_pipeline_targets: formats out of bounds");
        finish(s);
    });
}

TEST(GpuPipelines, RenderPipelineRefusals) {
    in_child("refusals", [] {
        fake::State *s = started();
        int32_t sh = shader();
        name_at(kVs, "vs");
        name_at(kFs, "fs");
        Desc d;
        put_desc(d);
        const std::string oob = "gpu_render_pipeline: description out of bounds";
        // A 40-byte description starting 39 before the end overruns by one. Names out of bounds
        // get the same message.
        EXPECT_EQ(call("gpu_render_pipeline", {sh, kVs, kFs, end_of_memory() - 39}).trap, oob);
        EXPECT_EQ(call("gpu_render_pipeline", {sh, end_of_memory(), kFs, kDesc}).trap, oob);
        // Sixteen 'x' bytes running up to the end leave the fragment name without a terminator.
        memset(&g_memory[end_of_memory() - 16], 'x', 16);
        EXPECT_EQ(call("gpu_render_pipeline", {sh, kVs, end_of_memory() - 16, kDesc}).trap, oob)
            << "a name with no NUL before the end of memory";
        // Zeroing the last byte ends the name after 15 'x', so it can be read.
        g_memory[end_of_memory() - 1] = 0;
        EXPECT_GT(value("gpu_render_pipeline", {sh, kVs, end_of_memory() - 16, kDesc}), 0);
        EXPECT_EQ(s->rec.render_pipelines.back().fragment_entry, std::string(15, 'x'));
        // 5 vertex buffers is over the limit, and at 586 17 attributes is one past the 16 accepted
        // earlier.
        d.buffer_count = 5;
        put_desc(d);
        EXPECT_EQ(call("gpu_render_pipeline", {sh, kVs, kFs, kDesc}).trap,
                  "gpu_render_pipeline: too many vertex buffers or attributes");
        d.buffer_count = 0, d.attribute_count = 17;
        put_desc(d);
        EXPECT_EQ(call("gpu_render_pipeline", {sh, kVs, kFs, kDesc}).trap,
                  "gpu_render_pipeline: too many vertex buffers or attributes");
        // Two attributes at 16 bytes each need 32 bytes, one more than remains. At 594 one buffer
        // needs 8 bytes, and only 7 remain.
        d.attribute_count = 2, d.attributes = end_of_memory() - 31;
        put_desc(d);
        EXPECT_EQ(call("gpu_render_pipeline", {sh, kVs, kFs, kDesc}).trap,
                  "gpu_render_pipeline: vertex layout out of bounds");
        d.attribute_count = 0, d.buffer_count = 1, d.buffers = end_of_memory() - 7;
        put_desc(d);
        EXPECT_EQ(call("gpu_render_pipeline", {sh, kVs, kFs, kDesc}).trap,
                  "gpu_render_pipeline: vertex layout out of bounds");
        EXPECT_EQ(value("gpu_available"), 1) << "the lock was released before the trap";
        put_desc(Desc{});
        // No object holds sh + 1, so the shader lookup fails with error text and no trap.
        EXPECT_EQ(value("gpu_render_pipeline", {sh + 1, kVs, kFs, kDesc}), 0);
        EXPECT_EQ(last_error(), "gpu_render_pipeline: not a shader");
        s->inject("DeviceCreateRenderPipeline", fake::INJ_VALIDATION);
        EXPECT_EQ(value("gpu_render_pipeline", {sh, kVs, kFs, kDesc}), 0);
        EXPECT_EQ(log_count("QUARN GPU: render pipeline failed -- GPU: injected validation error "
                            "in DeviceCreateRenderPipeline"),
                  1);
        finish(s); // the refused pipeline was released
    });
}

TEST(GpuPipelines, ComputePipelines) {
    in_child("compute", [] {
        fake::State *s = started();
        int32_t sh = shader();
        name_at(kVs, "main");
        // The compute stage's entry name is read from module memory and recorded as given.
        EXPECT_GT(value("gpu_compute_pipeline", {sh, kVs}), 0);
        EXPECT_EQ(s->rec.compute_entries.back(), "main");
        EXPECT_EQ(value("gpu_compute_pipeline", {99, kVs}), 0);
        EXPECT_EQ(last_error(), "gpu_compute_pipeline: not a shader");
        // The entry name's address is the end of memory itself, so not even one byte can be read.
        EXPECT_EQ(call("gpu_compute_pipeline", {sh, end_of_memory()}).trap,
                  "gpu_compute_pipeline: entry point out of bounds");
        // Three 'q' bytes with no NUL before the end are refused like an address past the end.
        memset(&g_memory[end_of_memory() - 3], 'q', 3);
        EXPECT_EQ(call("gpu_compute_pipeline", {sh, end_of_memory() - 3}).trap,
                  "gpu_compute_pipeline: entry point out of bounds");
        // A null pipeline from the library makes the call return 0.
        s->inject("DeviceCreateComputePipeline", fake::INJ_NULL);
        EXPECT_EQ(value("gpu_compute_pipeline", {sh, kVs}), 0);
        finish(s);
    });
}

TEST(GpuPipelines, BindGroups) {
    in_child("bind groups", [] {
        fake::State *s = started();
        int32_t sh = shader();
        name_at(kVs, "main");
        int32_t cp = value("gpu_compute_pipeline", {sh, kVs});
        int32_t buf = value("gpu_buffer", {1024, 8});
        int32_t tex = value("gpu_texture", {4, 4, 0, 1});
        int32_t smp = value("gpu_sampler", {1, 1});
        // Each binding is five words: binding number, kind, handle, offset and size. Kind 0 is a
        // buffer and 1 a texture; here kind 7 is taken as a sampler, as kind 2 is in the refusal
        // rows.
        uint32_t entries[] = {0,      0, uint32_t(buf), 256, 0, /**/ 1, 0, uint32_t(buf), 16, 32,
                              /**/ 2, 1, uint32_t(tex), 0,   0,
                              /**/ 3, 7, uint32_t(smp), 0,   0};
        memcpy(&g_memory[6000], entries, sizeof entries);
        // Group 2 of the compute pipeline: the layout for that group index comes from the
        // pipeline.
        EXPECT_GT(value("gpu_bind_group", {cp, 2, 6000, 4}), 0) << last_error();
        EXPECT_EQ(s->rec.layout_groups.back(), 2u);
        const std::vector<WGPUBindGroupEntry> &e = s->rec.bind_groups.back();
        ASSERT_EQ(e.size(), 4u);
        // The buffer is 1024 bytes and the offset is 256, so size 0 becomes 1024 - 256 = 768.
        EXPECT_EQ(e[0].offset, 256u);
        EXPECT_EQ(e[0].size, 768u) << "size 0 binds the rest of the buffer";
        EXPECT_EQ(e[1].size, 32u);
        // A texture binds through the view stored in its table entry.
        EXPECT_EQ(e[2].textureView, gpu::g_objects[tex].view);
        EXPECT_EQ(e[3].binding, 3u);
        EXPECT_NE(e[3].sampler, nullptr);
        std::string before = last_error();
        size_t groups = s->rec.bind_groups.size();
        // Groups 4 and -1 fall outside 0..3, and counts 0 and 17 fall outside 1..16. All four
        // return 0 without changing the error text and without making a group.
        EXPECT_EQ(value("gpu_bind_group", {cp, 4, 6000, 1}), 0);
        EXPECT_EQ(value("gpu_bind_group", {cp, -1, 6000, 1}), 0);
        EXPECT_EQ(value("gpu_bind_group", {cp, 0, 6000, 0}), 0);
        EXPECT_EQ(value("gpu_bind_group", {cp, 0, 6000, 17}), 0);
        EXPECT_EQ(last_error(), before) << "no text for a group index or count out of range";
        EXPECT_EQ(s->rec.bind_groups.size(), groups);
        // Two 20-byte bindings need 40 bytes, but only 39 remain.
        EXPECT_EQ(call("gpu_bind_group", {cp, 0, end_of_memory() - 39, 2}).trap,
                  "gpu_bind_group: bindings out of bounds");
        EXPECT_EQ(value("gpu_bind_group", {buf, 0, 6000, 1}), 0);
        EXPECT_EQ(last_error(), "gpu_bind_group: not a pipeline");
        struct Bad {
            uint32_t kind, handle;
            const char *error;
        };
        // Each bad row puts a valid buffer binding first and a mismatched handle second, so the
        // kind check runs on every entry.
        for (const Bad &b : {Bad{0, uint32_t(tex), "gpu_bind_group: not a buffer"},
                             Bad{1, uint32_t(buf), "gpu_bind_group: not a texture"},
                             Bad{2, uint32_t(tex), "gpu_bind_group: not a sampler"}}) {
            uint32_t one[] = {0, 0, uint32_t(buf), 0, 0, /**/ 1, b.kind, b.handle, 0, 0};
            memcpy(&g_memory[6200], one, sizeof one);
            EXPECT_EQ(value("gpu_bind_group", {cp, 0, 6200, 2}), 0);
            EXPECT_EQ(last_error(), b.error);
        }
        // Offset 2048 lies past the end of a 1024-byte buffer. The entry goes to the library with
        // size 0, and the call returns 0.
        uint32_t past[] = {0, 0, uint32_t(buf), 2048, 0};
        memcpy(&g_memory[6300], past, sizeof past);
        EXPECT_EQ(value("gpu_bind_group", {cp, 0, 6300, 1}), 0);
        EXPECT_EQ(s->rec.bind_groups.back()[0].size, 0u) << "an offset past the end binds nothing";
        name_at(kFs, "fs");
        put_desc(Desc{});
        // A render pipeline's layout works too, here for group 1.
        int32_t rp = value("gpu_render_pipeline", {sh, kVs, kFs, kDesc});
        EXPECT_GT(value("gpu_bind_group", {rp, 1, 6000, 1}), 0);
        EXPECT_EQ(s->rec.layout_groups.back(), 1u);
        finish(s); // every layout reference was released
    });
}

TEST(GpuPipelines, MipGeneration) {
    in_child("mips", [] {
        fake::State *s = started();
        // A 5x3 texture with three levels: 5x3, 2x1 and 1x1.
        int32_t t = value("gpu_texture_mips", {5, 3, 0, 1, 3});
        ASSERT_GT(t, 0);
        size_t passes = s->rec.passes.size();
        // Each level after the first is drawn from the one above it, one render pass per level, so
        // levels 1 and 2 take two passes.
        call("gpu_generate_mips", {t});
        EXPECT_EQ(last_error(), "");
        ASSERT_EQ(s->rec.passes.size(), passes + 2);
        WGPUTexture tex = static_cast<WGPUTexture>(gpu::g_objects[t].object);
        for (int i = 0; i < 2; i++) {
            const fake::PassRecord &p = s->rec.passes[passes + i];
            ASSERT_EQ(p.colors.size(), 1u);
            EXPECT_EQ(p.colors[0].texture, tex);
            EXPECT_EQ(p.colors[0].level, uint32_t(i + 1));
            // Each pass clears its target level, with alpha 0, and stores the result.
            EXPECT_EQ(p.colors[0].load, WGPULoadOp_Clear);
            EXPECT_EQ(p.colors[0].store, WGPUStoreOp_Store);
            EXPECT_EQ(p.colors[0].depth_slice, WGPU_DEPTH_SLICE_UNDEFINED);
            EXPECT_EQ(p.colors[0].clear.a, 0.0);
            EXPECT_FALSE(p.has_depth);
            EXPECT_FALSE(p.has_timestamps);
            // Each pass draws three vertices with no vertex buffer bound, so the triangle comes
            // from the shader alone.
            EXPECT_EQ(p.commands,
                      (std::vector<std::string>{"SetPipeline", "SetBindGroup 0", "Draw 3 1 0 0"}));
            EXPECT_EQ(p.encoder, gpu::g_encoder) << "recorded into the shared encoder";
        }
        // The mip pipeline uses the entries vs and fs, targets the texture's format, and has no
        // blending or depth.
        const fake::RenderPipelineRecord &mp = s->rec.render_pipelines.back();
        EXPECT_EQ(mp.vertex_entry, "vs");
        EXPECT_EQ(mp.fragment_entry, "fs");
        ASSERT_EQ(mp.targets.size(), 1u);
        EXPECT_EQ(mp.targets[0].format, WGPUTextureFormat_RGBA8Unorm);
        EXPECT_FALSE(mp.targets[0].has_blend);
        EXPECT_FALSE(mp.has_depth);
        EXPECT_EQ(mp.primitive.cullMode, WGPUCullMode_None);
        // Only one shader exists, the mip shader, because this child made none of its own.
        EXPECT_EQ(s->rec.shaders.size(), 1u);
        size_t views = s->rec.views.size();
        // A second call reuses the cached shader and pipeline but makes fresh views, two per level
        // drawn: four here.
        call("gpu_generate_mips", {t});
        EXPECT_EQ(s->rec.shaders.size(), 1u) << "the shader and the pipeline are kept";
        EXPECT_EQ(s->rec.render_pipelines.size(), 1u);
        ASSERT_EQ(s->rec.views.size(), views + 4);
        // The second new view covers exactly level 1 as a plain 2D colour view.
        const WGPUTextureViewDescriptor &v = s->rec.views[views + 1];
        EXPECT_EQ(v.baseMipLevel, 1u);
        EXPECT_EQ(v.mipLevelCount, 1u);
        EXPECT_EQ(v.arrayLayerCount, 1u);
        EXPECT_EQ(v.dimension, WGPUTextureViewDimension_2D);
        EXPECT_EQ(v.aspect, WGPUTextureAspect_All);
        EXPECT_EQ(v.format, WGPUTextureFormat_RGBA8Unorm);

        const std::string refused =
            "gpu_generate_mips: not a texture with levels, in RGBA8, BGRA8, R8 or RGBA16F";
        // The refused handles are a one-level texture, an R32Float chain, a buffer, 0, and 4095,
        // which holds no object here.
        for (int32_t h :
             {value("gpu_texture", {1, 1, 0, 1}), value("gpu_texture_mips", {4, 4, 3, 1, 0}),
              value("gpu_buffer", {16, 0}), 0, 4095}) {
            call("gpu_generate_mips", {h});
            EXPECT_EQ(last_error(), refused) << h;
        }
        int32_t r8 = value("gpu_texture_mips", {4, 4, 2, 0, 0});
        // When pipeline creation fails it is logged and nothing is drawn or cached, so the next
        // call builds the pipeline again and draws.
        s->inject("DeviceCreateRenderPipeline", fake::INJ_VALIDATION);
        passes = s->rec.passes.size();
        call("gpu_generate_mips", {r8});
        EXPECT_EQ(log_count("QUARN GPU: mipmap pipeline failed -- GPU: injected validation error "
                            "in DeviceCreateRenderPipeline"),
                  1);
        EXPECT_EQ(s->rec.passes.size(), passes) << "nothing is recorded";
        call("gpu_generate_mips", {r8});
        EXPECT_EQ(s->rec.passes.size(), passes + 2) << "the next call tries again";
        EXPECT_EQ(s->rec.render_pipelines.back().targets[0].format, WGPUTextureFormat_R8Unorm);
        finish(s);
    });
    // When the shader is refused, the first call logs and draws nothing. The second makes the
    // shader again, giving two shader records, and draws both passes of the 4x4.
    in_child("mip shader refused", [] {
        fake::State *s = started();
        int32_t t = value("gpu_texture_mips", {4, 4, 1, 0, 0});
        s->inject("DeviceCreateShaderModule", fake::INJ_VALIDATION);
        call("gpu_generate_mips", {t});
        EXPECT_EQ(log_count("QUARN GPU: mipmap shader failed -- GPU: injected validation error in "
                            "DeviceCreateShaderModule"),
                  1);
        EXPECT_EQ(s->rec.passes.size(), 0u);
        call("gpu_generate_mips", {t});
        EXPECT_EQ(s->rec.shaders.size(), 2u);
        EXPECT_EQ(s->rec.passes.size(), 2u);
        finish(s);
    });
}

// ---- every GPU import checks module memory before anything else ----

struct TrapRow {
    // Arguments are 64-bit so values past the end can be written; they are cut to 32 bits when
    // passed. trap is the expected trap text.
    const char *import;
    std::vector<int64_t> args;
    const char *trap;
    bool without_library =
        true; // false: the check comes after the start, as the import's order says
};

// Each row hands one import a memory range or count that cannot be valid. end is read once, so all
// rows share it.
std::vector<TrapRow> trap_rows() {
    const int64_t end = end_of_memory();
    // gpu_bind_group at end-19 with one 20-byte binding overruns by one. The description at 7000
    // has five vertex buffers. The targets description at end-1 cannot hold 40 bytes.
    // gpu_pass_targets and gpu_bundle_begin refuse counts of -1 and 9.
    return {
        {"gpu_error", {0xFFFFFFF0ll, 10}, "gpu_error: buffer out of bounds"},
        {"gpu_buffer_write", {1, 0, end - 3, 4}, "gpu_buffer_write: data out of bounds"},
        {"gpu_buffer_read", {1, 0, end - 3, 4}, "gpu_buffer_read: buffer out of bounds"},
        {"gpu_shader", {end - 1, 2}, "gpu_shader: source out of bounds"},
        {"gpu_render_pipeline",
         {1, kVs, kFs, end - 39},
         "gpu_render_pipeline: description out of bounds"},
        {"gpu_render_pipeline",
         {1, end, kFs, kDesc},
         "gpu_render_pipeline: description out of bounds"},
        {"gpu_render_pipeline",
         {1, kVs, kFs, 7000},
         "gpu_render_pipeline: too many vertex buffers or attributes"},
        {"gpu_render_pipeline_targets",
         {1, kVs, kFs, kDesc, 0, 9},
         "gpu_render_pipeline_targets: 0 to 8 targets"},
        {"gpu_render_pipeline_targets",
         {1, kVs, kFs, kDesc, end - 4, 2},
         "gpu_render_pipeline_targets: formats out of bounds"},
        {"gpu_render_pipeline_targets",
         {1, kVs, kFs, end - 1, 0, 0},
         "gpu_render_pipeline: description out of bounds"},
        {"gpu_compute_pipeline", {1, end + 5}, "gpu_compute_pipeline: entry point out of bounds"},
        {"gpu_bind_group", {1, 0, end - 19, 1}, "gpu_bind_group: bindings out of bounds"},
        {"gpu_pass_targets", {end - 3, 1, 0, 0, 0}, "gpu_pass_targets: targets out of bounds"},
        {"gpu_pass_targets", {0, -1, 0, 0, 0}, "gpu_pass_targets: 0 to 8 targets"},
        {"gpu_times", {end - 4, 2}, "gpu_times: buffer out of bounds"},
        {"gpu_times", {end - 100, 40}, "gpu_times: buffer out of bounds"},
        {"gpu_bundle_begin", {end - 3, 2, 0}, "gpu_bundle_begin: formats out of bounds"},
        {"gpu_bundle_begin", {0, 9, 0}, "gpu_bundle_begin: 0 to 8 targets"},
        {"gpu_texture_write",
         {1, 0, 0, 1, 1, end, 0},
         "gpu_texture_write: pixels out of bounds",
         false},
    };
}

// Writes what the rows read: the two names, an all-zero description at kDesc, and at 7000 a
// description with five vertex buffers for the count row.
void setup_trap_memory() {
    name_at(kVs, "vs");
    name_at(kFs, "fs");
    put_desc(Desc{});
    Desc many;
    many.buffer_count = 5;
    memcpy(&g_memory[7000], &many, sizeof many);
}

// Without the library the bridge cannot start, yet each bounds or count check must still trap.
// gpu_texture_write checks after the start, so it returns no trap here.
TEST(GpuMemoryChecks, TrapFirstWithoutALibrary) {
    in_child("no library", [] {
        load(NO_LIBRARY);
        setup_trap_memory();
        for (const TrapRow &r : trap_rows()) {
            // Calls the host function directly, so the arguments arrive exactly as given.
            wrt::HostFunc fn = gpu_import(r.import);
            std::vector<wrt::Val> a;
            for (int64_t v : r.args)
                a.push_back(wrt::I32(int32_t(v)));
            // Pads to eight arguments with zeros, enough for the longest import here.
            a.resize(8);
            wrt::Val res = wrt::I32(0);
            // The caller context is null. A non-null return is the trap text.
            const char *t = fn(nullptr, a.data(), &res);
            EXPECT_EQ(std::string(t ? t : ""), r.without_library ? r.trap : "") << r.import;
        }
        // The traps came before the start: only the rows that check after it started the bridge.
        EXPECT_EQ(log_text(), "this Vantrel has no GPU support installed (libwgpu_native.so)\n");
        // With the bridge unavailable, calls with in-bounds memory return 0 without a trap.
        EXPECT_EQ(value("gpu_times", {end_of_memory() - 8, 2}), 0);
        EXPECT_EQ(value("gpu_bind_group", {1, 0, 0, 1}), 0);
    });
}

TEST(GpuMemoryChecks, TrapWithTheLibraryToo) {
    in_child("double", [] {
        fake::State *s = started();
        setup_trap_memory();
        // The shader and the texture take handles 1 and 2, so rows that name handle 1 reach a real
        // shader.
        int32_t sh = shader();
        int32_t t = value("gpu_texture", {1, 1, 0, 0});
        EXPECT_EQ(sh, 1);
        EXPECT_EQ(t, 2);
        size_t lines = g_log.size();
        for (const TrapRow &r : trap_rows()) {
            std::vector<int64_t> args = r.args;
            // The texture row gets the real texture, so its bounds check runs on a valid handle.
            if (std::string(r.import) == "gpu_texture_write")
                args[0] = t;
            wrt::HostFunc fn = gpu_import(r.import);
            std::vector<wrt::Val> a;
            for (int64_t v : args)
                a.push_back(wrt::I32(int32_t(v)));
            a.resize(8);
            wrt::Val res = wrt::I32(0);
            const char *tr = fn(nullptr, a.data(), &res);
            EXPECT_EQ(std::string(tr ? tr : ""), r.trap) << r.import;
        }
        // The log has not grown, so each trap came before anything could log.
        EXPECT_EQ(g_log.size(), lines) << log_text();
        finish(s);
    });
}

} // namespace
