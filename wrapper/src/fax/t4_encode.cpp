#include "t4_encode.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// One row of a Modified Huffman code table: the code as transmitted (most significant bit
// first), the same bits in the order they are stored (first bit in the lowest position), the
// code length and the run it stands for (-2 a fill bit, -1 the EOL).
struct CodeRow {
  int length;
  uint32_t code;
  uint32_t stored;
  int run;
};

constexpr CodeRow row(const char* bits, int run) {
  CodeRow r{0, 0, 0, run};
  for (int i = 0; bits[i]; ++i) {
    r.code = (r.code << 1) | static_cast<uint32_t>(bits[i] - '0');
    r.stored |= static_cast<uint32_t>(bits[i] - '0') << i;
    ++r.length;
  }
  return r;
}

constexpr int kRowsPerColour = 106;

// ITU-T T.4, Table 2 (terminating codes), Table 3 (make-up codes) and the extended make-up codes
// shared by both colours, sorted by run.
constexpr CodeRow kWhite[kRowsPerColour] = {
    row("0", -2),
    row("000000000001", -1),
    row("00110101", 0),
    row("000111", 1),
    row("0111", 2),
    row("1000", 3),
    row("1011", 4),
    row("1100", 5),
    row("1110", 6),
    row("1111", 7),
    row("10011", 8),
    row("10100", 9),
    row("00111", 10),
    row("01000", 11),
    row("001000", 12),
    row("000011", 13),
    row("110100", 14),
    row("110101", 15),
    row("101010", 16),
    row("101011", 17),
    row("0100111", 18),
    row("0001100", 19),
    row("0001000", 20),
    row("0010111", 21),
    row("0000011", 22),
    row("0000100", 23),
    row("0101000", 24),
    row("0101011", 25),
    row("0010011", 26),
    row("0100100", 27),
    row("0011000", 28),
    row("00000010", 29),
    row("00000011", 30),
    row("00011010", 31),
    row("00011011", 32),
    row("00010010", 33),
    row("00010011", 34),
    row("00010100", 35),
    row("00010101", 36),
    row("00010110", 37),
    row("00010111", 38),
    row("00101000", 39),
    row("00101001", 40),
    row("00101010", 41),
    row("00101011", 42),
    row("00101100", 43),
    row("00101101", 44),
    row("00000100", 45),
    row("00000101", 46),
    row("00001010", 47),
    row("00001011", 48),
    row("01010010", 49),
    row("01010011", 50),
    row("01010100", 51),
    row("01010101", 52),
    row("00100100", 53),
    row("00100101", 54),
    row("01011000", 55),
    row("01011001", 56),
    row("01011010", 57),
    row("01011011", 58),
    row("01001010", 59),
    row("01001011", 60),
    row("00110010", 61),
    row("00110011", 62),
    row("00110100", 63),
    row("11011", 64),
    row("10010", 128),
    row("010111", 192),
    row("0110111", 256),
    row("00110110", 320),
    row("00110111", 384),
    row("01100100", 448),
    row("01100101", 512),
    row("01101000", 576),
    row("01100111", 640),
    row("011001100", 704),
    row("011001101", 768),
    row("011010010", 832),
    row("011010011", 896),
    row("011010100", 960),
    row("011010101", 1024),
    row("011010110", 1088),
    row("011010111", 1152),
    row("011011000", 1216),
    row("011011001", 1280),
    row("011011010", 1344),
    row("011011011", 1408),
    row("010011000", 1472),
    row("010011001", 1536),
    row("010011010", 1600),
    row("011000", 1664),
    row("010011011", 1728),
    row("00000001000", 1792),
    row("00000001100", 1856),
    row("00000001101", 1920),
    row("000000010010", 1984),
    row("000000010011", 2048),
    row("000000010100", 2112),
    row("000000010101", 2176),
    row("000000010110", 2240),
    row("000000010111", 2304),
    row("000000011100", 2368),
    row("000000011101", 2432),
    row("000000011110", 2496),
    row("000000011111", 2560),
};

constexpr CodeRow kBlack[kRowsPerColour] = {
    row("0", -2),
    row("000000000001", -1),
    row("0000110111", 0),
    row("010", 1),
    row("11", 2),
    row("10", 3),
    row("011", 4),
    row("0011", 5),
    row("0010", 6),
    row("00011", 7),
    row("000101", 8),
    row("000100", 9),
    row("0000100", 10),
    row("0000101", 11),
    row("0000111", 12),
    row("00000100", 13),
    row("00000111", 14),
    row("000011000", 15),
    row("0000010111", 16),
    row("0000011000", 17),
    row("0000001000", 18),
    row("00001100111", 19),
    row("00001101000", 20),
    row("00001101100", 21),
    row("00000110111", 22),
    row("00000101000", 23),
    row("00000010111", 24),
    row("00000011000", 25),
    row("000011001010", 26),
    row("000011001011", 27),
    row("000011001100", 28),
    row("000011001101", 29),
    row("000001101000", 30),
    row("000001101001", 31),
    row("000001101010", 32),
    row("000001101011", 33),
    row("000011010010", 34),
    row("000011010011", 35),
    row("000011010100", 36),
    row("000011010101", 37),
    row("000011010110", 38),
    row("000011010111", 39),
    row("000001101100", 40),
    row("000001101101", 41),
    row("000011011010", 42),
    row("000011011011", 43),
    row("000001010100", 44),
    row("000001010101", 45),
    row("000001010110", 46),
    row("000001010111", 47),
    row("000001100100", 48),
    row("000001100101", 49),
    row("000001010010", 50),
    row("000001010011", 51),
    row("000000100100", 52),
    row("000000110111", 53),
    row("000000111000", 54),
    row("000000100111", 55),
    row("000000101000", 56),
    row("000001011000", 57),
    row("000001011001", 58),
    row("000000101011", 59),
    row("000000101100", 60),
    row("000001011010", 61),
    row("000001100110", 62),
    row("000001100111", 63),
    row("0000001111", 64),
    row("000011001000", 128),
    row("000011001001", 192),
    row("000001011011", 256),
    row("000000110011", 320),
    row("000000110100", 384),
    row("000000110101", 448),
    row("0000001101100", 512),
    row("0000001101101", 576),
    row("0000001001010", 640),
    row("0000001001011", 704),
    row("0000001001100", 768),
    row("0000001001101", 832),
    row("0000001110010", 896),
    row("0000001110011", 960),
    row("0000001110100", 1024),
    row("0000001110101", 1088),
    row("0000001110110", 1152),
    row("0000001110111", 1216),
    row("0000001010010", 1280),
    row("0000001010011", 1344),
    row("0000001010100", 1408),
    row("0000001010101", 1472),
    row("0000001011010", 1536),
    row("0000001011011", 1600),
    row("0000001100100", 1664),
    row("0000001100101", 1728),
    row("00000001000", 1792),
    row("00000001100", 1856),
    row("00000001101", 1920),
    row("000000010010", 1984),
    row("000000010011", 2048),
    row("000000010100", 2112),
    row("000000010101", 2176),
    row("000000010110", 2240),
    row("000000010111", 2304),
    row("000000011100", 2368),
    row("000000011101", 2432),
    row("000000011110", 2496),
    row("000000011111", 2560),
};

constexpr bool sorted_by_run(const CodeRow* table) {
  for (int i = 1; i < kRowsPerColour; ++i) {
    if (table[i].run <= table[i - 1].run) {
      return false;
    }
  }
  return true;
}
static_assert(sorted_by_run(kWhite) && sorted_by_run(kBlack), "code tables must be sorted");
static_assert(kWhite[65].run == 63 && kBlack[65].run == 63 && kWhite[92].run == 1728);

constexpr int kEolRow = 1;
constexpr int kZeroRow = 2;

// Writes `length` bits already in stored order at the bit position.
int put_stored(t4_encoder* e, int length, uint32_t stored) {
  while (e->bitPosition + length >= static_cast<int64_t>(e->bufferSize) * 8) {
    if (!t4_grow_buffer(e)) {
      fax_log_printf(e->log, "page buffer exceeded\n");
      return 0;
    }
  }
  uint8_t* p = e->buffer + (e->bitPosition >> 3);
  int shift = static_cast<int>(e->bitPosition & 7);
  uint32_t v = stored << shift;
  p[0] = static_cast<uint8_t>(p[0] | v);
  if (shift + length > 8) {
    p[1] = static_cast<uint8_t>(p[1] | (v >> 8));
    if (shift + length > 16) {
      p[2] = static_cast<uint8_t>(p[2] | (v >> 16));
    }
  }
  e->bitPosition += length;
  e->rowBits += length;
  return 1;
}

// The row of the largest run not above `run` (run >= 0): terminating codes stand at run + 2,
// the make-up codes, every multiple of 64 up to 2560, after them.
const CodeRow& find_row(const CodeRow* table, int run) {
  if (run < 64) {
    return table[run + 2];
  }
  int multiple = std::min(run, 2560) / 64;
  return table[65 + multiple];
}
static_assert(kWhite[65 + 27].run == 1728 && kWhite[65 + 28].run == 1792 &&
              kBlack[65 + 40].run == 2560);

// Octet `index` of a row, white beyond its data.
inline uint64_t load_word(const uint8_t* octets, int count, int index) {
  if (index + 8 <= count) {
    uint64_t w;
    std::memcpy(&w, octets + index, 8);
    return w;
  }
  uint64_t w = ~uint64_t{0};
  for (int i = 0; i < 8 && index + i < count; ++i) {
    w &= ~(uint64_t{0xFF} << (8 * i));
    w |= uint64_t{octets[index + i]} << (8 * i);
  }
  return w;
}

// A run's codes as one, for every run up to 2560: the make-up code (runs of 64 and more), then
// the terminating code, first bit lowest; at most 25 bits.
struct RunCode {
  uint32_t stored;
  int length;
};
constexpr int kLongestCombinedRun = 2560;
struct RunCodes {
  RunCode byColour[2][kLongestCombinedRun + 1]; // [0] black, [1] white
};

const RunCodes& run_codes() {
  // Filled once, safe when two encoders start at the same time.
  static const std::unique_ptr<RunCodes> codes = [] {
    auto c = std::make_unique<RunCodes>();
    for (int colour = 0; colour < 2; ++colour) {
      const CodeRow* table = colour ? kWhite : kBlack;
      for (int run = 0; run <= kLongestCombinedRun; ++run) {
        const CodeRow& terminating = table[run % 64 + 2];
        RunCode& code = c->byColour[colour][run];
        code = {terminating.stored, terminating.length};
        if (run >= 64) {
          const CodeRow& makeUp = find_row(table, run);
          code = {makeUp.stored | (terminating.stored << makeUp.length),
                  makeUp.length + terminating.length};
        }
      }
    }
    return c;
  }();
  return *codes;
}

// Writes codes at the encoder's bit position through a 64-bit word, four octets at a time. The
// page buffer past the position is zero; the writer holds the octets from the position's own on
// and puts them back when it ends. The buffer grows exactly where put_stored would grow it.
class CodeWriter {
public:
  explicit CodeWriter(t4_encoder* e) : e_(e), position_(e->bitPosition) {
    ok_ = e->buffer != nullptr || t4_grow_buffer(e);
    if (ok_) {
      at_ = static_cast<size_t>(position_ >> 3);
      fill_ = static_cast<int>(position_ & 7);
      word_ = e->buffer[at_] & ((1u << fill_) - 1);
      limit_ = static_cast<int64_t>(e->bufferSize) * 8;
    }
  }
  CodeWriter(const CodeWriter&) = delete;
  CodeWriter& operator=(const CodeWriter&) = delete;
  ~CodeWriter() {
    if (ok_) {
      for (int done = 0; done < fill_; done += 8) {
        e_->buffer[at_++] = static_cast<uint8_t>(word_);
        word_ >>= 8;
      }
    }
    e_->bitPosition = position_;
  }

  bool ok() const { return ok_; }
  int64_t position() const { return position_; }

  // `length` (up to 32) bits already in stored order.
  bool put(int length, uint32_t stored) {
    if (position_ + length >= limit_ && !grow(length)) {
      return false;
    }
    word_ |= uint64_t{stored} << fill_;
    fill_ += length;
    position_ += length;
    if (fill_ >= 32) {
      const auto low = static_cast<uint32_t>(word_);
      std::memcpy(e_->buffer + at_, &low, 4); // the octets in transmission order
      at_ += 4;
      word_ >>= 32;
      fill_ -= 32;
    }
    return true;
  }

private:
  bool grow(int length) {
    while (position_ + length >= limit_) {
      if (!t4_grow_buffer(e_)) {
        fax_log_printf(e_->log, "page buffer exceeded\n");
        return false;
      }
      limit_ = static_cast<int64_t>(e_->bufferSize) * 8;
    }
    return true;
  }

  t4_encoder* e_;
  bool ok_ = false;
  int64_t position_;
  int64_t limit_ = 0;
  size_t at_ = 0; // the octet that word_'s bit 0 belongs to
  int fill_ = 0;  // bits in word_
  uint64_t word_ = 0;
};

static_assert(std::endian::native == std::endian::little, "octets are written from a word");

// One row, after an EOL when `eol` is set; the row's bits (without the EOL) go to rowBits.
int encode_row(t4_encoder* e, const uint8_t* octets, int bits, bool eol) {
  CodeWriter out(e);
  if (!out.ok() || (eol && !out.put(kWhite[kEolRow].length, kWhite[kEolRow].stored))) {
    return 0;
  }
  const RunCodes& codes = run_codes();
  const int64_t start = out.position();
  // A run ends where a pixel differs from the one before it: those places are the set bits of
  // a word xor itself moved on by one pixel. The row starts white, pixels past its data are
  // white, and places from the width on do not count.
  auto put_run = [&](int run, int colour) {
    for (; run > kLongestCombinedRun; run -= kLongestCombinedRun) {
      const CodeRow& makeUp = find_row(colour ? kWhite : kBlack, kLongestCombinedRun);
      if (!out.put(makeUp.length, makeUp.stored)) {
        return false;
      }
    }
    const RunCode& code = codes.byColour[colour][run];
    return out.put(code.length, code.stored);
  };
  const int width = e->width;
  const int count = bits / 8;
  int runStart = 0;
  int colour = 1;
  uint64_t before = 1; // the pixel before the word's first one
  for (int base = 0; base < width; base += 64) {
    const uint64_t w = load_word(octets, count, base >> 3);
    uint64_t changes = w ^ ((w << 1) | before);
    before = w >> 63;
    if (width - base < 64) {
      changes &= (uint64_t{1} << (width - base)) - 1;
    }
    for (; changes != 0; changes &= changes - 1) {
      const int at = base + __builtin_ctzll(changes);
      if (!put_run(at - runStart, colour)) {
        return 0;
      }
      runStart = at;
      colour ^= 1;
    }
  }
  if (width > 0 && !put_run(width - runStart, colour)) {
    return 0;
  }
  e->rowBits = static_cast<int>(out.position() - start + 12) * 1000;
  if (e->rowBits < e->minRowBits) {
    int missing = e->minRowBits - e->rowBits;
    int fill = missing / 1000 + (missing % 1000 > 500 ? 1 : 0);
    e->rowBits += fill;
    for (; fill > 0; fill -= 32) {
      if (!out.put(std::min(fill, 32), 0)) {
        return 0;
      }
    }
  }
  return 1;
}

} // namespace

void fax_page_free(fax_page* page) {
  if (page) {
    std::free(page->rows);
    std::free(page);
  }
}

int t4_grow_buffer(t4_encoder* e) {
  if (!e->buffer) {
    fax_log_printf(e->log, "malloc-ing page buffer, len=%d\n", T4_BUFFER_STEP);
    e->buffer = static_cast<uint8_t*>(std::calloc(T4_BUFFER_STEP, 1));
    if (!e->buffer) {
      fax_log_printf(e->log, "malloc failed\n");
      e->bufferSize = 0;
      return 0;
    }
    e->bufferSize = T4_BUFFER_STEP;
    return 1;
  }
  int newSize = e->bufferSize + T4_BUFFER_STEP;
  fax_log_printf(e->log, "realloc-ing page buffer, len=%d\n", newSize);
  auto* grown = static_cast<uint8_t*>(std::realloc(e->buffer, static_cast<size_t>(newSize)));
  if (!grown) {
    fax_log_printf(e->log, "realloc failed\n");
    return 0;
  }
  std::memset(grown + e->bufferSize, 0, T4_BUFFER_STEP);
  e->buffer = grown;
  e->bufferSize = newSize;
  return 1;
}

int t4_put_code(t4_encoder* e, int length, uint32_t bits) {
  uint32_t stored = 0;
  for (int i = 0; i < length; ++i) {
    stored |= ((bits >> (length - 1 - i)) & 1u) << i;
  }
  return put_stored(e, length, stored);
}

int t4_put_run(t4_encoder* e, int run, int colour) {
  const CodeRow* table = colour ? kWhite : kBlack;
  if (run < 0) {
    const CodeRow& r = table[run == -1 ? kEolRow : 0];
    return put_stored(e, r.length, r.stored);
  }
  do {
    const CodeRow& r = find_row(table, run);
    if (!put_stored(e, r.length, r.stored)) {
      return 0;
    }
    run -= r.run;
    if (run == 0 && r.run > 63) {
      const CodeRow& zero = table[kZeroRow];
      return put_stored(e, zero.length, zero.stored);
    }
  } while (run > 0);
  return 1;
}

int t4_encode_row(t4_encoder* e, const uint8_t* octets, int bits) {
  return encode_row(e, octets, bits, false);
}

void t4_encoder_init(t4_encoder* e, fax_list_node* pages, intptr_t value) {
  std::memset(e, 0, sizeof *e);
  e->log = fax_log_create();
  fax_log_bind("t4", e->log, nullptr);
  e->width = T4_WIDTH_A4;
  e->maxRows = T4_ROWS_FINE;
  t4_grow_buffer(e);
  e->spare = value;
  e->pages = pages;
}

int t4_encode_page(t4_encoder* e) {
  e->bitPosition = 0;
  e->length = 0;
  if (!e->pages) {
    fax_log_printf(e->log, "no pages left!\n");
    return 0;
  }
  fax_list_node* node = e->pages;
  e->pages = node->next;
  auto* page = static_cast<fax_page*>(node->item);
  std::free(node);
  fax_log_printf(e->log, "page: %u %u\n", static_cast<unsigned>(page->octetsPerRow * 8),
                 static_cast<unsigned>(page->rowCount));
  if (e->buffer) {
    std::memset(e->buffer, 0, static_cast<size_t>(e->bufferSize));
  }
  bool ok = e->buffer != nullptr && page->octetsPerRow >= 0 && page->rowCount >= 0 &&
            (page->rows || page->rowCount == 0 || page->octetsPerRow == 0);
  // Merging rows (a 7.7 l/mm page sent at 3.85 l/mm) keeps a pixel black when it is black in
  // any of the merged rows, so thin lines survive.
  const intptr_t merge = e->rowsPerLine > 1 ? e->rowsPerLine : 1;
  auto rows = std::min<intptr_t>((page->rowCount + merge - 1) / merge, e->maxRows);
  auto bits = static_cast<int>(std::min<intptr_t>(page->octetsPerRow, INT32_MAX / 8) * 8);
  uint8_t* merged = nullptr;
  if (merge > 1 && page->rows && page->octetsPerRow > 0) {
    merged = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(page->octetsPerRow)));
    ok = ok && merged != nullptr;
  }
  for (intptr_t y = 0; ok && y < rows; ++y) {
    const uint8_t* octets = page->rows ? page->rows + y * merge * page->octetsPerRow : nullptr;
    if (merged) {
      std::memcpy(merged, octets, static_cast<size_t>(page->octetsPerRow));
      for (intptr_t k = 1; k < merge && y * merge + k < page->rowCount; ++k) {
        const uint8_t* next = octets + k * page->octetsPerRow;
        for (intptr_t i = 0; i < page->octetsPerRow; ++i) {
          merged[i] &= next[i]; // 0 is black
        }
      }
      octets = merged;
    }
    ok = encode_row(e, octets, octets ? bits : 0, true);
  }
  std::free(merged);
  for (int i = 0; ok && i < 6; ++i) {
    ok = t4_put_run(e, -1, 1);
  }
  while (ok && (e->bitPosition & 7) != 0) {
    ok = t4_put_run(e, -2, 1);
  }
  fax_page_free(page);
  if (!ok) {
    e->length = 0;
    return 0;
  }
  fax_log_printf(e->log, "EOP\n");
  e->length = static_cast<int>(e->bitPosition / 8);
  return 1;
}

int t4_next_page(t4_encoder* e) {
  if (!e->buffer || !t4_encode_page(e)) {
    return 0;
  }
  fax_log_printf(e->log, "doc_len: %d\n", e->length);
  e->readPosition = 0;
  return 1;
}

int t4_read_octets(t4_encoder* e, uint8_t* out, int count) {
  int n = std::max(0, std::min(count, e->length - e->readPosition));
  if (n > 0) {
    std::memcpy(out, e->buffer + e->readPosition, static_cast<size_t>(n));
    e->readPosition += n;
  }
  return n;
}

void t4_encoder_free(t4_encoder* e) {
  std::free(e->buffer);
  e->buffer = nullptr;
  e->bufferSize = 0;
  while (e->pages) {
    fax_list_node* node = e->pages;
    e->pages = node->next;
    fax_page_free(static_cast<fax_page*>(node->item));
    std::free(node);
  }
  fax_log_free(e->log);
  e->log = nullptr;
}
