// Result codes of the RTP layer: 0 is success, negative values are failures.
#pragma once

namespace vkxrtp {

inline constexpr int kRtpOk = 0;
inline constexpr int kRtpErrNotCreated = -1;
inline constexpr int kRtpErrAlreadyCreated = -2;
inline constexpr int kRtpErrPacketTooBig = -3;
inline constexpr int kRtpErrBadArgument = -4;
inline constexpr int kRtpErrSocket = -5;
inline constexpr int kRtpErrSend = -6;
inline constexpr int kRtpErrNoDestination = -7;
inline constexpr int kRtpErrThread = -8;
inline constexpr int kRtpErrProtect = -9;
// The transmitter's own socket set-up failures.
inline constexpr int kRtpErrRtpSocketOption = -198;
inline constexpr int kRtpErrRtcpSocketOption = -199;

} // namespace vkxrtp
