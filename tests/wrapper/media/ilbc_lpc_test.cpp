// The iLBC encoder's LSF root search takes shortcuts (most midpoints of its bisection are judged
// without a cosine, and the path through them is predicted before it is checked); the LSFs it
// finds must be those of the plain search, bit for bit, or the encoder's bits change. The plain
// search is written out here: every grid point's and every midpoint's value from std::cos.
#include "ilbc_lpc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using VkxIlbc::kLpcOrder;

constexpr float kPi = 3.14159265358979f;
constexpr int kGrid = 512;

double GridPoint(int g) {
  return kPi * g / kGrid;
}

double Value(const double* c, double x) {
  const double t2 = 2.0 * x * x - 1.0;
  const double t3 = 2.0 * x * t2 - x;
  const double t4 = 2.0 * x * t3 - t2;
  const double t5 = 2.0 * x * t4 - t3;
  double v = c[5] + 2.0 * c[4] * x;
  v += 2.0 * c[3] * t2;
  v += 2.0 * c[2] * t3;
  v += 2.0 * c[1] * t4;
  v += 2.0 * c[0] * t5;
  return v;
}

bool PlainLpcToLsf(const float* a, float* lsf) {
  double p[kLpcOrder + 2], q[kLpcOrder + 2];
  for (int k = 0; k <= kLpcOrder + 1; ++k) {
    const double fwd = k <= kLpcOrder ? a[k] : 0.0;
    const double rev = k >= 1 ? a[kLpcOrder + 1 - k] : 0.0;
    p[k] = fwd + rev;
    q[k] = fwd - rev;
  }
  double pr[kLpcOrder + 1], qr[kLpcOrder + 1];
  pr[0] = p[0];
  qr[0] = q[0];
  for (int k = 1; k <= kLpcOrder; ++k) {
    pr[k] = p[k] - pr[k - 1];
    qr[k] = q[k] + qr[k - 1];
  }
  int found = 0;
  for (int poly = 0; poly < 2 && found < kLpcOrder; ++poly) {
    const double* c = poly == 0 ? pr : qr;
    double previous = Value(c, std::cos(GridPoint(0)));
    for (int g = 1; g <= kGrid && found < kLpcOrder; ++g) {
      const double value = Value(c, std::cos(GridPoint(g)));
      if ((previous <= 0.0) != (value <= 0.0)) {
        double lo = GridPoint(g - 1), hi = GridPoint(g), vlo = previous;
        for (int it = 0; it < 30; ++it) {
          const double mid = 0.5 * (lo + hi);
          const double vm = Value(c, std::cos(mid));
          if ((vm <= 0.0) == (vlo <= 0.0)) {
            lo = mid;
            vlo = vm;
          } else {
            hi = mid;
          }
        }
        lsf[found++] = static_cast<float>(0.5 * (lo + hi));
      }
      previous = value;
    }
  }
  if (found != kLpcOrder) {
    return false;
  }
  std::sort(lsf, lsf + kLpcOrder);
  return true;
}

// Predictors as the encoder makes them: analysis of a windowed block, then widened bandwidth.
void PredictorOf(const std::vector<float>& block, float* a) {
  float plain[kLpcOrder + 1];
  VkxIlbc::AnalyseLpc(block.data(), static_cast<int>(block.size()), plain);
  VkxIlbc::BandwidthExpand(plain, VkxIlbc::kSynthesisChirp, a);
}

struct Family {
  std::string name;
  std::vector<std::vector<float>> predictors; // 11 coefficients each
};

std::vector<Family> Families() {
  std::vector<Family> families;
  std::uint32_t seed = 99;
  auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<std::int32_t>(seed >> 8) - (1 << 23)) / (1 << 23);
  };
  auto add = [](Family& family, const float* a) {
    family.predictors.emplace_back(a, a + kLpcOrder + 1);
  };
  float a[kLpcOrder + 1];

  // Resonant blocks: a few sinusoids of varied pitch and formant-like weights, with some noise.
  Family speech{"resonant_blocks", {}};
  for (int k = 0; k < 400; ++k) {
    std::vector<float> block(240);
    const float f0 = 0.03f + 0.0007f * static_cast<float>(k);
    for (int n = 0; n < 240; ++n) {
      const float t = static_cast<float>(n);
      const float hann = std::sin(kPi * (t + 1) / 241.0f);
      block[n] = hann * hann *
                 (3000.0f * std::sin(f0 * t) + 1200.0f * std::sin(2.9f * f0 * t + 0.3f * k) +
                  400.0f * std::sin(7.1f * f0 * t) + 30.0f * noise());
    }
    PredictorOf(block, a);
    add(speech, a);
  }
  families.push_back(speech);

  // Coloured noise, from nearly white to strongly tilted either way.
  Family noisy{"coloured_noise", {}};
  for (int k = 0; k < 300; ++k) {
    std::vector<float> block(240);
    const float tilt = -0.95f + 1.9f * static_cast<float>(k % 20) / 19.0f;
    float previous = 0.0f;
    for (float& x : block) {
      previous = noise() + tilt * previous;
      x = 1000.0f * previous;
    }
    PredictorOf(block, a);
    add(noisy, a);
  }
  families.push_back(noisy);

  // Predictors made from chosen LSFs: neighbours pressed together (roots a small part of a grid
  // cell apart), LSFs on grid points and halfway between them (the search's cell ends and first
  // midpoints), and LSFs hard against 0 and pi.
  Family chosen{"chosen_lsfs", {}};
  for (int k = 0; k < 300; ++k) {
    float lsf[kLpcOrder];
    const int kind = k % 4;
    for (int i = 0; i < kLpcOrder; ++i) {
      const float spread = 0.25f + 0.28f * static_cast<float>(i);
      switch (kind) {
      case 0: // pairs pressed together
        lsf[i] = spread + (i % 2 ? 0.0005f * static_cast<float>(1 + k % 17) : 0.0f);
        break;
      case 1: // on grid points
        lsf[i] = kPi * static_cast<float>(40 + 45 * i + k % 7) / kGrid;
        break;
      case 2: // halfway between grid points
        lsf[i] = kPi * (static_cast<float>(40 + 45 * i + k % 7) + 0.5f) / kGrid;
        break;
      default: // towards the ends of the band
        lsf[i] = i < 5 ? 0.004f + 0.02f * static_cast<float>(i) + 0.0001f * (k % 13)
                       : kPi - 0.004f - 0.02f * static_cast<float>(9 - i) - 0.0001f * (k % 11);
      }
      lsf[i] += 1e-4f * noise();
    }
    std::sort(lsf, lsf + kLpcOrder);
    VkxIlbc::LsfToLpc(lsf, a);
    add(chosen, a);
  }
  families.push_back(chosen);
  return families;
}

TEST(IlbcLsfSearch, FindsThePlainSearchsLsfsBitForBit) {
  for (const Family& family : Families()) {
    SCOPED_TRACE(family.name);
    int agreed = 0, failedBoth = 0;
    for (std::size_t k = 0; k < family.predictors.size(); ++k) {
      const float* a = family.predictors[k].data();
      float plain[kLpcOrder] = {}, fast[kLpcOrder] = {};
      const bool plainOk = PlainLpcToLsf(a, plain);
      const bool fastOk = VkxIlbc::LpcToLsf(a, fast);
      ASSERT_EQ(fastOk, plainOk) << "predictor " << k;
      if (!plainOk) {
        ++failedBoth;
        continue;
      }
      for (int i = 0; i < kLpcOrder; ++i) {
        ASSERT_EQ(std::memcmp(&plain[i], &fast[i], sizeof(float)), 0)
            << "predictor " << k << " lsf " << i << ": " << plain[i] << " vs " << fast[i];
      }
      ++agreed;
    }
    // The families are meant to be searched to the end: nearly all their roots are found.
    EXPECT_GT(agreed, static_cast<int>(family.predictors.size()) * 3 / 4)
        << failedBoth << " predictors lost a root";
  }
}

} // namespace
