// Release causes (Q.850 numbering) derived from internal errors, SIP, RTSP/HTTP and libcurl
// results, and the optional extended error records whose ids carry the cause in their low
// seven bits.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vkx {

enum ErrorKind {
  kErrorInternal = 1,
  kErrorSipLocal = 2,
  kErrorSipNetwork = 3,
  kErrorCurl = 8,
  kErrorRtsp = 9
};
enum ErrorScope { kScopeAccount = 1, kScopeCall = 2, kScopeMessage = 3, kScopeProbe = 4 };

// Status used for a SIP or RTSP failure that came without a response.
inline constexpr int kNoResponseStatus = 555;

class ErrorMsg {
public:
  virtual ~ErrorMsg() = default;

  int id = 0;
  int code = 0;
  int cause = 0;
  int kind = 0;
  int protocol = 0;
  int scope = 0;
  int objectId = 0;
  std::string text;
  std::string file;
  int line = 0;
  std::string context;
  std::shared_ptr<ErrorMsg> linked;
};

class ErrorRegistry {
public:
  static ErrorRegistry& Instance();

  // (counter << 8) | (cause & 0x7f); the counter starts at 1.
  int NextId(int cause);
  void Add(const std::shared_ptr<ErrorMsg>& record);
  std::shared_ptr<ErrorMsg> Get(int id) const;
  void Delete(int id);
  // objectId -1 deletes every record.
  void DeleteByObject(int objectId);
  // Entry CreateExtendedError: makes, links and stores a record under the map lock.
  int Create(int cause, int protocol, int kind, int code, const char* text, int scope, int objectId,
             const char* file, int line, const char* context, int linkedId);

  bool extendedErrorsEnabled() const { return enabled_; }
  void setExtendedErrorsEnabled(bool on) { enabled_ = on; }

  // Forgets every record and restarts the id counter (tests).
  void ResetForTest();

private:
  ErrorRegistry() = default;

  mutable std::mutex mapMutex_;
  std::map<int, std::shared_ptr<ErrorMsg>> records_;
  std::mutex counterMutex_;
  int counter_ = 1;
  std::atomic<bool> enabled_{false};
};

int SipStatusToCause(int status);
int HttpStatusToCause(int status);
int CurlErrorToCause(int curlCode);

// The cause of an internal error index; indexes outside the table count as 0.
int InternalErrorCause(int index);
const char* InternalErrorText(int index);

std::shared_ptr<ErrorMsg> CreateErrorMsg(int index, int protocol, int scope, int objectId,
                                         const char* file, int line, const char* context);

// A failed SIP transaction as the SIP layer sees it: a response (status and reason phrase,
// local or from the network) or no response at all.
struct SipFailure {
  bool isResponse = false;
  bool fromNetwork = false;
  int status = 0;
  std::string reason;
};

std::shared_ptr<ErrorMsg> CreateSipResponseError(const char* context, const SipFailure& failure,
                                                 int scope, int objectId, const char* file,
                                                 int line);

// An RTSP result: failed without a response, or a status with its reason phrase.
struct RtspResult {
  bool failedWithoutResponse = false;
  int status = 0;
  std::string reason;
};

// Reporters: the bare cause while extended errors are off, else the id of a stored record.
int ReportSipError(int index, int line, int scope, int objectId, const char* file,
                   const char* context);
int ReportRtspError(int index, int line, int scope, int objectId, const char* file,
                    const char* context);
int ReportIax2Error(int index, int line, int scope, int objectId, const char* file,
                    const char* context);
int ReportSipResponseError(const char* context, const SipFailure& failure, int scope, int objectId,
                           const char* file, int line);
int ReportRtspResponseError(const char* context, const RtspResult& result, int scope, int objectId,
                            const char* file, int line);
int ReportCurlError(int curlCode, int scope, int objectId, const char* file, int line,
                    const char* context);

} // namespace vkx
