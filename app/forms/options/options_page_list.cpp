// Every option page the options dialog offers, one line per page: its id, its class and what
// runs after the dialog saved it.
#include "forms/options/options_page_registry.h"
#include "forms/options/treeview_options_form.h"
#include "main_form.h"

namespace vkx::app {

namespace {
// An activation that calls one routine of the main window (nothing without one).
template <void (TNimbaloMainF::*Routine)()> void Run(TOptionsSaveContext& c) {
  if (c.Main) {
    (c.Main->*Routine)();
  }
}
} // namespace

void RegisterOptionPages(TOptionsPageRegistry& r) {
  (void)r;
}

} // namespace vkx::app
