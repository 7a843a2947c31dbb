// The V.17 receiver's nearest point of each trellis subset: what the table of squares finds must
// be, bit for bit, what measuring every point finds (the Viterbi decoder's metrics add these
// distances, so a different rounding or a different one of two equal points would change what
// it decodes), everywhere a received point may fall: across the table's squares and their
// edges, on the lines where two points of a subset are equally near, around every point, and
// beyond the table.
#include "fax_modem_tables.h"
#include "v17_subsets.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

struct Nearest {
  float distance[8];
  int label[8];
};

// Every point measured in label order, one subset at a time: the least plain single-precision
// sum, the first of equals; one that is not a number never counts.
Nearest reference(const v17_constellation& c, float zr, float zi) {
  Nearest n{};
  for (int lane = 0; lane < 8; ++lane) {
    const int subset = V17_SUBSET_OF_LANE[lane];
    n.distance[lane] = V17_FAR;
    n.label[lane] = subset;
    for (int label = subset; label < c.points; label += 8) {
      const float dr = zr - static_cast<float>(c.xy[label][0]);
      const float di = zi - static_cast<float>(c.xy[label][1]);
      const float d = dr * dr + di * di;
      if (d < n.distance[lane]) {
        n.distance[lane] = d;
        n.label[lane] = label;
      }
    }
  }
  return n;
}

Nearest unpack(const __m128 distance[2], const __m128i label[2]) {
  Nearest n{};
  _mm_storeu_ps(n.distance, distance[0]);
  _mm_storeu_ps(n.distance + 4, distance[1]);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(n.label), label[0]);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(n.label + 4), label[1]);
  return n;
}

// The number of points at which the table, the search of every point and the reference
// disagree; the first few are reported.
struct Checker {
  const v17_constellation& c;
  const v17_subsets& tables;
  int checked = 0;
  int wrong = 0;

  void check(float zr, float zi) {
    ++checked;
    const Nearest want = reference(c, zr, zi);
    __m128 distance[2];
    __m128i label[2];
    v17_nearest_in_subsets(tables, zr, zi, distance, label);
    const Nearest table = unpack(distance, label);
    v17_nearest_in_subsets_by_search(tables, zr, zi, distance, label);
    const Nearest search = unpack(distance, label);
    for (int lane = 0; lane < 8; ++lane) {
      const auto bits = [](float v) { return std::bit_cast<uint32_t>(v); };
      const bool same = bits(table.distance[lane]) == bits(want.distance[lane]) &&
                        table.label[lane] == want.label[lane] &&
                        bits(search.distance[lane]) == bits(want.distance[lane]) &&
                        search.label[lane] == want.label[lane];
      if (!same && ++wrong <= 5) {
        ADD_FAILURE() << c.bitRate << " bit/s at (" << zr << ", " << zi << ") subset "
                      << V17_SUBSET_OF_LANE[lane] << ": want label " << want.label[lane] << " at "
                      << want.distance[lane] << ", table " << table.label[lane] << " at "
                      << table.distance[lane] << ", search " << search.label[lane] << " at "
                      << search.distance[lane];
      }
    }
  }
};

class V17Subsets : public ::testing::TestWithParam<int> {
protected:
  const v17_constellation& c = *v17_constellation_for(GetParam());
  Checker checker{c, v17_subsets_for(GetParam())};
};

// A fine grid over and beyond the table's square, its lines on and beside the squares' edges
// (every half unit) by a step of a sixty-fourth and by the least steps of single precision.
TEST_P(V17Subsets, TheTableFindsWhatTheSearchFindsAcrossThePlane) {
  std::vector<float> coordinates;
  for (int i = -13 * 64; i <= 13 * 64; ++i) {
    coordinates.push_back(static_cast<float>(i) / 64.0f);
  }
  for (int i = -26; i <= 26; ++i) {
    const float edge = static_cast<float>(i) / 2.0f;
    coordinates.push_back(std::nextafter(edge, -100.0f));
    coordinates.push_back(std::nextafter(edge, 100.0f));
  }
  for (size_t i = 0; i < coordinates.size(); i += 7) {
    for (float zi : coordinates) {
      checker.check(coordinates[i], zi);
      checker.check(zi, coordinates[i]);
    }
  }
  EXPECT_EQ(checker.wrong, 0) << "of " << checker.checked << " points";
}

// Halfway between two points of one subset both are equally near: the one with the lower label
// is the nearest. The same lines a hair to either side, and noisy points around every point.
TEST_P(V17Subsets, TheTableKeepsTheFirstOfEqualPointsAndFindsNoisyPoints) {
  for (int a = 0; a < c.points; ++a) {
    for (int b = a + 8; b < c.points; b += 8) {
      const float mx = (c.xy[a][0] + c.xy[b][0]) / 2.0f;
      const float my = (c.xy[a][1] + c.xy[b][1]) / 2.0f;
      for (float dx : {-1e-6f, 0.0f, 1e-6f}) {
        for (float dy : {-1e-6f, 0.0f, 1e-6f}) {
          checker.check(mx + dx, my + dy);
        }
      }
    }
  }
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.6f);
  for (int i = 0; i < 100000; ++i) {
    const int label = static_cast<int>(random() % static_cast<unsigned>(c.points));
    checker.check(c.xy[label][0] + noise(random), c.xy[label][1] + noise(random));
  }
  EXPECT_EQ(checker.wrong, 0) << "of " << checker.checked << " points";
}

// Far off, infinite or not a number: measured point by point; a subset with no distance below
// V17_FAR keeps V17_FAR and its first point.
TEST_P(V17Subsets, PointsBeyondTheTableAndNotANumberAreMeasuredPointByPoint) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float cases[][2] = {{11.0f, 0.0f},  {-11.0f, -11.0f}, {0.0f, 10.999999f}, {40.0f, -3.0f},
                            {1e15f, 1e15f}, {-1e20f, 2.0f},   {nan, 1.0f},        {1.0f, nan},
                            {inf, 0.0f},    {-inf, -inf}};
  for (const auto& z : cases) {
    checker.check(z[0], z[1]);
  }
  EXPECT_EQ(checker.wrong, 0);
  __m128 distance[2];
  __m128i label[2];
  v17_nearest_in_subsets(v17_subsets_for(c.bitRate), nan, 0.0f, distance, label);
  const Nearest n = unpack(distance, label);
  for (int lane = 0; lane < 8; ++lane) {
    EXPECT_EQ(n.distance[lane], V17_FAR);
    EXPECT_EQ(n.label[lane], V17_SUBSET_OF_LANE[lane]);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, V17Subsets, ::testing::Values(7200, 9600, 12000, 14400),
                         [](const auto& info) { return std::to_string(info.param); });

} // namespace
