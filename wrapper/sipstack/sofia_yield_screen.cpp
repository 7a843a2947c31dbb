// The SIP library's yield, interposed by the core library (exported from libwrapper.so, so
// that the library, loaded beside it, reaches this definition first).
#include "sip_stack.h"

#include <dlfcn.h>

// The transaction layer reads the sockets from inside its own timers as well: while it repeats
// many answers it yields to the loop every few retransmissions, and the yield reads a datagram
// without the loop's pre-poll look. Strangers' INVITEs let in that way are answered, and the
// answers' repeats yield again: a burst came in by the thousand. The library calls the yield
// through its own symbol table, so this definition is the one it reaches: it screens first.
extern "C" __attribute__((visibility("default"))) int su_root_yield(su_root_s* root) {
  using Yield = int (*)(su_root_s*);
  static const Yield next = reinterpret_cast<Yield>(dlsym(RTLD_NEXT, "su_root_yield"));
  resip::SipStack::ScreenBeforeRead();
  return next ? next(root) : -1;
}
