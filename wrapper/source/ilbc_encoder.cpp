#include "ilbc_encoder.h"

#include "ilbc_codebook.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace VkxIlbc {
namespace {

constexpr float kPi = 3.14159265358979f;
constexpr int kLookBack = 60;

// Picks three stages of codebook vectors and gains for `target`, choosing at each stage the
// vector whose quantised gain lowers the remaining error most. `restricted` limits stages 2
// and 3 to the index ranges their 7-bit fields can carry.
void SearchTarget(const Codebook& book, const float* target, int length, bool restricted,
                  int* index, int* gain) {
  float remaining[kSubBlock];
  std::memcpy(remaining, target, length * sizeof(float));
  float previousGain = 1.0f;
  float vec[kSubBlock];
  for (int stage = 0; stage < kStages; ++stage) {
    float bestScore = -1e30f;
    int bestIndex = 0, bestGain = 0;
    for (int i = 0; i < book.size(); ++i) {
      if (restricted && stage > 0 && !book.InRestrictedRange(i)) {
        continue;
      }
      book.Vector(i, vec);
      float corr = 0.0f, energy = 0.0f;
      for (int n = 0; n < length; ++n) {
        corr += remaining[n] * vec[n];
        energy += vec[n] * vec[n];
      }
      if (energy < 1e-6f) {
        continue;
      }
      const int g = GainIndex(stage, corr / energy, previousGain);
      const float gq = GainValue(stage, g, previousGain);
      const float score = 2.0f * gq * corr - gq * gq * energy;
      if (score > bestScore) {
        bestScore = score;
        bestIndex = i;
        bestGain = g;
      }
    }
    const float gq = GainValue(stage, bestGain, previousGain);
    book.Vector(bestIndex, vec);
    for (int n = 0; n < length; ++n) {
      remaining[n] -= gq * vec[n];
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
  PackFrame(mode_, params_, out);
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
