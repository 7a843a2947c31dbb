// Entry functions of the core frame: lifecycle, event record, log, timers, protocols and
// extended errors. Each is a plain function that LoadWrapperContext writes into the record.
#pragma once

#include "appl_event_queue.h"

namespace entries {

const char* GetRevision();
const char* GetLastCommitDate();
int CreateCallbacks(int version, CoreEventCallbacks** out);
int FreeCallbacks(void* record);
int Init(CoreEventCallbacks* callbacks, int sipPort, short iax2Port);
int Shutdown();
void PollEvents();
int StartDebugLog(const char* path);
int StopDebugLog();
int WriteLog(const char* text);
int SetProductName(const char* name);
int PostCustomEvent(void (*fn)(int), int value);
int AddCustomTimer(void (*fn)(int), int value, int ms);
int SetUseTimeGetTime(int flag);
int GetIaxPort(int* out);
int AddProtocol(int family, int port);
int GetProtocolPort(int family, int* out);
int SetExtendedErrors(int flag);
unsigned EchoByte(unsigned value);
int GetExtendedError(int id, int* cause, int* protocol, int* kind, int* code, const char** text,
                     const char** file, int* line, const char** context, int* linkedId);
int GetExtendedErrorCode(int id, int* scope, int* objectId);
int DeleteExtendedError(int id, int objectId);
int CreateExtendedError(int* outId, int cause, int protocol, int kind, int code, const char* text,
                        int scope, int objectId, const char* file, int line, const char* context,
                        int linkedId);

int RegexAdd(const char* pattern, int syntax, int* outId);
int RegexMatch(int id, const char* text, int* start, int* end);
int RegexRemove(int id);

// Holds the entries that are reserved or not offered: any arguments, result -2.
int NotImplemented();
// Holds the echo-level entries: the float argument is ignored, result 0.
int IgnoreEchoLevel(float level);

} // namespace entries
