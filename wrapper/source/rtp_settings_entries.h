// Entries for the RTP settings of the SIP user agent (36 to 42), the media DSCP (132) and the
// STUN-server creation entry (57), whose first eight calls hand over the device-rate
// converter's coefficient tables.
#pragma once

namespace entries {

int SetRtpPort(int port);
int SetRtpSessionName(const char* text);
int SetRtpIntOption1(int value);
int SetRtpIntOption2(int value);
int SetRtpUsername(const char* text);
int SetRtpUrl(const char* text);
int SetRtpEmail(const char* text);
int SetMediaDscp(int dscp);
// Entry 131: the SIP user agent's signalling DSCP, also handed to the other protocols.
int SetSignalingDscp(int dscp);
int CreateStunServer(int* outId);

} // namespace entries
