#include "fax_phase_table.h"

#include <cmath>
#include <memory>

namespace {

double angle_of(int phase) {
  return 2.0 * M_PI * phase / FAX_PHASE_STEPS;
}

} // namespace

const fax_phase_table& fax_phases() {
  // A function-local static is initialised exactly once even when threads race to it.
  static const std::unique_ptr<fax_phase_table> table = [] {
    auto t = std::make_unique<fax_phase_table>();
    for (int i = 0; i < FAX_PHASE_STEPS; ++i) {
      double angle = angle_of(i);
      t->cosine[i] = static_cast<float>(std::cos(angle));
      t->sine[i] = static_cast<float>(std::sin(angle));
    }
    return t;
  }();
  return *table;
}

const fax_phase_parts& fax_phase_parts_table() {
  static const fax_phase_parts parts = [] {
    fax_phase_parts p{};
    for (int i = 0; i < 256; ++i) {
      p.coarse[i] = {std::cos(angle_of(i * 256)), std::sin(angle_of(i * 256))};
      p.fine[i] = {std::cos(angle_of(i)), std::sin(angle_of(i))};
    }
    return p;
  }();
  return parts;
}
