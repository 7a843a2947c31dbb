// What the fax-over-SIP tests share: SIPp as the far end of one fax call on 127.0.0.1:5070 with
// its errors kept in the test's folder, and the core started on 5060 with faxes on and one
// account whose calls go straight to SIPp.
#pragma once

#include "appl_event_queue.h"
#include "core_entries.h"
#include "core_library.h"
#include "sip_account_entries.h"
#include "sip_call_manager.h"
#include "sip_fax_entries.h"
#include "sipp_call_args.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace faxcall {

// SIPp running one call of `scenario` (a file of the call scenarios) on 127.0.0.1:5070, giving up
// after `timeout`, its errors in `dir`/errors.log; `extra` follows as given (keys, media, the
// address it calls).
inline std::vector<std::string> FaxSippArgs(const std::string& scenario, const char* timeout,
                                            const std::string& dir,
                                            std::initializer_list<std::string> extra) {
  std::vector<std::string> argv = calltest::SippCallArgs(scenario, 5070, timeout, dir);
  argv.insert(argv.end(), extra);
  return argv;
}

// Starts the core with its debug log in `dir` and the handlers `slots` (slot, function), faxes
// on, and adds the account "alice" at 127.0.0.1:5070 offering `codecs`. `*callbacks` is the
// record the caller frees after shutting the core down, `*user` the account's id.
inline void StartFaxCore(const std::string& dir, std::initializer_list<std::pair<int, void*>> slots,
                         std::initializer_list<int> codecs, CoreEventCallbacks** callbacks,
                         int* user) {
  entries::StartDebugLog((dir + "/core.log").c_str());
  CoreEventCallbacks* cb = nullptr;
  entries::CreateCallbacks(kCallbackVersion, &cb);
  *callbacks = cb;
  for (const auto& [slot, fn] : slots) {
    cb->setSlot(slot, fn);
  }
  ASSERT_EQ(entries::Init(cb, 5060, 0), 0);
  ASSERT_EQ(entries::SetSipFaxEnabled(1), 0);
  *user = entries::AddUser(0, "alice", "pw", "", "127.0.0.1:5070", "Alice", 0);
  ASSERT_GT(*user, 0);
  for (int codec : codecs) {
    CoreLibrary::Instance().sipManager()->UserAddCodec(*user, codec);
  }
}

} // namespace faxcall
