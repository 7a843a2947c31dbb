// Voice codecs: one object per stream direction, made by AudioCodec::Create from a codec id of
// the codec table. Counters are passed by pointer and lowered by what each call consumed and
// produced; the caller computes what was produced as capacity minus what is left.
#pragma once

#include "g711.h"
#include "g726.h"

#include <cstdint>
#include <memory>

struct gsm_state;
struct bcg729EncoderChannelContextStruct_struct;
struct bcg729DecoderChannelContextStruct_struct;

class AudioCodec {
public:
  AudioCodec(int codecId, std::int32_t frameSamples);
  virtual ~AudioCodec() = default;
  AudioCodec(const AudioCodec&) = delete;
  AudioCodec& operator=(const AudioCodec&) = delete;

  // The codec for a codec-table row; empty for a row without a codec or when the coding
  // state cannot be made.
  static std::shared_ptr<AudioCodec> Create(int codecId);

  virtual int Encode(std::int32_t* samples, const std::int16_t* in, std::int32_t* bytes,
                     std::uint8_t* out);
  virtual int Decode(std::int32_t* bytes, const std::uint8_t* in, std::int32_t* samples,
                     std::int16_t* out);
  virtual int Conceal(std::int32_t* samples, std::int16_t* out);
  virtual int Reserved() { return 0; }
  virtual std::int32_t SamplesForBytes(std::int32_t bytes);
  virtual std::int32_t BytesForSamples(std::int32_t samples);
  virtual std::int32_t MsForBytes(std::int32_t bytes) { return bytes; }

  const char* name() const { return name_; }
  int codecId() const { return codecId_; }
  std::int32_t frameSamples() const { return frameSamples_; }

protected:
  void SetRow(int codecId);

  char name_[32] = {};
  std::int32_t codecId_ = 255;
  std::int32_t frameSamples_;
};

// Passes decoded audio through the concealment history, one complete 80-sample block at a
// time from the start of `out`; a final partial block stays as decoded.
void AddDecodedToHistory(VkxMedia::LossConcealer& concealer, std::int16_t* out, std::int32_t count);
// Writes whole 80-sample concealment blocks while the requested count allows.
void ConcealBlocks(VkxMedia::LossConcealer& concealer, std::int32_t* samples, std::int16_t* out);

// G.711: one byte a sample both ways, 8 bytes a millisecond, with loss concealment over the
// decoded history; the two laws differ only in how a sample is coded.
class CodecG711 : public AudioCodec {
public:
  using AudioCodec::AudioCodec;
  int Encode(std::int32_t* samples, const std::int16_t* in, std::int32_t* bytes,
             std::uint8_t* out) override;
  int Decode(std::int32_t* bytes, const std::uint8_t* in, std::int32_t* samples,
             std::int16_t* out) override;
  int Conceal(std::int32_t* samples, std::int16_t* out) override;
  std::int32_t SamplesForBytes(std::int32_t n) override { return n; }
  std::int32_t BytesForSamples(std::int32_t n) override { return n; }
  std::int32_t MsForBytes(std::int32_t n) override { return n / 8; }

protected:
  virtual void EncodeRun(const std::int16_t* in, std::uint8_t* out, std::int32_t count) = 0;
  virtual void DecodeRun(const std::uint8_t* in, std::int16_t* out, std::int32_t count) = 0;

private:
  VkxMedia::LossConcealer concealer_;
};

class CodecUlaw : public CodecG711 {
public:
  CodecUlaw();

private:
  void EncodeRun(const std::int16_t* in, std::uint8_t* out, std::int32_t count) override;
  void DecodeRun(const std::uint8_t* in, std::int16_t* out, std::int32_t count) override;

  VkxMedia::UlawTables tables_;
};

class CodecAlaw : public CodecG711 {
public:
  CodecAlaw();

private:
  void EncodeRun(const std::int16_t* in, std::uint8_t* out, std::int32_t count) override;
  void DecodeRun(const std::uint8_t* in, std::int16_t* out, std::int32_t count) override;
};

class CodecGsm : public AudioCodec {
public:
  CodecGsm();
  ~CodecGsm() override;
  bool ok() const { return encoder_ && decoder_; }
  int Encode(std::int32_t* samples, const std::int16_t* in, std::int32_t* bytes,
             std::uint8_t* out) override;
  int Decode(std::int32_t* bytes, const std::uint8_t* in, std::int32_t* samples,
             std::int16_t* out) override;
  int Conceal(std::int32_t* samples, std::int16_t* out) override;
  std::int32_t SamplesForBytes(std::int32_t n) override { return n * 160 / 33; }
  std::int32_t BytesForSamples(std::int32_t n) override { return n / 160 * 33; }
  std::int32_t MsForBytes(std::int32_t n) override { return n * 20 / 33; }

private:
  gsm_state* encoder_;
  gsm_state* decoder_;
  VkxMedia::LossConcealer concealer_;
};

class CodecG729AB : public AudioCodec {
public:
  CodecG729AB();
  ~CodecG729AB() override;
  bool ok() const { return encoder_ && decoder_.state; }
  int Encode(std::int32_t* samples, const std::int16_t* in, std::int32_t* bytes,
             std::uint8_t* out) override;
  int Decode(std::int32_t* bytes, const std::uint8_t* in, std::int32_t* samples,
             std::int16_t* out) override;
  int Conceal(std::int32_t* samples, std::int16_t* out) override;
  std::int32_t SamplesForBytes(std::int32_t n) override {
    return (n / 10 + (n % 10 == 2 ? 1 : 0)) * 80;
  }
  std::int32_t BytesForSamples(std::int32_t n) override { return n / 8; }
  std::int32_t MsForBytes(std::int32_t n) override { return SamplesForBytes(n) / 8; }

private:
  struct DecoderRecord {
    bcg729DecoderChannelContextStruct_struct* state = nullptr;
    VkxMedia::LossConcealer concealer;
  };
  bcg729EncoderChannelContextStruct_struct* encoder_;
  DecoderRecord decoder_;
};

class CodecSpeex : public AudioCodec {
public:
  CodecSpeex(float quality, int rate);
  ~CodecSpeex() override;
  bool ok() const { return encoder_ && decoder_; }
  int Encode(std::int32_t* samples, const std::int16_t* in, std::int32_t* bytes,
             std::uint8_t* out) override;
  int Decode(std::int32_t* bytes, const std::uint8_t* in, std::int32_t* samples,
             std::int16_t* out) override;
  int Conceal(std::int32_t* samples, std::int16_t* out) override;
  std::int32_t SamplesForBytes(std::int32_t) override { return 160; }
  std::int32_t BytesForSamples(std::int32_t) override { return 160; }
  std::int32_t MsForBytes(std::int32_t) override { return 20; }

private:
  struct Bits;
  void* encoder_ = nullptr;
  void* decoder_ = nullptr;
  std::unique_ptr<Bits> encoderBits_;
  std::unique_ptr<Bits> decoderBits_;
  int encoderFrame_ = 160;
  int decoderFrame_ = 160;
};

class CodecG726 : public AudioCodec {
public:
  CodecG726();
  int Encode(std::int32_t* samples, const std::int16_t* in, std::int32_t* bytes,
             std::uint8_t* out) override;
  int Decode(std::int32_t* bytes, const std::uint8_t* in, std::int32_t* samples,
             std::int16_t* out) override;
  int Conceal(std::int32_t* samples, std::int16_t* out) override;
  std::int32_t SamplesForBytes(std::int32_t) override { return 160; }
  std::int32_t BytesForSamples(std::int32_t) override { return 160; }
  std::int32_t MsForBytes(std::int32_t) override { return 20; }

private:
  VkxMedia::AdpcmState encoderState_;
  VkxMedia::AdpcmState decoderState_;
  VkxMedia::LossConcealer concealer_;
};
