// A part of the body of one kernel variant (core/kernel_variant.hpp), which
// includes it after the variant's target pragma; not a header of its own.

namespace velora {
namespace {

// ---- dropout's masks ----------------------------------------------------------
// Element e of a layer application takes a 32-bit draw u(e) from Philox4x64-10
// (core/philox.hpp): key (seed, 0), counter (⌊e / 8⌋, step, application, 0),
// and of that block's four words, word ⌊(e mod 8) / 2⌋, its low half for an
// even e and its high half for an odd one. It is kept when u(e) < keep_below,
// and then multiplied by scale; otherwise it becomes 0 (x · 0, so an infinite
// or NaN input gives NaN, as PyTorch's dropout does).
//
// The draws depend on the key and e alone, so the mask is the same however a
// pass is cut and whichever thread draws it; the blocks are drawn first, in
// integer arithmetic, and the elements then pass through in vectors.

constexpr Index mask_chunk = 512;  // elements whose draws are held at once

void draw_chunk(std::uint32_t* draws, std::uint64_t first, Index count, const MaskDraw& draw) {
    const PhiloxKey key{{draw.seed, 0}};
    std::uint64_t block = first / 8;
    const std::uint64_t skipped = first % 8;  // draws of the first block before `first`
    for (Index done = 0; done < count; ++block) {
        const PhiloxBlock words = philox4x64({{block, draw.step, draw.application, 0}}, key);
        for (std::uint64_t r = done == 0 ? skipped : 0; r < 8 && done < count; ++r, ++done)
            draws[done] = static_cast<std::uint32_t>(words.word[r / 2] >> (32 * (r % 2)));
    }
}

void dropout_forward(const float* __restrict x, float* __restrict out, float* __restrict mask, Index size,
                     const MaskDraw& draw) {
    alignas(64) std::uint32_t draws[mask_chunk];
    const float scale = draw.scale;
    const std::uint32_t keep_below = draw.keep_below;
    for (Index start = 0; start < size; start += mask_chunk) {
        const Index count = std::min(mask_chunk, size - start);
        draw_chunk(draws, draw.first_element + static_cast<std::uint64_t>(start), count, draw);
        for (Index k = 0; k < count; ++k) {
            const float m = draws[k] < keep_below ? scale : 0.0f;
            mask[start + k] = m;
            out[start + k] = x[start + k] * m;
        }
    }
}

}  // namespace
}  // namespace velora
