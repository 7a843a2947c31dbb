/*
 * Turns printf-style calls and octet dumps into lines for a channel's output function.
 * fax_log_printf goes through vprint, which puts the prefix in front of the format text and hands
 * that on with the argument list still unread, so the output function does the formatting. The
 * dumps build their rows first and then take the same path. A channel has no prefix until
 * fax_log_bind succeeds, and a null channel prints to stderr.
 */
#include "fax_log.h"

#include "log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr int kInitialLineSize = 128;

int vprint(fax_log* channel, const char* format, va_list args) {
  if (channel->bound && channel->line && channel->lineSize > 0) {
    // snprintf returns the full prefix length even when it cuts the text, so the needed size is
    // known after one pass. With 128 bytes, a prefix of 10 and a format of 130, total is 140, the
    // buffer grows to 156 and the second pass fits. If realloc fails, the old buffer stays owned
    // by the channel and the line goes out without its prefix.
    for (;;) {
      int prefix = std::snprintf(channel->line, static_cast<size_t>(channel->lineSize), "%s/%d:\t",
                                 channel->name, channel->counter ? *channel->counter : 0);
      int total = prefix + static_cast<int>(std::strlen(format));
      if (prefix >= 0 && total < channel->lineSize) {
        std::memcpy(channel->line + prefix, format, std::strlen(format) + 1);
        return channel->output(channel->line, args);
      }
      // The prefixed format does not fit: enlarge the buffer and try again.
      int newSize = total + 16;
      char* grown = static_cast<char*>(std::realloc(channel->line, static_cast<size_t>(newSize)));
      if (!grown) {
        break;
      }
      channel->line = grown;
      channel->lineSize = newSize;
    }
  }
  return channel->output(format, args);
}

// Writes a line built by the hex and bit dumps; `text` never holds a conversion.
void put_line(fax_log* channel, const char* lineFormat, const char* text) {
  fax_log_printf(channel, lineFormat, text);
}

} // namespace

int fax_log_default_output(const char* format, va_list args) {
  if (!resip::Log::isLogging(resip::Log::Debug)) {
    return 0;
  }
  char text[1024];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(text, sizeof text, format, copy);
  va_end(copy);
  if (n < 0) {
    return n;
  }
  // vsnprintf returns the length the whole text needed, so a result of 2000 is cut to the 1023
  // characters held here.
  std::string_view line(text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1));
  while (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
  }
  resip::Log::write(resip::Log::Debug, "fax", __FILE__, __LINE__, line);
  return n;
}

fax_log* fax_log_create() {
  auto* channel = static_cast<fax_log*>(std::calloc(1, sizeof(fax_log)));
  if (!channel) {
    return nullptr;
  }
  channel->output = fax_log_default_output;
  channel->line = static_cast<char*>(std::malloc(kInitialLineSize));
  channel->lineSize = channel->line ? kInitialLineSize : 0;
  return channel;
}

void fax_log_free(fax_log* channel) {
  if (!channel) {
    return;
  }
  std::free(channel->line);
  std::free(channel);
}

void fax_log_bind(const char* name, fax_log* channel, int* counter) {
  if (!channel || !channel->line) {
    return;
  }
  if (name) {
    std::snprintf(channel->name, sizeof channel->name, "%s", name);
    // The name becomes part of a format text, where a percent sign would start a conversion and
    // consume one of the caller's arguments; "a%b" is kept as "a".
    if (char* percent = std::strchr(channel->name, '%')) {
      *percent = '\0';
    }
  }
  channel->counter = counter;
  channel->bound = 1;
}

int fax_log_printf(fax_log* channel, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result;
  if (!channel) {
    result = std::vfprintf(stderr, format, args);
    std::fflush(stderr);
  } else {
    result = vprint(channel, format, args);
  }
  va_end(args);
  return result;
}

void fax_log_hex(fax_log* channel, const uint8_t* octets, int count) {
  // An octet takes five characters, so a full row needs 40 plus a newline and the terminator, 42
  // of the 72 bytes.
  char line[8 * 8 + 8];
  int used = 0;
  for (int i = 0; i < count; ++i) {
    int column = i % 8;
    used += std::snprintf(line + used, sizeof line - static_cast<size_t>(used), "%c0x%.2hhx%s",
                          column == 0 ? '\t' : ' ', octets[i], column == 7 ? "\n" : "");
    if (column == 7) {
      put_line(channel, "%s", line);
      used = 0;
    }
  }
  // A row of fewer than eight has no newline yet: ten octets give a full row and then a row of
  // two, ended by this format.
  if (used > 0) {
    put_line(channel, "%s\n", line);
  }
}

void fax_log_hex16(fax_log* channel, const uint16_t* values, int count) {
  char line[8 * 8 + 8];
  int used = 0;
  for (int i = 0; i < count; ++i) {
    int column = i % 8;
    used += std::snprintf(line + used, sizeof line - static_cast<size_t>(used), "%c0x%.4hx%s",
                          column == 0 ? '\t' : ' ', values[i], column == 7 ? "\n" : "");
    if (column == 7) {
      put_line(channel, "%s", line);
      used = 0;
    }
  }
  if (used > 0) {
    put_line(channel, "%s\n", line);
  }
}

void fax_log_bits(int count, fax_log* channel, const uint8_t* octets) {
  for (int i = 0; i < count; ++i) {
    char bits[9];
    for (int b = 0; b < 8; ++b) {
      // The most significant bit comes first, so 0xA0 gives 10100000.
      bits[b] = (octets[i] & (0x80 >> b)) ? '1' : '0';
    }
    bits[8] = '\0';
    fax_log_printf(channel, "\t%s\n", bits);
  }
}
