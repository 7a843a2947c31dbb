#include "ilbc_encoder.h"

#include "ilbc_codebook.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace VkxIlbc {
namespace {

constexpr float kPi = 3.14159265358979f;
constexpr int kLookBack = 60;

// Sums over n < length of x[n] * v[n], or of v[n] * v[n] where x is null, for `lanes` vectors
// side by side (a multiple of 8), sample n of them at rows[n * step + lane]; each sum taken in
// sample order from zero: the same products and additions as one vector at a time. Written to
// out[0..lanes). Up to four registers of lanes are summed in one pass over the samples, so that
// their additions do not wait for each other.
#if defined(__SSE2__)
template <bool kSquares, int kRegisters>
void LaneBlock(const float* rows, std::ptrdiff_t step, const float* x, int length, float* out) {
  __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), s2 = _mm_setzero_ps(), s3 = _mm_setzero_ps();
  for (int n = 0; n < length; ++n) {
    const float* row = rows + n * step;
    const __m128 xn = kSquares ? _mm_setzero_ps() : _mm_set1_ps(x[n]);
    const __m128 v0 = _mm_loadu_ps(row);
    s0 = _mm_add_ps(s0, _mm_mul_ps(kSquares ? v0 : xn, v0));
    if constexpr (kRegisters > 1) {
      const __m128 v1 = _mm_loadu_ps(row + 4);
      s1 = _mm_add_ps(s1, _mm_mul_ps(kSquares ? v1 : xn, v1));
    }
    if constexpr (kRegisters > 2) {
      const __m128 v2 = _mm_loadu_ps(row + 8);
      s2 = _mm_add_ps(s2, _mm_mul_ps(kSquares ? v2 : xn, v2));
    }
    if constexpr (kRegisters > 3) {
      const __m128 v3 = _mm_loadu_ps(row + 12);
      s3 = _mm_add_ps(s3, _mm_mul_ps(kSquares ? v3 : xn, v3));
    }
  }
  _mm_storeu_ps(out, s0);
  if constexpr (kRegisters > 1) {
    _mm_storeu_ps(out + 4, s1);
  }
  if constexpr (kRegisters > 2) {
    _mm_storeu_ps(out + 8, s2);
  }
  if constexpr (kRegisters > 3) {
    _mm_storeu_ps(out + 12, s3);
  }
}
#endif

template <bool kSquares>
void LaneSums(const float* rows, std::ptrdiff_t step, int lanes, const float* x, int length,
              float* out) {
#if defined(__SSE2__)
  int i = 0;
  for (; i + 16 <= lanes; i += 16) {
    LaneBlock<kSquares, 4>(rows + i, step, x, length, out + i);
  }
  if (i < lanes) { // eight lanes left
    LaneBlock<kSquares, 2>(rows + i, step, x, length, out + i);
  }
#else
  for (int i = 0; i < lanes; ++i) {
    float sum = 0.0f;
    for (int n = 0; n < length; ++n) {
      const float v = rows[n * step + i];
      sum += (kSquares ? v : x[n]) * v;
    }
    out[i] = sum;
  }
#endif
}

#if defined(__x86_64__)
// The same with eight lanes to a register where the processor has them: each lane's products
// and sums are the same single-precision operations as with four (no fused multiply-add), so the
// bits are too.
template <bool kSquares, int kRegisters>
__attribute__((target("avx"))) void LaneBlockWide(const float* rows, std::ptrdiff_t step,
                                                  const float* x, int length, float* out) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(),
         s3 = _mm256_setzero_ps();
  for (int n = 0; n < length; ++n) {
    const float* row = rows + n * step;
    const __m256 xn = kSquares ? _mm256_setzero_ps() : _mm256_set1_ps(x[n]);
    const __m256 v0 = _mm256_loadu_ps(row);
    s0 = _mm256_add_ps(s0, _mm256_mul_ps(kSquares ? v0 : xn, v0));
    if constexpr (kRegisters > 1) {
      const __m256 v1 = _mm256_loadu_ps(row + 8);
      s1 = _mm256_add_ps(s1, _mm256_mul_ps(kSquares ? v1 : xn, v1));
    }
    if constexpr (kRegisters > 2) {
      const __m256 v2 = _mm256_loadu_ps(row + 16);
      s2 = _mm256_add_ps(s2, _mm256_mul_ps(kSquares ? v2 : xn, v2));
    }
    if constexpr (kRegisters > 3) {
      const __m256 v3 = _mm256_loadu_ps(row + 24);
      s3 = _mm256_add_ps(s3, _mm256_mul_ps(kSquares ? v3 : xn, v3));
    }
  }
  _mm256_storeu_ps(out, s0);
  if constexpr (kRegisters > 1) {
    _mm256_storeu_ps(out + 8, s1);
  }
  if constexpr (kRegisters > 2) {
    _mm256_storeu_ps(out + 16, s2);
  }
  if constexpr (kRegisters > 3) {
    _mm256_storeu_ps(out + 24, s3);
  }
}

template <bool kSquares>
__attribute__((target("avx"))) void LaneSumsWide(const float* rows, std::ptrdiff_t step, int lanes,
                                                 const float* x, int length, float* out) {
  int i = 0;
  for (; i + 32 <= lanes; i += 32) {
    LaneBlockWide<kSquares, 4>(rows + i, step, x, length, out + i);
  }
  switch ((lanes - i) / 8) {
  case 3:
    LaneBlockWide<kSquares, 3>(rows + i, step, x, length, out + i);
    break;
  case 2:
    LaneBlockWide<kSquares, 2>(rows + i, step, x, length, out + i);
    break;
  case 1:
    LaneBlockWide<kSquares, 1>(rows + i, step, x, length, out + i);
    break;
  default:
    break;
  }
}
#endif

void Sums(const float* rows, std::ptrdiff_t step, int lanes, const float* x, int length,
          float* out) {
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx");
  if (wide) {
    x ? LaneSumsWide<false>(rows, step, lanes, x, length, out)
      : LaneSumsWide<true>(rows, step, lanes, x, length, out);
    return;
  }
#endif
  x ? LaneSums<false>(rows, step, lanes, x, length, out)
    : LaneSums<true>(rows, step, lanes, x, length, out);
}

// What the search reads of the book, built once per target (all three stages search the same
// book): each half's source read backwards, from which its plain segments are read directly
// (sample n of segment i sits at length - 1 - n + i, so sample n of the segments side by side is
// the run from length - 1 - n on); its repeated-lag entries sample by sample; and every entry's
// energy.
struct BookView {
  static constexpr int kMaxVectors = 2 * kStandardBookHalf;
  static constexpr int kMaxRepeated = 24; // 20 entries, rounded up to a multiple of 8
  // Slack after the last entry: lanes are summed eight at a time.
  static constexpr int kSlots = kMaxVectors + kMaxRepeated;
  alignas(32) float reversed[2][kCodebookMemory + kSubBlock + 8];
  alignas(32) float repeated[kSubBlock][2 * kMaxRepeated];
  alignas(32) float energies[kSlots];
  int size = 0;
  int padded = 0; // size rounded up to a multiple of 4; entries past size have no energy
  int plain = 0;
  int half = 0;
  int length = 0;

  void Build(const Codebook& book, int targetLength) {
    size = book.size();
    padded = (size + 3) & ~3;
    plain = book.plain();
    half = book.half();
    length = targetLength;
    const int memoryLength = book.memoryLength();
    for (int part = 0; part < 2; ++part) {
      book.Reversed(part, reversed[part]);
      std::fill(reversed[part] + memoryLength, reversed[part] + kCodebookMemory + kSubBlock + 8,
                0.0f);
      book.RepeatedRows(reversed[part], &repeated[0][part * kMaxRepeated], 2 * kMaxRepeated);
    }
    // Each vector's energy: the correlation of the vectors with themselves.
    Correlate(nullptr, energies);
  }

  // corr[i] = sum over n of x[n] * vector i [n] (of vector i [n] squared without x), each sum
  // taken in sample order; corr has kSlots room; the entries from size to padded are zero.
  void Correlate(const float* x, float* corr) const {
    const int plainLanes = (plain + 7) & ~7;
    const int repeatedLanes = (half - plain + 7) & ~7;
    // Each block's lanes past its end are written and then overwritten by the next block.
    for (int part = 0; part < 2; ++part) {
      Sums(reversed[part] + length - 1, -1, plainLanes, x, length, corr + part * half);
      if (repeatedLanes > 0) {
        Sums(&repeated[0][part * kMaxRepeated], 2 * kMaxRepeated, repeatedLanes, x, length,
             corr + part * half + plain);
      }
    }
    std::fill(corr + size, corr + padded, 0.0f);
  }
};

// Which vectors a stage may pick, as lane masks (all ones or zero): those with energy, and of
// them those a restricted stage's 7-bit field can carry. The same for every stage of a target.
struct Usable {
  alignas(16) std::uint32_t any[BookView::kMaxVectors];
  alignas(16) std::uint32_t restricted[BookView::kMaxVectors];

  void Build(const Codebook& book, const BookView& view, bool limited) {
    // Entries past the book's size have zero energy.
#if defined(__SSE2__)
    for (int i = 0; i < view.padded; i += 4) {
      const __m128 energetic = _mm_cmpge_ps(_mm_load_ps(view.energies + i), _mm_set1_ps(1e-6f));
      _mm_store_si128(reinterpret_cast<__m128i*>(any + i), _mm_castps_si128(energetic));
    }
#else
    for (int i = 0; i < view.padded; ++i) {
      any[i] = view.energies[i] >= 1e-6f ? ~0u : 0u;
    }
#endif
    if (limited) {
      for (int i = 0; i < view.padded; ++i) {
        restricted[i] = any[i] != 0 && book.InRestrictedRange(i) ? ~0u : 0u;
      }
    }
  }
};

// Picks three stages of codebook vectors and gains for `target`, choosing at each stage the
// vector whose quantised gain lowers the remaining error most (the first such vector where
// several do). `restricted` limits stages 2 and 3 to the index ranges their 7-bit fields can
// carry. Each stage's gain levels are scaled once and a gain is found by bisection (the level a
// scan would find). No quantised gain scores above corr^2 / energy, so a vector whose score
// could not reach a score already met is passed over without quantising its gain: first the
// vector that would lower the error most with its gain unquantised is scored (its score is
// near the best), then only the vectors that could still beat it are, in index order. Which
// vector wins does not depend on that: a vector passed over could not have won.
void SearchTarget(const Codebook& book, const float* target, int length, bool restricted,
                  int* index, int* gain) {
  static thread_local BookView threadView;
  static thread_local Usable threadUsable;
  BookView& view = threadView;
  Usable& usable = threadUsable;
  view.Build(book, length);
  usable.Build(book, view, restricted);
  float remaining[kSubBlock];
  std::memcpy(remaining, target, length * sizeof(float));
  alignas(16) float corrs[BookView::kSlots];
  alignas(16) float bounds[BookView::kMaxVectors];
  float previousGain = 1.0f;
  for (int stage = 0; stage < kStages; ++stage) {
    GainLevels levels(stage, previousGain);
    view.Correlate(remaining, corrs);
    const std::uint32_t* allowed = restricted && stage > 0 ? usable.restricted : usable.any;
    auto scoreOf = [&](int i, int* g) {
      const float energy = view.energies[i];
      const float corr = corrs[i];
      *g = levels.Nearest(corr / energy);
      const float gq = levels.value(*g);
      return 2.0f * gq * corr - gq * gq * energy;
    };

    // Each vector's unquantised score (-1 where it may not be picked) and the best of them.
#if defined(__SSE2__)
    for (int i = 0; i < view.padded; i += 4) {
      const __m128 c = _mm_loadu_ps(corrs + i);
      const __m128 mask =
          _mm_castsi128_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(allowed + i)));
      // Lanes without energy divide by zero; the mask replaces what they give.
      const __m128 e = _mm_or_ps(_mm_and_ps(mask, _mm_loadu_ps(view.energies + i)),
                                 _mm_andnot_ps(mask, _mm_set1_ps(1.0f)));
      const __m128 bound = _mm_div_ps(_mm_mul_ps(c, c), e);
      _mm_store_ps(bounds + i,
                   _mm_or_ps(_mm_and_ps(mask, bound), _mm_andnot_ps(mask, _mm_set1_ps(-1.0f))));
    }
#else
    for (int i = 0; i < view.padded; ++i) {
      bounds[i] = allowed[i] ? corrs[i] * corrs[i] / view.energies[i] : -1.0f;
    }
#endif
    // The first vector with the largest of them (none when every one is -1).
    int lead = -1;
#if defined(__SSE2__)
    __m128 top = _mm_set1_ps(-1.0f);
    for (int i = 0; i < view.padded; i += 4) {
      top = _mm_max_ps(top, _mm_load_ps(bounds + i));
    }
    top = _mm_max_ps(top, _mm_shuffle_ps(top, top, _MM_SHUFFLE(1, 0, 3, 2)));
    top = _mm_max_ps(top, _mm_shuffle_ps(top, top, _MM_SHUFFLE(2, 3, 0, 1)));
    const float leadBound = _mm_cvtss_f32(top);
#else
    float leadBound = -1.0f;
    for (int i = 0; i < view.padded; ++i) {
      leadBound = std::max(leadBound, bounds[i]);
    }
#endif
    if (leadBound > -1.0f) {
      const float* at = std::find(bounds, bounds + view.size, leadBound);
      lead = at == bounds + view.size ? -1 : static_cast<int>(at - bounds);
    }
    float bar = -1e30f; // a score some vector the stage may pick reaches
    if (lead >= 0) {
      int g = 0;
      bar = scoreOf(lead, &g);
    }

    float bestScore = -1e30f;
    int bestIndex = 0, bestGain = 0;
    auto consider = [&](int i) {
      const float energy = view.energies[i];
      const float corr = corrs[i];
      const float reached = std::max(bestScore, bar);
      if (reached > 0.0f && corr * corr < 0.999f * reached * energy) {
        return;
      }
      int g = 0;
      const float score = scoreOf(i, &g);
      if (score > bestScore) {
        bestScore = score;
        bestIndex = i;
        bestGain = g;
      }
    };
#if defined(__SSE2__)
    // The vectors the lead's score alone does not rule out, four at a time; the scalar test in
    // `consider` then also rules out those under a better score met on the way.
    const __m128 limit = _mm_set1_ps(0.999f * bar);
    const bool pruning = bar > 0.0f;
    for (int i = 0; i < view.padded; i += 4) {
      const __m128 c = _mm_loadu_ps(corrs + i);
      const __m128 mask =
          _mm_castsi128_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(allowed + i)));
      __m128 keep = mask;
      if (pruning) {
        const __m128 under =
            _mm_cmplt_ps(_mm_mul_ps(c, c), _mm_mul_ps(limit, _mm_loadu_ps(view.energies + i)));
        keep = _mm_andnot_ps(under, mask);
      }
      for (int lanes = _mm_movemask_ps(keep); lanes != 0; lanes &= lanes - 1) {
        consider(i + __builtin_ctz(lanes));
      }
    }
#else
    for (int i = 0; i < view.size; ++i) {
      if (allowed[i]) {
        consider(i);
      }
    }
#endif
    const float gq = levels.value(bestGain);
    float chosen[kSubBlock];
    book.Vector(bestIndex, chosen);
    for (int n = 0; n < length; ++n) {
      remaining[n] -= gq * chosen[n];
    }
    index[stage] = bestIndex;
    gain[stage] = bestGain;
    previousGain = gq;
  }
}

float Energy(const float* x, int n) {
  float e = 0.0f;
  for (int k = 0; k < n; ++k) {
    e += x[k] * x[k];
  }
  return e;
}

} // namespace

Encoder::Encoder(int ms) : mode_(ModeFor(ms)) {
  std::memcpy(lsfOld_, kLsfMean, sizeof lsfOld_);
  std::memcpy(lastLsf_, kLsfMean, sizeof kLsfMean);
  std::memcpy(lastLsf_ + kLpcOrder, kLsfMean, sizeof kLsfMean);
  for (int i = 0; i < kMaxBlock; ++i) {
    // Hann window over the older part, and an asymmetric one with a short cosine tail that
    // centres the second analysis on the newest sub-blocks.
    const float h = std::sin(kPi * static_cast<float>(i + 1) / 241.0f);
    windowSym_[i] = h * h;
    if (i < 220) {
      const float s = std::sin(kPi * static_cast<float>(i + 1) / 440.0f);
      windowAsym_[i] = s * s;
    } else {
      windowAsym_[i] = std::cos(2.0f * kPi * static_cast<float>(i - 220) / 80.0f);
    }
  }
}

void Encoder::AnalyseFrame(const float* speech, float* lsf) {
  const int total = kLookBack + kMaxBlock;
  std::memmove(analysisBuffer_, analysisBuffer_ + mode_.block,
               (total - mode_.block) * sizeof(float));
  std::memcpy(analysisBuffer_ + total - mode_.block, speech, mode_.block * sizeof(float));
  float windowed[kMaxBlock];
  for (int set = 0; set < mode_.lpcSets; ++set) {
    const bool last = set == mode_.lpcSets - 1;
    const float* window = last ? windowAsym_ : windowSym_;
    const float* source = last ? analysisBuffer_ + kLookBack : analysisBuffer_;
    for (int n = 0; n < kMaxBlock; ++n) {
      windowed[n] = source[n] * window[n];
    }
    Lpc a, expanded;
    AnalyseLpc(windowed, kMaxBlock, a);
    BandwidthExpand(a, kSynthesisChirp, expanded);
    float* out = lsf + set * kLpcOrder;
    if (!LpcToLsf(expanded, out)) {
      std::memcpy(out, lastLsf_ + set * kLpcOrder, kLpcOrder * sizeof(float));
    }
    std::memcpy(lastLsf_ + set * kLpcOrder, out, kLpcOrder * sizeof(float));
  }
}

void Encoder::Encode(const std::int16_t* in, std::uint8_t* out) {
  params_ = FrameParams{};
  float speech[kMaxBlock];
  for (int n = 0; n < mode_.block; ++n) {
    speech[n] = highPass_.Step(static_cast<float>(in[n]));
  }

  float lsf[2 * kLpcOrder];
  AnalyseFrame(speech, lsf);
  float lsfQ[2 * kLpcOrder];
  for (int set = 0; set < mode_.lpcSets; ++set) {
    float tmp[kLpcOrder];
    QuantiseLsf(lsf + set * kLpcOrder, params_.lsf + set * kLsfSplits, tmp);
    DequantiseLsf(params_.lsf + set * kLsfSplits, lsfQ + set * kLpcOrder);
  }
  StabiliseLsf(lsfQ, mode_.lpcSets);
  float syntDenum[kMaxSubBlocks * (kLpcOrder + 1)];
  InterpolateLsf(mode_, lsfOld_, lsfQ, syntDenum);
  std::memcpy(lsfOld_, lsfQ + (mode_.lpcSets - 1) * kLpcOrder, sizeof lsfOld_);

  float residual[kMaxBlock];
  for (int sub = 0; sub < mode_.subBlocks; ++sub) {
    AnalysisFilter(speech + sub * kSubBlock, kSubBlock, syntDenum + sub * (kLpcOrder + 1),
                   residual + sub * kSubBlock, filterMemory_);
  }
  CodeExcitation(residual, syntDenum);
  if (first_) {
    QuietExcitation();
    first_ = false;
  }
  PackFrame(mode_, params_, out);
}

// The smallest start state (scale 0, the two levels nearest zero, which a 16-bit decoder
// rounds to zero) and gains of zero for every later stage: a frame of near silence whatever
// predictor a decoder applies to it.
void Encoder::QuietExcitation() {
  params_.scaleIndex = 0;
  for (int k = 0; k < mode_.stateLength; ++k) {
    params_.state[k] = 3 + (k & 1);
  }
  static constexpr int kSmallestGain[kStages] = {0, 7, 3};
  for (int k = 0; k < kStages; ++k) {
    params_.extraIndex[k] = 0;
    params_.extraGain[k] = kSmallestGain[k];
  }
  for (int i = 0; i < mode_.codedSubBlocks * kStages; ++i) {
    params_.index[i] = 0;
    params_.gain[i] = kSmallestGain[i % kStages];
  }
}

void Encoder::CodeExcitation(const float* residual, const float* syntDenum) {
  const int stateLength = mode_.stateLength;
  const int diff = kStatePair - stateLength;

  // The start pair: the two neighbouring sub-blocks with the most energy, the middle ones
  // slightly preferred.
  static constexpr float kPairWeight20[3] = {0.9f, 1.0f, 0.9f};
  static constexpr float kPairWeight30[5] = {0.8f, 0.9f, 1.0f, 0.9f, 0.8f};
  const float* pairWeight = mode_.ms == 20 ? kPairWeight20 : kPairWeight30;
  int bestPair = 0;
  float bestEnergy = -1.0f;
  for (int p = 0; p < mode_.subBlocks - 1; ++p) {
    const float e = Energy(residual + p * kSubBlock, kStatePair) * pairWeight[p];
    if (e > bestEnergy) {
      bestEnergy = e;
      bestPair = p;
    }
  }
  const int start = bestPair + 1;
  const int pairPos = bestPair * kSubBlock;
  const bool stateFirst =
      Energy(residual + pairPos, stateLength) >= Energy(residual + pairPos + diff, stateLength);
  params_.start = start;
  params_.stateFirst = stateFirst ? 1 : 0;
  const int statePos = stateFirst ? pairPos : pairPos + diff;

  float decoded[kMaxBlock] = {};
  const float* stateLpc = syntDenum + bestPair * (kLpcOrder + 1);
  QuantiseState(residual + statePos, stateLpc, stateLength, &params_.scaleIndex, params_.state);
  ConstructState(params_.scaleIndex, params_.state, stateLpc, stateLength, decoded + statePos);

  // The rest of the start pair, from a memory that holds only the state.
  {
    float memory[kStateCodebookMemory] = {};
    float target[kSubBlock];
    if (stateFirst) {
      std::memcpy(memory + kStateCodebookMemory - stateLength, decoded + statePos,
                  stateLength * sizeof(float));
      std::memcpy(target, residual + statePos + stateLength, diff * sizeof(float));
    } else {
      for (int k = 0; k < stateLength; ++k) {
        memory[kStateCodebookMemory - 1 - k] = decoded[statePos + k];
      }
      for (int k = 0; k < diff; ++k) {
        target[k] = residual[statePos - 1 - k];
      }
    }
    Codebook book(memory, kStateCodebookMemory, diff);
    SearchTarget(book, target, diff, false, params_.extraIndex, params_.extraGain);
    float part[kSubBlock];
    book.Construct(params_.extraIndex, params_.extraGain, part);
    for (int k = 0; k < diff; ++k) {
      decoded[stateFirst ? statePos + stateLength + k : statePos - 1 - k] = part[k];
    }
  }

  int coded = 0;
  auto codeSubBlock = [&](float* memory, const float* target, float* result) {
    Codebook book(memory, kCodebookMemory, kSubBlock);
    int* index = params_.index + coded * kStages;
    int* gain = params_.gain + coded * kStages;
    SearchTarget(book, target, kSubBlock, coded == 0, index, gain);
    book.Construct(index, gain, result);
    if (coded == 0) {
      index[1] = Codebook::ShrinkIndex(index[1]);
      index[2] = Codebook::ShrinkIndex(index[2]);
    }
    std::memmove(memory, memory + kSubBlock, (kCodebookMemory - kSubBlock) * sizeof(float));
    std::memcpy(memory + kCodebookMemory - kSubBlock, result, kSubBlock * sizeof(float));
    ++coded;
  };

  // Sub-blocks after the start pair, forward in time.
  const int forward = mode_.subBlocks - start - 1;
  if (forward > 0) {
    float memory[kCodebookMemory] = {};
    std::memcpy(memory + kCodebookMemory - kStatePair, decoded + pairPos,
                kStatePair * sizeof(float));
    for (int s = 0; s < forward; ++s) {
      const int pos = (start + 1 + s) * kSubBlock;
      codeSubBlock(memory, residual + pos, decoded + pos);
    }
  }

  // Sub-blocks before the start pair, backward in time.
  const int backward = start - 1;
  if (backward > 0) {
    float memory[kCodebookMemory] = {};
    const int available = std::min(kSubBlock * (mode_.subBlocks + 1 - start), kCodebookMemory);
    for (int k = 0; k < available; ++k) {
      memory[kCodebookMemory - 1 - k] = decoded[pairPos + k];
    }
    float reversedTarget[kMaxBlock];
    float reversedDecoded[kMaxBlock]; // kept only as the sub-blocks' memory
    for (int k = 0; k < backward * kSubBlock; ++k) {
      reversedTarget[k] = residual[pairPos - 1 - k];
    }
    for (int s = 0; s < backward; ++s) {
      codeSubBlock(memory, reversedTarget + s * kSubBlock, reversedDecoded + s * kSubBlock);
    }
  }
}

} // namespace VkxIlbc
