// Named log channels of the fax engine. Every line of a bound channel is prefixed with the
// channel's name and the sample counter of its owner, "name/samples:<tab>".
#pragma once

#include <cstdarg>
#include <cstdint>

// Receives every finished line: a format text and the caller's argument list.
using fax_log_output_fn = int (*)(const char* format, va_list args);

struct fax_log {
  fax_log_output_fn output;
  int bound;     // 1 once a name was bound: lines get a prefix
  char* line;    // line buffer, grows as needed
  int lineSize;  // 128 at creation, 0 when allocating it failed
  char name[32]; // cut at the first '%', so it can stand in a format text
  int* counter;  // sample counter printed in the prefix, or null
};

// The output every new channel starts with: the core's debug log, subsystem "fax".
int fax_log_default_output(const char* format, va_list args);

fax_log* fax_log_create();
// Frees the line buffer, then the channel. Null is allowed.
void fax_log_free(fax_log* channel);
void fax_log_bind(const char* name, fax_log* channel, int* counter);
int fax_log_printf(fax_log* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
void fax_log_hex(fax_log* channel, const uint8_t* octets, int count);
void fax_log_hex16(fax_log* channel, const uint16_t* values, int count);
void fax_log_bits(int count, fax_log* channel, const uint8_t* octets);
