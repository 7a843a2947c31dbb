// Modified Huffman page coding in pages per second: our encoder against spandsp's T.4 encoder on
// the same ITU-style test page (text blocks, rules, a halftone area), and the encoded sizes.
#include "t4_encode.h"

#include <benchmark/benchmark.h>

#include <spandsp.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kWidth = 1728;
constexpr int kRows = 2286; // fine resolution, A4
constexpr int kOctets = kWidth / 8;

// The page in our form: least significant bit first, 1 = white.
const std::vector<uint8_t>& test_page() {
  static const std::vector<uint8_t> page = [] {
    std::vector<uint8_t> p(static_cast<size_t>(kOctets * kRows), 0xFF);
    auto black = [&p](int x, int y) {
      p[static_cast<size_t>(y * kOctets + x / 8)] &= static_cast<uint8_t>(~(1 << (x % 8)));
    };
    // Letterhead rule and a frame.
    for (int y = 100; y < 106; ++y) {
      for (int x = 100; x < kWidth - 100; ++x) {
        black(x, y);
      }
    }
    // Text blocks: lines of glyph-like 14 x 24 cells with strokes picked by a fixed generator.
    unsigned seed = 12345;
    for (int block = 0; block < 3; ++block) {
      int top = 200 + block * 600;
      for (int line = 0; line < 16; ++line) {
        int y0 = top + line * 34;
        for (int cell = 0; cell < 100; ++cell) {
          seed = seed * 1103515245u + 12345u;
          if ((seed >> 16) % 7 == 0) {
            continue; // a space
          }
          int x0 = 120 + cell * 15;
          unsigned strokes = seed >> 8;
          for (int y = 0; y < 24; ++y) {
            for (int x = 0; x < 12; ++x) {
              bool vertical = (x < 2 && (strokes & 1)) || (x > 9 && (strokes & 2)) ||
                              (x > 4 && x < 7 && (strokes & 4));
              bool horizontal = (y < 2 && (strokes & 8)) || (y > 10 && y < 13 && (strokes & 16)) ||
                                (y > 21 && (strokes & 32));
              if (vertical || horizontal) {
                black(x0 + x, y0 + y);
              }
            }
          }
        }
      }
    }
    // Vertical rules of a table.
    for (int y = 1900; y < 2200; ++y) {
      for (int x : {100, 101, 600, 601, 1100, 1101, 1627, 1628}) {
        black(x, y);
      }
    }
    // Halftone area: an ordered-dither ramp from white to black.
    static const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    for (int y = 1950; y < 2150; ++y) {
      for (int x = 650; x < 1050; ++x) {
        int level = (x - 650) * 16 / 400;
        if (bayer[y % 4][x % 4] < level) {
          black(x, y);
        }
      }
    }
    return p;
  }();
  return page;
}

std::vector<uint8_t> encode_ours() {
  const auto& rows = test_page();
  auto* page = static_cast<fax_page*>(std::malloc(sizeof(fax_page)));
  page->octetsPerRow = kOctets;
  page->rowCount = kRows;
  page->rows = static_cast<uint8_t*>(std::malloc(rows.size()));
  std::memcpy(page->rows, rows.data(), rows.size());
  fax_list_node* pages = nullptr;
  fax_list_append(&pages, page);
  t4_encoder e;
  t4_encoder_init(&e, pages, 0);
  t4_next_page(&e);
  std::vector<uint8_t> out(e.buffer, e.buffer + e.length);
  t4_encoder_free(&e);
  return out;
}

// The page as an uncompressed fax TIFF (most significant bit first, 1 = black).
std::string write_tiff() {
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() /
                     ("vkx_mh_bench_" + std::to_string(getpid()) + ".tif"))
                        .string();
    TIFF* t = TIFFOpen(p.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, kRows);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 204.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 196.0f);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kRows);
    const auto& rows = test_page();
    std::vector<uint8_t> line(kOctets);
    for (int y = 0; y < kRows; ++y) {
      for (int i = 0; i < kOctets; ++i) {
        uint8_t v = static_cast<uint8_t>(~rows[static_cast<size_t>(y * kOctets + i)]);
        uint8_t r = 0;
        for (int b = 0; b < 8; ++b) {
          r = static_cast<uint8_t>(r | (((v >> b) & 1) << (7 - b)));
        }
        line[static_cast<size_t>(i)] = r;
      }
      TIFFWriteScanline(t, line.data(), static_cast<uint32_t>(y), 0);
    }
    TIFFClose(t);
    return p;
  }();
  return path;
}

std::vector<uint8_t> encode_spandsp() {
  t4_tx_state_t* s = t4_tx_init(nullptr, write_tiff().c_str(), -1, -1);
  if (!s) {
    return {};
  }
  t4_tx_set_tx_encoding(s, T4_COMPRESSION_ITU_T4_1D);
  t4_tx_set_min_bits_per_row(s, 0);
  std::vector<uint8_t> out;
  if (t4_tx_start_page(s) == 0) {
    uint8_t chunk[4096];
    for (int n; (n = t4_tx_get_chunk(s, chunk, sizeof chunk)) > 0;) {
      out.insert(out.end(), chunk, chunk + n);
    }
  }
  t4_tx_free(s);
  return out;
}

void BM_MhEncodeOurs(benchmark::State& state) {
  size_t size = 0;
  for (auto _ : state) {
    auto out = encode_ours();
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["octets"] = static_cast<double>(size);
}

void BM_MhEncodeSpandsp(benchmark::State& state) {
  size_t size = 0;
  for (auto _ : state) {
    auto out = encode_spandsp();
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["octets"] = static_cast<double>(size);
}

BENCHMARK(BM_MhEncodeOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MhEncodeSpandsp)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  auto ours = encode_ours();
  auto theirs = encode_spandsp();
  bool same = ours == theirs;
  size_t firstDiff = 0;
  while (firstDiff < std::min(ours.size(), theirs.size()) && ours[firstDiff] == theirs[firstDiff]) {
    ++firstDiff;
  }
  std::printf("first differing octet %zu of %zu: ours 0x%02x, spandsp 0x%02x\n", firstDiff,
              ours.size(), firstDiff < ours.size() ? ours[firstDiff] : 0,
              firstDiff < theirs.size() ? theirs[firstDiff] : 0);
  bool reversed = ours.size() == theirs.size();
  for (size_t i = 0; reversed && i < ours.size(); ++i) {
    uint8_t r = 0;
    for (int b = 0; b < 8; ++b) {
      r = static_cast<uint8_t>(r | (((theirs[i] >> b) & 1) << (7 - b)));
    }
    reversed = r == ours[i];
  }
  std::printf("encoded sizes: ours %zu octets, spandsp %zu octets, %s\n", ours.size(),
              theirs.size(),
              same       ? "identical data"
              : reversed ? "identical bits (spandsp packs them most significant bit first)"
                         : "data differ");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(write_tiff());
  return ours.size() == theirs.size() ? 0 : 1;
}
