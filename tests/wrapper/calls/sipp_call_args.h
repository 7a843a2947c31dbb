// The command line every call test gives SIPp as the far end of one call: the scenario from the
// call scenarios' folder, 127.0.0.1 on `port`, one call, given up after `timeout`, its errors in
// `dir`/errors.log. Each test appends its own arguments (keys, media, transport, the address).
#pragma once

#include <string>
#include <vector>

#ifndef VKX_CALL_SCENARIOS
#error "VKX_CALL_SCENARIOS must name the folder of the call scenarios"
#endif

namespace calltest {

inline std::vector<std::string> SippCallArgs(const std::string& scenario, int port,
                                             const char* timeout, const std::string& dir) {
  return {"sipp",
          "-sf",
          std::string(VKX_CALL_SCENARIOS) + "/" + scenario,
          "-i",
          "127.0.0.1",
          "-p",
          std::to_string(port),
          "-m",
          "1",
          "-timeout",
          timeout,
          "-timeout_error",
          "-nostdin",
          "-trace_err",
          "-error_file",
          dir + "/errors.log"};
}

} // namespace calltest
