// Entries of the entry record for calls: each checks the initialised flag, then dispatches by
// call id (the call manager's calls first) or goes to the SIP user agent.
#pragma once

namespace entries {

int CallCreate(int userId, const char* target, int* outCallId);
int CallRing(int callId);
int CallAccept(int callId);
int CallReject(int callId);
int CallHold(int callId);
int CallUnhold(int callId);
int CallTransfer(int callId, const char* target);
int CallAttendedTransfer(int callId, int otherCallId);
int CallHangup(int callId);
int CallSendDtmf(int callId, int key);
int CallOpenRecording(int callId, const char* file, int mode);
int CallStartRecording(int callId);
int CallStopRecording(int callId);
int CallCloseRecording(int callId);
int CallTransferAccept(int callId, int* outNewCallId);
int CallTransferReject(int callId, int value);
int SipCallCreate(int userId, const char* target, int* outCallId);

} // namespace entries
