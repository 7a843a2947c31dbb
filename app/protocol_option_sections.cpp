#include "protocol_option_sections.h"

#include "account_system.h"
#include "app_globals.h"
#include "audio_system.h"
#include "codec_system.h"
#include "config_file.h"
#include "core_binding.h"

namespace vkx::app {

namespace {

constexpr int kSipPort = 5060;
constexpr int kIaxPort = 4569;
constexpr int kRtpPort = 8000;
constexpr int kStunPort = 3478;
constexpr int kStunRefreshPeriod = 30;

// A port number; a text that is no number, and a number that is no port (0, negative, above
// 65535), give the default: the holders keep 16 bits, so 70000 would silently become 4464.
int ReadPort(pugi::xml_node e, const char* name, int fallback) {
  const int value = ReadIntElement(e, name, fallback);
  return value >= 1 && value <= 65535 ? value : fallback;
}

// The text with every blank removed; the default when nothing remains.
QString WithoutBlanks(const QString& text, const char* fallback) {
  QString result = text;
  result.remove(QLatin1Char(' '));
  return result.isEmpty() ? QString::fromLatin1(fallback) : result;
}

void RtpDefaults(TNimbaloOptions& o) {
  TGlobalPhoneVariables& g = o.Globals();
  g.RtpPort = kRtpPort;
  g.RtpSessionName = QLatin1String(kDefaultRtpSessionName);
  g.RtpUsername = QLatin1String(kDefaultRtpUserName);
  g.RtpUrl = QLatin1String(kDefaultRtpUrl);
  g.RtpEmail = QLatin1String(kDefaultRtpEmail);
}

void ReadRtp(pugi::xml_node e, TNimbaloOptions& o) {
  TGlobalPhoneVariables& g = o.Globals();
  g.RtpPort = ReadPort(e, "port", kRtpPort);
  g.RtpSessionName = WithoutBlanks(ReadTextElement(e, "session_name"), kDefaultRtpSessionName);
  g.RtpUsername = WithoutBlanks(ReadTextElement(e, "user_name"), kDefaultRtpUserName);
  g.RtpUrl = ReadTextElement(e, "url");
  g.RtpEmail = ReadTextElement(e, "email");
}

void WriteRtp(pugi::xml_node e, TNimbaloOptions& o) {
  const TGlobalPhoneVariables& g = o.Globals();
  WriteIntElement(e, "port", g.RtpPort);
  WriteTextElement(e, "session_name", g.RtpSessionName);
  WriteTextElement(e, "user_name", g.RtpUsername);
  WriteTextElement(e, "url", g.RtpUrl);
  WriteTextElement(e, "email", g.RtpEmail);
}

void StunDefaults(TNimbaloOptions& o) {
  TAccountSystem& a = *o.Globals().AccountSystem();
  a.StunEnabled = false;
  a.StunHost.clear();
  a.StunPort = kStunPort;
  a.StunRefreshPeriod = kStunRefreshPeriod;
}

void ReadStun(pugi::xml_node e, TNimbaloOptions& o) {
  TAccountSystem& a = *o.Globals().AccountSystem();
  a.StunEnabled = ReadBoolElement(e, "enable_stun", a.StunEnabled);
  a.StunHost = ReadTextElement(e, "stun_host");
  if (a.StunHost == QLatin1String(kOlderBuiltInStunHost)) {
    a.StunHost = QLatin1String(kBuiltInStunHost);
  }
  a.StunPort = ReadPort(e, "stun_port", kStunPort);
  a.StunRefreshPeriod = ReadIntElement(e, "stun_refresh_period", kStunRefreshPeriod);
}

void WriteStun(pugi::xml_node e, TNimbaloOptions& o) {
  const TAccountSystem& a = *o.Globals().AccountSystem();
  WriteBoolElement(e, "enable_stun", a.StunEnabled);
  WriteTextElement(e, "stun_host", a.StunHost);
  WriteIntElement(e, "stun_port", a.StunPort);
  WriteIntElement(e, "stun_refresh_period", a.StunRefreshPeriod);
}

void AudioDefaults(TNimbaloOptions& o) {
  TGlobalPhoneVariables& g = o.Globals();
  TAudioSystem& a = *g.AudioSystem();
  a.DesiredInputDevice.clear();
  a.DesiredOutputDevice.clear();
  a.DesiredRingingDevice.clear();
  a.EchoCancellation = true;
  a.RingToneFile.clear();
  a.MicBoost = false;
  a.PcSpeakerRing = false;
  a.MuteOnEarlyMedia = false;
  a.RingWhenTalking = true;
  a.DisableDtmfSounds = false;
  g.UseAlternateTiming = false;
  a.UseExternalDevices = false;
  a.AutoMicSelection = true;
  a.UseAgc = true;
  a.UseNoiseSuppression = true;
  a.StoreInputVolume(1.0);
  a.StoreOutputVolume(0.5);
}

void ReadAudio(pugi::xml_node e, TNimbaloOptions& o) {
  TGlobalPhoneVariables& g = o.Globals();
  TAudioSystem& a = *g.AudioSystem();
  a.DesiredInputDevice = ReadTextElement(e, "input_device");
  a.DesiredOutputDevice = ReadTextElement(e, "output_device");
  a.DesiredRingingDevice = ReadTextElement(e, "ringing_device");
  a.EchoCancellation = ReadBoolElement(e, "use_echo_cancellation", a.EchoCancellation);
  a.RingToneFile = ReadTextElement(e, "ring_tone_file");
  a.MicBoost = ReadBoolElement(e, "mic_boost", a.MicBoost);
  a.PcSpeakerRing = ReadBoolElement(e, "pc_speaker_ring", a.PcSpeakerRing);
  a.MuteOnEarlyMedia = ReadBoolElement(e, "mute_on_early_media", a.MuteOnEarlyMedia);
  a.RingWhenTalking = ReadBoolElement(e, "ring_when_talking", a.RingWhenTalking);
  a.DisableDtmfSounds = ReadBoolElement(e, "disable_dtmf_sounds", a.DisableDtmfSounds);
  g.UseAlternateTiming = ReadBoolElement(e, "use_alternate_timing", g.UseAlternateTiming);
  a.UseExternalDevices = ReadBoolElement(e, "use_external_devices", a.UseExternalDevices);
  a.AutoMicSelection = ReadBoolElement(e, "auto_mic_selection", a.AutoMicSelection);
  a.UseAgc = ReadBoolElement(e, "use_agc", a.UseAgc);
  a.UseNoiseSuppression = ReadBoolElement(e, "use_noise_suppression", a.UseNoiseSuppression);
}

void WriteAudio(pugi::xml_node e, TNimbaloOptions& o) {
  const TGlobalPhoneVariables& g = o.Globals();
  const TAudioSystem& a = *g.AudioSystem();
  WriteTextElement(e, "input_device", a.DesiredInputDevice);
  WriteTextElement(e, "output_device", a.DesiredOutputDevice);
  WriteTextElement(e, "ringing_device", a.DesiredRingingDevice);
  WriteBoolElement(e, "use_echo_cancellation", a.EchoCancellation);
  WriteTextElement(e, "ring_tone_file", a.RingToneFile);
  WriteBoolElement(e, "mic_boost", a.MicBoost);
  WriteBoolElement(e, "pc_speaker_ring", a.PcSpeakerRing);
  WriteBoolElement(e, "mute_on_early_media", a.MuteOnEarlyMedia);
  WriteBoolElement(e, "ring_when_talking", a.RingWhenTalking);
  WriteBoolElement(e, "disable_dtmf_sounds", a.DisableDtmfSounds);
  WriteBoolElement(e, "use_alternate_timing", g.UseAlternateTiming);
  WriteBoolElement(e, "use_external_devices", a.UseExternalDevices);
  WriteBoolElement(e, "auto_mic_selection", a.AutoMicSelection);
  WriteBoolElement(e, "use_agc", a.UseAgc);
  WriteBoolElement(e, "use_noise_suppression", a.UseNoiseSuppression);
}

// A decimal number with "." as separator; a text that is no number gives `fallback`.
float ReadFloatElement(pugi::xml_node e, const char* name, float fallback) {
  bool ok = false;
  const double value = ReadTextElement(e, name).trimmed().toDouble(&ok);
  return ok ? static_cast<float>(value) : fallback;
}

} // namespace

void SetDefaultSpeexSettings(TCodecSystem& c) {
  c.UseDefaultSpeexSettings = true;
  c.SpeexEnhancedDecoding = 1;
  c.SpeexQuality = 4.0f;
  c.SpeexBitrate = 8;
  c.SpeexVariableBitrate = 0;
  c.SpeexAverageBitrate = 0;
  c.SpeexComplexity = 3;
}

void ReadCodecList(pugi::xml_node element, TCodecSystem* codecs) {
  if (!element || !codecs) {
    return;
  }
  for (pugi::xml_node child : element.children("codec")) {
    bool ok = false;
    const int id = ReadTextElement(child, "codec_id").toInt(&ok, 10);
    if (!ok) {
      continue;
    }
    TCodec* codec = codecs->FindCodec(id);
    if (!codec) {
      continue;
    }
    codec->Enabled = ReadBoolElement(child, "selected", codec->Enabled);
    codec->Priority = ReadIntElement(child, "priority", kUnusedPriority);
  }
  codecs->Sort();
  TCodecSystem& c = *codecs;
  c.UseDefaultSpeexSettings =
      ReadBoolElement(element, "use_default_speex_settings", c.UseDefaultSpeexSettings);
  c.SpeexEnhancedDecoding = ReadIntElement(element, "enhance_decoding", 1);
  c.SpeexQuality = ReadFloatElement(element, "quality", 4.0f);
  c.SpeexBitrate = ReadIntElement(element, "bitrate", 8000);
  c.SpeexVariableBitrate = ReadIntElement(element, "variable_bit_rate", 0);
  c.SpeexAverageBitrate = ReadIntElement(element, "average_bit_rate", 0);
  c.SpeexComplexity = ReadIntElement(element, "complexity", 3);
}

void WriteCodecList(pugi::xml_node element, const TCodecSystem& c) {
  for (const auto& codec : c.Codecs()) {
    pugi::xml_node e = element.append_child("codec");
    WriteTextElement(e, "name", QString::fromStdString(CodecIdToName(codec->CodecId)));
    WriteIntElement(e, "codec_id", codec->CodecId);
    WriteIntElement(e, "priority", codec->Priority);
    WriteBoolElement(e, "selected", codec->Enabled);
  }
  WriteBoolElement(element, "use_default_speex_settings", c.UseDefaultSpeexSettings);
  WriteIntElement(element, "enhance_decoding", c.SpeexEnhancedDecoding);
  WriteTextElement(element, "quality",
                   QString::number(static_cast<double>(c.SpeexQuality), 'g', 15));
  WriteIntElement(element, "bitrate", c.SpeexBitrate);
  WriteIntElement(element, "variable_bit_rate", c.SpeexVariableBitrate);
  WriteIntElement(element, "average_bit_rate", c.SpeexAverageBitrate);
  WriteIntElement(element, "complexity", c.SpeexComplexity);
}

void RegisterProtocolSections(TNimbaloOptions& options) {
  options.SetSectionHandler(csSipOptions,
                            {[](TNimbaloOptions& o) { o.Globals().SipPort = kSipPort; },
                             [](pugi::xml_node e, TNimbaloOptions& o) {
                               o.Globals().SipPort = ReadPort(e, "port", kSipPort);
                             },
                             [](pugi::xml_node e, TNimbaloOptions& o) {
                               WriteIntElement(e, "port", o.Globals().SipPort);
                             },
                             false});
  options.SetSectionHandler(csIaxOptions,
                            {[](TNimbaloOptions& o) { o.Globals().IaxPort = kIaxPort; },
                             [](pugi::xml_node e, TNimbaloOptions& o) {
                               o.Globals().IaxPort = ReadPort(e, "port", kIaxPort);
                             },
                             [](pugi::xml_node e, TNimbaloOptions& o) {
                               WriteIntElement(e, "port", o.Globals().IaxPort);
                             },
                             false});
  options.SetSectionHandler(csRtpOptions, {RtpDefaults, ReadRtp, WriteRtp, false});
  options.SetSectionHandler(csStunOptions, {StunDefaults, ReadStun, WriteStun, false});
  options.SetSectionHandler(csAudio, {AudioDefaults, ReadAudio, WriteAudio, false});
  options.SetSectionHandler(
      csCodecs,
      {[](TNimbaloOptions& o) { SetDefaultSpeexSettings(*o.Globals().CodecSystem()); },
       [](pugi::xml_node e, TNimbaloOptions& o) {
         // A file without the section reads as an empty one: the Speex fallbacks.
         pugi::xml_document empty;
         ReadCodecList(e ? e : empty.append_child("codecs"), o.Globals().CodecSystem());
       },
       [](pugi::xml_node e, TNimbaloOptions& o) { WriteCodecList(e, *o.Globals().CodecSystem()); },
       true});
}

} // namespace vkx::app
