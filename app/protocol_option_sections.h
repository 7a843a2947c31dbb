// The configuration sections that set up the protocols and the media: sip_options,
// iax_options, rtp_options, stun_options, audio and codecs; and the codec-list form that the
// codecs section shares with an account that has its own codecs.
#pragma once

#include <pugixml.hpp>

namespace vkx::app {

class TCodecSystem;
class TNimbaloOptions;

// Built-in values of these sections.
inline constexpr const char* kDefaultRtpSessionName = "Mervak_session";
inline constexpr const char* kDefaultRtpUserName = "Mervak_user";
inline constexpr const char* kDefaultRtpUrl = "https://www.mervak.example/";
inline constexpr const char* kDefaultRtpEmail = "support@mervak.example";
// The default STUN server host of this version, and the one older versions wrote by default;
// a file that still names the older one is read as naming the current one.
inline constexpr const char* kBuiltInStunHost = "stun.mervak.example";
inline constexpr const char* kOlderBuiltInStunHost = "stun1.mervak.example";

// Fills `codecs` from a codecs element: entries found by codec_id get their flag and priority,
// unknown ids and non-numeric ids are skipped, the list is sorted, then the Speex settings.
void ReadCodecList(pugi::xml_node element, TCodecSystem* codecs);
// Writes every entry of `codecs` in list order as a codec element, then the Speex settings.
// The caller hands an element that it emptied or created anew.
void WriteCodecList(pugi::xml_node element, const TCodecSystem& codecs);
// The Speex settings a configuration that was never saved holds.
void SetDefaultSpeexSettings(TCodecSystem& codecs);

// Gives the configuration object the defaults, readers and writers of these sections.
void RegisterProtocolSections(TNimbaloOptions& options);

} // namespace vkx::app
