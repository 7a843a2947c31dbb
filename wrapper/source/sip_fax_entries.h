// Entries 117 to 120 and 144: the SIP fax switch, the fax parameters (the watermark and footer
// images, an account's station identifier), answers to a peer's T.38 offer, and the request to
// drop video from a call.
#pragma once

namespace entries {

int SetSipFaxEnabled(int flag);
// userId -1: value is a record of two words, the watermark and the footer image blobs (see
// fax_page_images.h), applied in any state; the answer is then -2 as for any unknown account.
// An account id: value is the account's station identifier text.
int SetFaxParameters(int userId, const void* value);
int FaxAccept(int callId, const char* file, int mode);
int FaxReject(int callId);
int CallDisableVideo(int callId);

} // namespace entries
