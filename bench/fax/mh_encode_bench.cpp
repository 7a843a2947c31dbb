// Modified Huffman page coding: our T.4 encoder beside spandsp's, in interleaved rounds, on the
// same ITU-style test page (text blocks, rules, a halftone area) held in memory by both: ours
// gets its page record as the engine takes it, spandsp's encoder reads the rows from memory
// through its row handler (the TIFF file it is opened on only gives the page's format). The
// two codings must be the same bits up to the end of the RTC (only the pad bits that fill the
// last octet may differ), else the run fails.
#include "bench_main.h"
#include "interleave.h"
#include "t4_encode.h"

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

// A fresh page record for our encoder (the engine takes and frees it).
fax_list_node* our_page_list() {
  const auto& rows = test_page();
  auto* page = static_cast<fax_page*>(std::malloc(sizeof(fax_page)));
  page->octetsPerRow = kOctets;
  page->rowCount = kRows;
  page->rows = static_cast<uint8_t*>(std::malloc(rows.size()));
  std::memcpy(page->rows, rows.data(), rows.size());
  fax_list_node* pages = nullptr;
  fax_list_append(&pages, page);
  return pages;
}

uint8_t reversed(uint8_t v) {
  uint8_t r = 0;
  for (int b = 0; b < 8; ++b) {
    r = static_cast<uint8_t>(r | (((v >> b) & 1) << (7 - b)));
  }
  return r;
}

// The page in spandsp's form: most significant bit first, 1 = black.
const std::vector<uint8_t>& spandsp_rows() {
  static const std::vector<uint8_t> rows = [] {
    const auto& page = test_page();
    std::vector<uint8_t> out(page.size());
    for (size_t i = 0; i < page.size(); ++i) {
      out[i] = static_cast<uint8_t>(~reversed(page[i]));
    }
    return out;
  }();
  return rows;
}

// A TIFF file that tells spandsp's encoder the page's format (width, resolution); the rows come
// from memory.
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
    const auto& rows = spandsp_rows();
    for (int y = 0; y < kRows; ++y) {
      TIFFWriteScanline(t, const_cast<uint8_t*>(rows.data() + static_cast<size_t>(y * kOctets)),
                        static_cast<uint32_t>(y), 0);
    }
    TIFFClose(t);
    return p;
  }();
  return path;
}

class OurEncoder {
public:
  OurEncoder() { t4_encoder_init(&e_, nullptr, 0); }
  ~OurEncoder() { t4_encoder_free(&e_); }
  void prepare() { e_.pages = our_page_list(); }
  bool encode() { return t4_next_page(&e_) == 1; }
  std::vector<uint8_t> output() const { return {e_.buffer, e_.buffer + e_.length}; }

private:
  t4_encoder e_;
};

class SpandspEncoder {
public:
  SpandspEncoder() : s_(t4_tx_init(nullptr, write_tiff().c_str(), -1, -1)) {
    if (s_) {
      t4_tx_set_tx_encoding(s_, T4_COMPRESSION_ITU_T4_1D);
      t4_tx_set_min_bits_per_row(s_, 0);
      t4_tx_set_row_read_handler(s_, &SpandspEncoder::row, this);
    }
  }
  ~SpandspEncoder() {
    if (s_) {
      t4_tx_free(s_);
    }
  }
  void prepare() { next_ = 0; }
  bool encode() {
    if (!s_ || t4_tx_start_page(s_) != 0) {
      return false;
    }
    out_.clear();
    for (int n; (n = t4_tx_get_chunk(s_, chunk_, sizeof chunk_)) > 0;) {
      out_.insert(out_.end(), chunk_, chunk_ + n);
    }
    return !out_.empty();
  }
  const std::vector<uint8_t>& output() const { return out_; }

private:
  static int row(void* user, uint8_t buf[], size_t len) {
    auto* self = static_cast<SpandspEncoder*>(user);
    if (self->next_ >= kRows || len < static_cast<size_t>(kOctets)) {
      return 0;
    }
    std::memcpy(buf, spandsp_rows().data() + static_cast<size_t>(self->next_ * kOctets), kOctets);
    ++self->next_;
    return kOctets;
  }

  t4_tx_state_t* s_;
  int next_ = 0;
  uint8_t chunk_[4096];
  std::vector<uint8_t> out_;
};

// Whether two codings agree (both hand their data first bit in the least significant position):
// ours up to its last 1 bit, which ends the RTC, must be spandsp's bit for bit; after it only
// the pad bits of the last octet may differ. Says where they part otherwise.
bool same_coding(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& theirs) {
  size_t bits = 0;
  for (size_t i = ours.size(); i-- > 0;) {
    if (ours[i]) {
      bits = i * 8 + 8 - static_cast<size_t>(__builtin_clz(ours[i]) - 24);
      break;
    }
  }
  const size_t octets = (bits + 7) / 8;
  bool same =
      bits > 0 && ours.size() == octets && theirs.size() >= octets && theirs.size() <= octets + 1;
  size_t at = 0;
  for (; same && at < bits; ++at) {
    const int mine = (ours[at / 8] >> (at % 8)) & 1;
    const int peer = (theirs[at / 8] >> (at % 8)) & 1;
    same = mine == peer;
  }
  std::printf("codings: ours %zu octets (RTC ends at bit %zu), spandsp %zu octets: %s\n",
              ours.size(), bits, theirs.size(),
              same ? "the same bits up to the pad of the last octet" : "DIFFERENT");
  if (!same && bits > 0) {
    std::printf("  they part at bit %zu\n", at - 1);
  }
  return same;
}

void Encode(benchmark::State& state) {
  OurEncoder ours;
  SpandspEncoder theirs;
  bool ok = true;
  vkxbench::InterleavePair(
      state, "spandsp's T.4 encoder", 1, [&] { ok = ours.encode() && ok; },
      [&] { ok = theirs.encode() && ok; }, [&] { ours.prepare(); }, [&] { theirs.prepare(); });
  state.counters["octets"] = static_cast<double>(theirs.output().size());
  state.counters["ok"] = ok && ours.output().size() + 1 >= theirs.output().size();
}
BENCHMARK(Encode)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  std::printf("MH coding of one fine A4 test page (%d rows) from memory, ours beside spandsp's: "
              "CPU time per page, median per round\n",
              kRows);
  // Both coders must make the same page before they are timed; listing checks nothing.
  bool same = vkxbench::OnlyListing(argc, argv);
  if (!same) {
    OurEncoder ours;
    SpandspEncoder theirs;
    ours.prepare();
    theirs.prepare();
    same = ours.encode() && theirs.encode() && same_coding(ours.output(), theirs.output());
  }
  const int status = same ? vkxbench::RunBenchmarks(argc, argv) : 1;
  std::filesystem::remove(write_tiff());
  return status;
}
