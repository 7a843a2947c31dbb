#include "error_registry.h"

#include <curl/curl.h>

namespace vkx {
namespace {

struct InternalError {
  const char* text;
  int cause;
};

constexpr InternalError kInternalErrors[] = {
    {"Unspecified error", 127},
    {"Can't match media or invalid port in SDP", 28},
    {"Can't find matching codec in SDP", 79},
    {"Required crypto missing in SDP", 79},
    {"Busy forced by remote control", 17},
    {"Replaced call went away", 28},
    {"Incoming call in invalid state", 28},
    {"Giving up on outoing call", 18},
    {"Can't match fax (image) media in SDP", 28},
    {"Failed to complete offerless incoming call", 127},
    {"Unparsable IP address", 28},
    {"Failed to resolve address in DNS", 38},
    {"Failed to generate request", 41},
    {"Request timed out", 102},
    {"Failed to accept early media", 58},
    {"Failed to accept media", 58},
    {"Can't match codec in IAX call", 58},
    {"IAX call context is missing", 41},
    {"IAX transfer in invalid state", 41},
    {"Can't release IAX transfer", 41},
    {"Received invalid IAX message", 34},
    {"Invalid IAX state", 41},
    {"Normal local hang up", 16},
    {"User busy", 17},
    {"IAX transfer rejected", 21},
    {"Normal remote hang up", 16},
    {"Initialization failure", 111},
    {"Unrecoverable error", 111},
    {"Unparsable SDP", 28},
    {"Failed to create media streams", 28},
    {"Missing username in configuration", 28},
    {"Missing domain in configuration", 28},
    {"Invalid domain in configuration", 28},
    {"Invalid proxy in configuration", 28},
    {"All protocols failed", 111},
    {"Internal error while probing", 41},
};
constexpr int kInternalErrorCount = sizeof kInternalErrors / sizeof kInternalErrors[0];

struct StatusCause {
  int status;
  int cause;
};

// Sorted by status; the row with status 0 ends the table.
constexpr StatusCause kSipCauses[] = {
    {400, 127}, {401, 57}, {402, 21},  {403, 57},  {404, 3},   {405, 127}, {406, 127}, {407, 57},
    {408, 102}, {409, 41}, {410, 1},   {411, 127}, {413, 127}, {414, 127}, {415, 79},  {420, 127},
    {477, 3},   {480, 18}, {481, 127}, {482, 127}, {483, 127}, {484, 28},  {485, 1},   {486, 17},
    {487, 127}, {488, 58}, {500, 41},  {501, 79},  {502, 38},  {503, 63},  {504, 102}, {505, 127},
    {580, 47},  {600, 17}, {603, 21},  {604, 1},   {606, 58},  {923, 63},  {0, 0},
};

int Index(int index) {
  return index >= 0 && index < kInternalErrorCount ? index : 0;
}

std::string Text(const char* text) {
  return text ? text : "";
}

// Where a failure was found and what it concerns; shared by every kind of record.
struct Origin {
  int protocol;
  int scope;
  int objectId;
  const char* file;
  int line;
  const char* context;
};

// A record with its id taken from the registry's counter (not stored yet).
std::shared_ptr<ErrorMsg> MakeRecord(int kind, int code, int cause, std::string text,
                                     const Origin& origin) {
  auto record = std::make_shared<ErrorMsg>();
  record->kind = kind;
  record->code = code;
  record->cause = cause;
  record->text = std::move(text);
  record->protocol = origin.protocol;
  record->scope = origin.scope;
  record->objectId = origin.objectId;
  record->file = Text(origin.file);
  record->line = origin.line;
  record->context = Text(origin.context);
  record->id = ErrorRegistry::Instance().NextId(cause);
  return record;
}

int Store(const std::shared_ptr<ErrorMsg>& record) {
  ErrorRegistry::Instance().Add(record);
  return record->id;
}

int ReportInternal(int index, int protocol, int line, int scope, int objectId, const char* file,
                   const char* context) {
  if (!ErrorRegistry::Instance().extendedErrorsEnabled()) {
    return InternalErrorCause(index);
  }
  return Store(CreateErrorMsg(index, protocol, scope, objectId, file, line, context));
}

} // namespace

ErrorRegistry& ErrorRegistry::Instance() {
  static ErrorRegistry registry;
  return registry;
}

int ErrorRegistry::NextId(int cause) {
  std::lock_guard lock(counterMutex_);
  const int counter = counter_++;
  return static_cast<int>((static_cast<unsigned>(counter) << 8) |
                          static_cast<unsigned>(cause & 0x7f));
}

void ErrorRegistry::Add(const std::shared_ptr<ErrorMsg>& record) {
  std::lock_guard lock(mapMutex_);
  records_[record->id] = record;
}

std::shared_ptr<ErrorMsg> ErrorRegistry::Get(int id) const {
  std::lock_guard lock(mapMutex_);
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : it->second;
}

void ErrorRegistry::Delete(int id) {
  std::lock_guard lock(mapMutex_);
  records_.erase(id);
}

void ErrorRegistry::DeleteByObject(int objectId) {
  std::lock_guard lock(mapMutex_);
  if (objectId == -1) {
    records_.clear();
    return;
  }
  std::erase_if(records_,
                [objectId](const auto& entry) { return entry.second->objectId == objectId; });
}

int ErrorRegistry::Create(int cause, int protocol, int kind, int code, const char* text, int scope,
                          int objectId, const char* file, int line, const char* context,
                          int linkedId) {
  auto record = std::make_shared<ErrorMsg>();
  record->cause = cause;
  record->protocol = protocol;
  record->kind = kind;
  record->code = code;
  record->text = Text(text);
  record->scope = scope;
  record->objectId = objectId;
  record->file = Text(file);
  record->line = line;
  record->context = Text(context);
  std::lock_guard lock(mapMutex_); // the counter lock nests inside the map lock only here
  auto linked = records_.find(linkedId);
  if (linked != records_.end()) {
    record->linked = linked->second;
  }
  record->id = NextId(cause);
  records_[record->id] = record;
  return record->id;
}

void ErrorRegistry::ResetForTest() {
  std::scoped_lock lock(mapMutex_, counterMutex_);
  records_.clear();
  counter_ = 1;
}

int SipStatusToCause(int status) {
  if (status >= 200 && status <= 299) {
    return 16;
  }
  const StatusCause* row = kSipCauses;
  while (row->status > 0 && row->status < status) {
    ++row;
  }
  return row->status == status && status > 0 ? row->cause : 127;
}

int HttpStatusToCause(int status) {
  if (status >= 200 && status <= 299) {
    return 16;
  }
  if (status >= 300 && status <= 399) {
    return 41;
  }
  if (status == 401 || status == 407) {
    return 57;
  }
  return status == 404 ? 3 : 127;
}

int CurlErrorToCause(int curlCode) {
  switch (curlCode) {
  case 0:
    return 16;
  case 5:
  case 6:
    return 38;
  case 28:
    return 102;
  case 67:
    return 57;
  case 85:
    return 41;
  case 86:
    return 79;
  default:
    return 127;
  }
}

int InternalErrorCause(int index) {
  return kInternalErrors[Index(index)].cause;
}

const char* InternalErrorText(int index) {
  return kInternalErrors[Index(index)].text;
}

std::shared_ptr<ErrorMsg> CreateErrorMsg(int index, int protocol, int scope, int objectId,
                                         const char* file, int line, const char* context) {
  return MakeRecord(kErrorInternal, index, InternalErrorCause(index), InternalErrorText(index),
                    {protocol, scope, objectId, file, line, context});
}

std::shared_ptr<ErrorMsg> CreateSipResponseError(const char* context, const SipFailure& failure,
                                                 int scope, int objectId, const char* file,
                                                 int line) {
  const int code = failure.isResponse ? failure.status : kNoResponseStatus;
  return MakeRecord(failure.fromNetwork ? kErrorSipNetwork : kErrorSipLocal, code,
                    SipStatusToCause(code),
                    failure.isResponse ? failure.reason : "Unspecified reason or internal error",
                    {0, scope, objectId, file, line, context});
}

int ReportSipError(int index, int line, int scope, int objectId, const char* file,
                   const char* context) {
  return ReportInternal(index, 0, line, scope, objectId, file, context);
}

int ReportRtspError(int index, int line, int scope, int objectId, const char* file,
                    const char* context) {
  return ReportInternal(index, 3, line, scope, objectId, file, context);
}

int ReportIax2Error(int index, int line, int scope, int objectId, const char* file,
                    const char* context) {
  return ReportInternal(index, 1, line, scope, objectId, file, context);
}

int ReportSipResponseError(const char* context, const SipFailure& failure, int scope, int objectId,
                           const char* file, int line) {
  if (!ErrorRegistry::Instance().extendedErrorsEnabled()) {
    return failure.isResponse ? SipStatusToCause(failure.status) : 127;
  }
  return Store(CreateSipResponseError(context, failure, scope, objectId, file, line));
}

int ReportRtspResponseError(const char* context, const RtspResult& result, int scope, int objectId,
                            const char* file, int line) {
  const bool noResponse = result.failedWithoutResponse;
  const int cause = noResponse ? 127 : HttpStatusToCause(result.status);
  if (!ErrorRegistry::Instance().extendedErrorsEnabled()) {
    return cause;
  }
  return Store(MakeRecord(kErrorRtsp, noResponse ? kNoResponseStatus : result.status, cause,
                          noResponse ? "Unspecified RTSP reason or internal error" : result.reason,
                          {3, scope, objectId, file, line, context}));
}

int ReportCurlError(int curlCode, int scope, int objectId, const char* file, int line,
                    const char* context) {
  const int cause = CurlErrorToCause(curlCode);
  if (!ErrorRegistry::Instance().extendedErrorsEnabled()) {
    return cause;
  }
  return Store(MakeRecord(kErrorCurl, curlCode, cause,
                          curl_easy_strerror(static_cast<CURLcode>(curlCode)),
                          {3, scope, objectId, file, line, context}));
}

} // namespace vkx
