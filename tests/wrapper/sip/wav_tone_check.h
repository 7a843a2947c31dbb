// Checks on recorded WAV files: read a 16-bit PCM WAV (any chunk layout, first channel) and
// measure, over a time range, how loud it is and how much of its energy sits at one frequency
// (Goertzel), so a test can tell that a peer's tone crossed a call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sipharness {

class WavToneCheck {
public:
  // Reads `path`; ok() is false for a missing or malformed file or one that is not 16-bit PCM.
  explicit WavToneCheck(const std::string& path);
  // Samples from elsewhere (decoded from a capture, say).
  WavToneCheck(std::vector<std::int16_t> samples, int sampleRate);

  bool ok() const { return ok_; }
  int sampleRate() const { return rate_; }
  double seconds() const { return rate_ > 0 ? double(samples_.size()) / rate_ : 0; }
  const std::vector<std::int16_t>& samples() const { return samples_; }

  // Root mean square of the samples in [fromSec, toSec) (toSec < 0: to the end).
  double Rms(double fromSec, double toSec = -1) const;
  // Share (0..1) of the range's energy at `hz`.
  double ToneShare(double hz, double fromSec, double toSec = -1) const;
  // A tone of `hz` is present in the range: loud enough and most of the energy at `hz`.
  bool HasTone(double hz, double fromSec, double toSec = -1, double minShare = 0.5,
               double minRms = 300) const;
  // A short account of the range for failure messages.
  std::string Describe(double hz, double fromSec, double toSec = -1) const;

private:
  std::pair<std::size_t, std::size_t> Range(double fromSec, double toSec) const;

  bool ok_ = false;
  int rate_ = 0;
  std::vector<std::int16_t> samples_;
};

} // namespace sipharness
