/*
 * Loads the samples once, in a constructor, and answers later questions from that copy. The file
 * constructor walks the RIFF chunks and sets ok_ only after it has taken the samples, so an early
 * return leaves the object empty and not ok. The measurements turn seconds into sample indices
 * through Range, and HasTone and Describe build on Rms and ToneShare.
 */
#include "wav_tone_check.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace sipharness {
namespace {

// The caller makes sure four bytes exist at `at`. The unsigned char cast keeps a byte of 0x80 or
// more from being sign-extended over the others.
std::uint32_t Le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  }
  return v;
}

std::uint16_t Le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

} // namespace

WavToneCheck::WavToneCheck(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
    return;
  }
  int channels = 0;
  int bits = 0;
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::string id = b.substr(at, 4);
    std::size_t size = Le32(b, at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt " && size >= 16 && body + 16 <= b.size()) {
      if (Le16(b, body) != 1) {
        return; // not PCM
      }
      channels = Le16(b, body + 2);
      rate_ = static_cast<int>(Le32(b, body + 4));
      bits = Le16(b, body + 14);
    } else if (id == "data") {
      // A writer that never finished leaves the size open: take what is there.
      if (size == 0 || body + size > b.size()) {
        size = b.size() - body;
      }
      if (channels <= 0 || bits != 16 || rate_ <= 0) {
        return;
      }
      const std::size_t frames = size / (2 * static_cast<std::size_t>(channels));
      samples_.resize(frames);
      for (std::size_t i = 0; i < frames; ++i) {
        // Steps a whole frame at a time: in stereo, frame i starts at body + 4 * i. The cast
        // restores the sign, so 0xFFFF becomes -1.
        samples_[i] = static_cast<std::int16_t>(Le16(b, body + i * 2 * channels));
      }
      ok_ = true;
      return;
    }
    // Chunks are padded to an even length: a body of 5 bytes at 20 puts the next header at 26.
    at = body + size + (size & 1);
  }
}

WavToneCheck::WavToneCheck(std::vector<std::int16_t> samples, int sampleRate)
    : ok_(sampleRate > 0), rate_(sampleRate), samples_(std::move(samples)) {}

std::pair<std::size_t, std::size_t> WavToneCheck::Range(double fromSec, double toSec) const {
  const std::size_t n = samples_.size();
  auto index = [&](double s) {
    const double i = std::max(0.0, s) * rate_;
    // Compared as a double first, because casting a value too large for size_t is undefined.
    return i >= double(n) ? n : static_cast<std::size_t>(i);
  };
  const std::size_t from = index(fromSec);
  const std::size_t to = toSec < 0 ? n : index(toSec);
  // A reversed range becomes empty, so to - from cannot wrap.
  return {from, std::max(from, to)};
}

double WavToneCheck::Rms(double fromSec, double toSec) const {
  const auto [from, to] = Range(fromSec, toSec);
  if (to == from) {
    return 0;
  }
  double energy = 0;
  for (std::size_t i = from; i < to; ++i) {
    energy += double(samples_[i]) * samples_[i];
  }
  return std::sqrt(energy / double(to - from));
}

double WavToneCheck::ToneShare(double hz, double fromSec, double toSec) const {
  const auto [from, to] = Range(fromSec, toSec);
  if (to == from || rate_ <= 0) {
    return 0;
  }
  const double c = 2 * std::cos(2 * M_PI * hz / rate_);
  double q1 = 0;
  double q2 = 0;
  double energy = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double q0 = c * q1 - q2 + samples_[i];
    q2 = q1;
    q1 = q0;
    energy += double(samples_[i]) * samples_[i];
  }
  const double power = q1 * q1 + q2 * q2 - c * q1 * q2;
  // Scaled so that a pure tone gives about 1: with amplitude A over N samples, power is near (A *
  // N / 2)^2 and energy near N * A^2 / 2. Silence gives 0 instead of dividing by zero.
  return energy > 0 ? 2 * power / (double(to - from) * energy) : 0;
}

bool WavToneCheck::HasTone(double hz, double fromSec, double toSec, double minShare,
                           double minRms) const {
  // The share ignores loudness, so a tone of amplitude 10 also scores near 1; its RMS of about 7
  // fails the default floor of 300.
  return ok_ && Rms(fromSec, toSec) >= minRms && ToneShare(hz, fromSec, toSec) >= minShare;
}

std::string WavToneCheck::Describe(double hz, double fromSec, double toSec) const {
  std::ostringstream out;
  out << (ok_ ? "" : "unreadable; ") << seconds() << " s at " << rate_ << " Hz; [" << fromSec
      << ", " << toSec << "): rms " << Rms(fromSec, toSec) << ", share at " << hz << " Hz "
      << ToneShare(hz, fromSec, toSec);
  return out.str();
}

} // namespace sipharness
