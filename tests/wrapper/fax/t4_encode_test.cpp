// T.4 Modified Huffman coding, checked against libtiff's independent decoder.
#include "t4_encode.h"

#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Row = std::vector<uint8_t>; // octets, least significant bit first, 1 = white

fax_page* make_page(const std::vector<Row>& rows, size_t octetsPerRow) {
  auto* page = static_cast<fax_page*>(std::malloc(sizeof(fax_page)));
  page->octetsPerRow = static_cast<intptr_t>(octetsPerRow);
  page->rowCount = static_cast<intptr_t>(rows.size());
  page->rows = static_cast<uint8_t*>(std::malloc(octetsPerRow * rows.size() + 1));
  for (size_t y = 0; y < rows.size(); ++y) {
    std::memcpy(page->rows + y * octetsPerRow, rows[y].data(), octetsPerRow);
  }
  return page;
}

struct Encoded {
  std::vector<uint8_t> octets;
  bool ok = false;
};

Encoded encode(const std::vector<Row>& rows, size_t octetsPerRow, int width, int minRowBits,
               int maxRows = T4_ROWS_FINE) {
  fax_list_node* pages = nullptr;
  fax_list_append(&pages, make_page(rows, octetsPerRow));
  t4_encoder e;
  t4_encoder_init(&e, pages, 0);
  e.width = width;
  e.minRowBits = minRowBits;
  e.maxRows = maxRows;
  Encoded out;
  out.ok = t4_next_page(&e) == 1;
  out.octets.resize(static_cast<size_t>(e.length));
  EXPECT_EQ(t4_read_octets(&e, out.octets.data(), e.length), e.length);
  t4_encoder_free(&e);
  return out;
}

std::string bits_of(const std::vector<uint8_t>& octets, size_t from, size_t count) {
  std::string s;
  for (size_t i = from; i < from + count; ++i) {
    s += ((octets[i / 8] >> (i % 8)) & 1) ? '1' : '0';
  }
  return s;
}

// Decodes MH data with libtiff (Group 3, one-dimensional, FillOrder 2) into rows in our form.
std::vector<Row> decode_with_libtiff(const std::vector<uint8_t>& data, int width, int rows) {
  std::string path =
      (std::filesystem::temp_directory_path() / ("vkx_t4_" + std::to_string(getpid()) + ".tif"))
          .string();
  TIFFSetWarningHandler(nullptr);
  TIFF* out = TIFFOpen(path.c_str(), "w");
  EXPECT_NE(out, nullptr);
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, rows);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(out, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
  TIFFSetField(out, TIFFTAG_GROUP3OPTIONS, 0);
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rows);
  TIFFWriteRawStrip(out, 0, const_cast<uint8_t*>(data.data()), static_cast<tmsize_t>(data.size()));
  TIFFClose(out);

  std::vector<Row> decoded;
  TIFF* in = TIFFOpen(path.c_str(), "r");
  EXPECT_NE(in, nullptr);
  std::vector<uint8_t> line(static_cast<size_t>(TIFFScanlineSize(in)));
  for (int y = 0; y < rows; ++y) {
    if (TIFFReadScanline(in, line.data(), static_cast<uint32_t>(y), 0) < 0) {
      break;
    }
    Row row(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
      // libtiff: most significant bit first, 1 = black; ours: least significant first, 1 = white.
      uint8_t v = static_cast<uint8_t>(~line[i]);
      uint8_t r = 0;
      for (int b = 0; b < 8; ++b) {
        r = static_cast<uint8_t>(r | (((v >> (7 - b)) & 1) << b));
      }
      row[i] = r;
    }
    decoded.push_back(row);
  }
  TIFFClose(in);
  std::filesystem::remove(path);
  return decoded;
}

Row filled(size_t octets, uint8_t value) {
  return Row(octets, value);
}

// Sets pixels [from, to) black.
Row with_black(size_t octets, int from, int to) {
  Row row(octets, 0xFF);
  for (int x = from; x < to; ++x) {
    row[static_cast<size_t>(x / 8)] =
        static_cast<uint8_t>(row[static_cast<size_t>(x / 8)] & ~(1 << (x % 8)));
  }
  return row;
}

TEST(T4Encode, LibtiffDecodesOurRows) {
  std::mt19937 random(1234);
  struct Case {
    const char* what;
    int width;
    std::vector<Row> rows;
  };
  std::vector<Row> randomRows;
  for (int i = 0; i < 20; ++i) {
    Row row(216);
    for (auto& octet : row) {
      octet = static_cast<uint8_t>(random());
    }
    randomRows.push_back(row);
  }
  // Sparse random rows: long runs of both colours, make-up codes included.
  for (int i = 0; i < 20; ++i) {
    Row row(216, 0xFF);
    int x = 0;
    int colour = 1;
    while (x < 1728) {
      int run = static_cast<int>(random() % 700);
      if (!colour) {
        row = [&] {
          Row r = row;
          for (int p = x; p < std::min(1728, x + run); ++p) {
            r[static_cast<size_t>(p / 8)] =
                static_cast<uint8_t>(r[static_cast<size_t>(p / 8)] & ~(1 << (p % 8)));
          }
          return r;
        }();
      }
      x += run;
      colour ^= 1;
    }
    randomRows.push_back(row);
  }
  const std::vector<Case> cases = {
      {"all white", 1728, {filled(216, 0xFF)}},
      {"all black", 1728, {filled(216, 0x00)}},
      // libtiff's decoder refuses a row of 1729 runs (0xAA: white 0, then 1728 runs of 1) as a
      // buffer overflow of its own, so the row starting black alternates in pairs.
      {"alternating", 1728, {filled(216, 0x55), filled(216, 0xCC), filled(216, 0x33)}},
      {"black run of 3000", 4096, {with_black(512, 100, 3100)}},
      {"black run to the end", 4096, {with_black(512, 1000, 4096)}},
      {"every run length 0-63 and make-ups",
       1728,
       {with_black(216, 0, 63), with_black(216, 64, 128), with_black(216, 1, 1728),
        with_black(216, 1727, 1728)}},
      {"random", 1728, randomRows},
  };
  for (int minRowBits : {0, 96000}) {
    for (const auto& c : cases) {
      size_t octets = static_cast<size_t>(c.width / 8);
      Encoded e = encode(c.rows, octets, c.width, minRowBits);
      ASSERT_TRUE(e.ok) << c.what;
      auto decoded = decode_with_libtiff(e.octets, c.width, static_cast<int>(c.rows.size()));
      EXPECT_EQ(decoded, c.rows) << c.what << ", minimum row bits " << minRowBits / 1000;
    }
  }
}

TEST(T4Encode, CodesOfTheEdgeCases) {
  const std::string eol = "000000000001";
  const std::string rtc = eol + eol + eol + eol + eol + eol;
  // All white: EOL, make-up 1728, terminating 0 (white).
  Encoded white = encode({filled(216, 0xFF)}, 216, 1728, 0);
  EXPECT_EQ(bits_of(white.octets, 0, 12 + 9 + 8 + 72), eol + "010011011" + "00110101" + rtc);
  // With 10 ms at 9600 bit/s the row takes 96 bits: 67 fill bits before the next EOL.
  Encoded filledRow = encode({filled(216, 0xFF)}, 216, 1728, 96000);
  EXPECT_EQ(bits_of(filledRow.octets, 0, 96 + 12),
            eol + "010011011" + "00110101" + std::string(67, '0') + eol);
  // A row starting black begins with the white terminating code for 0.
  Encoded black = encode({with_black(216, 0, 1728)}, 216, 1728, 0);
  EXPECT_EQ(bits_of(black.octets, 12, 8 + 13 + 10),
            "00110101" + std::string("0000001100101") + "0000110111");
  // A black run of 3000: make-up 2560, make-up 384, terminating 56.
  Encoded run = encode({with_black(512, 0, 3000)}, 512, 4096, 0);
  EXPECT_EQ(bits_of(run.octets, 12 + 8, 12 + 12 + 12),
            std::string("000000011111") + "000000110100" + "000000101000");
}

TEST(T4Encode, RowWidthAndRowCountLimits) {
  // 2000 octets: only the first 1728 pixels; 100 octets: completed with white.
  Row wide(2000, 0x00);
  Encoded cut = encode({wide}, 2000, 1728, 0);
  auto decoded = decode_with_libtiff(cut.octets, 1728, 1);
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0], filled(216, 0x00));

  Row narrow(100, 0x00);
  Encoded completed = encode({narrow}, 100, 1728, 0);
  decoded = decode_with_libtiff(completed.octets, 1728, 1);
  ASSERT_EQ(decoded.size(), 1u);
  Row expected = with_black(216, 0, 800);
  EXPECT_EQ(decoded[0], expected);

  // More rows than maxRows: cut there. Each all-white row is EOL + 17 bits.
  std::vector<Row> rows(10, filled(216, 0xFF));
  Encoded limited = encode(rows, 216, 1728, 0, 4);
  EXPECT_EQ(limited.octets.size(), static_cast<size_t>((4 * (12 + 17) + 72 + 7) / 8));
}

TEST(T4Encode, EmptyListFails) {
  t4_encoder e;
  t4_encoder_init(&e, nullptr, 0);
  EXPECT_EQ(t4_next_page(&e), 0);
  t4_encoder_free(&e);
}

TEST(T4Encode, BufferGrowsForLargePages) {
  // Random rows of 1728 pixels code to far more than 64 KB over 2286 rows.
  std::mt19937 random(99);
  std::vector<Row> rows(T4_ROWS_FINE, Row(216));
  for (auto& row : rows) {
    for (auto& octet : row) {
      octet = static_cast<uint8_t>(random());
    }
  }
  Encoded e = encode(rows, 216, 1728, 0);
  ASSERT_TRUE(e.ok);
  EXPECT_GT(e.octets.size(), static_cast<size_t>(T4_BUFFER_STEP));
  auto decoded = decode_with_libtiff(e.octets, 1728, T4_ROWS_FINE);
  EXPECT_EQ(decoded, rows);
}

} // namespace
