/*
 * Answers each question about a modem kind by one bounds-checked table lookup, so the getters
 * accept any integer.
 */
#include "fax_modem_kind.h"

namespace {

struct ModemKind {
  const char* name;
  int bitRate;
  int dataType;
  int trainingIndicator;
  int trainingMs;
};

// The kind is the row index, so the rows must stay in the order of fax_modem_kind. The long and
// short rows of a V.17 rate share the data type and differ in indicator and time: for 7200, 9 and
// 1393 against 8 and 142.
constexpr ModemKind kKinds[FAX_MODEM_END] = {
    {"V.21", 300, 0, -1, 0},
    {"V.27ter/2400bps", 2400, 1, 4, 1158},
    {"V.27ter/4800bps", 4800, 2, 5, 923},
    {"V.29/4800bps", 4800, -1, -1, 253},
    {"V.29/7200bps", 7200, 3, 6, 253},
    {"V.29/9600bps", 9600, 4, 7, 253},
    {"V.17/7200bps/long", 7200, 5, 9, 1393},
    {"V.17/7200bps/short", 7200, 5, 8, 142},
    {"V.17/9600bps/long", 9600, 6, 11, 1393},
    {"V.17/9600bps/short", 9600, 6, 10, 142},
    {"V.17/12000bps/long", 12000, 7, 13, 1393},
    {"V.17/12000bps/short", 12000, 7, 12, 142},
    {"V.17/14400bps/long", 14400, 8, 15, 1393},
    {"V.17/14400bps/short", 14400, 8, 14, 142},
};

constexpr ModemKind kNoKind = {"NIL!!!", 0, -1, -1, 0};

const ModemKind& kind_of(int kind) {
  // Negative kinds and FAX_MODEM_END (14) get kNoKind instead of reading past the table.
  return kind >= 0 && kind < FAX_MODEM_END ? kKinds[kind] : kNoKind;
}

} // namespace

int fax_modem_bit_rate(int kind) {
  return kind_of(kind).bitRate;
}
int fax_modem_training_ms(int kind) {
  return kind_of(kind).trainingMs;
}
const char* fax_modem_name(int kind) {
  return kind_of(kind).name;
}
int fax_modem_data_type(int kind) {
  return kind_of(kind).dataType;
}
int fax_modem_training_indicator(int kind) {
  return kind_of(kind).trainingIndicator;
}
