// The encoder's codebook search reads the book's entries through two views made for speed: each
// half's source read backwards (plain segments side by side) and the repeated-lag entries sample
// by sample. Both must give exactly the samples Vector gives (which the decoder builds too), for
// every entry of every book shape the coder uses, or the encoder scores other vectors than it
// sends.
#include "ilbc_codebook.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using VkxIlbc::Codebook;
using VkxIlbc::kCodebookMemory;
using VkxIlbc::kSubBlock;

bool SameBits(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(IlbcCodebookViews, ReversedSourceAndRepeatedRowsGiveEveryEntrysSamples) {
  struct Shape {
    const char* name;
    int memoryLength;
    int length;
  };
  // Sub-blocks coded from the full history, and the start pair's remainder (22 or 23 samples
  // from the state memory).
  const Shape shapes[] = {{"sub_block", kCodebookMemory, kSubBlock},
                          {"state_22", VkxIlbc::kStateCodebookMemory, 22},
                          {"state_23", VkxIlbc::kStateCodebookMemory, 23}};
  std::uint32_t seed = 5;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::vector<float> memory(static_cast<std::size_t>(shape.memoryLength));
    for (float& m : memory) {
      seed = seed * 1664525u + 1013904223u;
      m = static_cast<float>(static_cast<std::int32_t>(seed >> 9) - (1 << 22)) / 1024.0f;
    }
    const Codebook book(memory.data(), shape.memoryLength, shape.length);
    ASSERT_EQ(book.size(), 2 * book.half());
    const int repeated = book.half() - book.plain();
    EXPECT_EQ(repeated, shape.length == kSubBlock ? kSubBlock / 2 : 0);
    for (int part = 0; part < 2; ++part) {
      float reversed[kCodebookMemory + kSubBlock] = {};
      book.Reversed(part, reversed);
      std::vector<float> rows(static_cast<std::size_t>(shape.length) * kSubBlock, -1.0f);
      book.RepeatedRows(reversed, rows.data(), kSubBlock);
      for (int i = 0; i < book.half(); ++i) {
        float entry[kSubBlock];
        book.Vector(part * book.half() + i, entry);
        for (int n = 0; n < shape.length; ++n) {
          const float viewed =
              i < book.plain() ? reversed[shape.length - 1 - n + i]
                               : rows[static_cast<std::size_t>(n) * kSubBlock + (i - book.plain())];
          ASSERT_TRUE(SameBits(viewed, entry[n])) << "part " << part << " entry " << i << " sample "
                                                  << n << ": " << viewed << " vs " << entry[n];
        }
      }
    }
  }
}

} // namespace
