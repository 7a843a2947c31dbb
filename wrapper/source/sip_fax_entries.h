// Entries 117, 119, 120 and 144: the SIP fax switch, answers to a peer's T.38 offer, and the
// request to drop video from a call.
#pragma once

namespace entries {

int SetSipFaxEnabled(int flag);
int FaxAccept(int callId, const char* file, int mode);
int FaxReject(int callId);
int CallDisableVideo(int callId);

} // namespace entries
