// The adaptive codebook of the iLBC coder and the start-state scalar coder.
// A target of 40 samples (or the 22/23 samples that complete the start pair) is coded as the
// sum of three gain-scaled codebook vectors. The codebook is read from the excitation already
// decoded (`memory`, most recent sample last): plain segments, segments shorter than the target
// repeated to full length, and the same two groups read from a smoothed copy of the memory.
#pragma once

#include "ilbc_tables.h"

namespace VkxIlbc {

class Codebook {
public:
  // memory[0..memoryLength) with the newest sample last; targets of `length` samples.
  Codebook(const float* memory, int memoryLength, int length);

  int size() const { return 2 * half_; }
  // Codebook entry `index` (0 <= index < size()).
  void Vector(int index, float* out) const;
  // Each half of the book is read from one source: half 0 from the memory, half 1 from its
  // smoothed copy. Its first plain() entries are segments of the source: sample n of entry i
  // (i < plain()) is sample length - 1 - n + i of the source read backwards, which Reversed
  // writes (memoryLength() samples). The other half() - plain() entries repeat a short lag.
  int plain() const { return plain_; }
  int half() const { return half_; }
  int memoryLength() const { return memoryLength_; }
  void Reversed(int part, float* out) const;
  // The other entries of a half sample by sample, from its source as Reversed wrote it: sample
  // n of its j-th repeated entry (entry plain() + j) goes to rows[n * stride + j].
  void RepeatedRows(const float* reversed, float* rows, int stride) const;
  // Sum of the three stages; gain indices as sent. False when an index is outside the book.
  bool Construct(const int* index, const int* gainIndex, float* out) const;

  // Index ranges a restricted search (first coded sub-block, stages 2 and 3) may use, and
  // the conversion of such an index to and from the 7 bits it is sent in.
  bool InRestrictedRange(int index) const;
  static int ShrinkIndex(int index);
  static int ExpandIndex(int sent);

private:
  void Segment(const float* source, int index, float* out) const;
  void Smooth() const;

  float memory_[kCodebookMemory] = {};
  mutable float smoothed_[kCodebookMemory];
  mutable bool smoothedReady_ = false;
  int memoryLength_;
  int length_;
  int plain_; // segments of the target's length
  int half_;  // plain plus repeated segments
};

// Entries of the largest book (147 samples of memory, 40-sample targets) in each half.
constexpr int kStandardBookHalf = 128;

// Gain value for a stage from its index and the previous stage's gain (1 for stage 0).
float GainValue(int stage, int index, float previousGain);

// The gain levels of one stage scaled by the previous stage's gain, as GainValue gives them.
class GainLevels {
public:
  GainLevels(int stage, float previousGain);
  float value(int index) const { return scaled_[index]; }
  // The index GainIndex gives for `gain`.
  int Nearest(float gain) const;

private:
  float scaled_[32];
  int size_;
};
// Nearest gain index for a wanted gain.
int GainIndex(int stage, float gain, float previousGain);

// Decoded start state from its amplitude index and 3-bit samples, shaped by the all-pass
// filter of the predictor `a` so the quantisation noise follows the speech spectrum. The
// encoder filters `inOrder` (its choices follow that rounding); the decoder may let the
// filter's older terms be summed beside the newest (the same result within rounding, faster).
void ConstructState(int scaleIndex, const int* levels, const float* a, int length, float* out,
                    bool inOrder = true);
// The inverse: amplitude index and levels for a residual segment.
void QuantiseState(const float* residual, const float* a, int length, int* scaleIndex, int* levels);

} // namespace VkxIlbc
