// A fake video codec for the stream tests. A picture is width x height bytes (one grey plane).
// The encoder sends it as packets of at most kChunk bytes behind a 4-byte size header, the
// marker on the last one; the decoder joins the packets of a picture and reports it.
#pragma once

#include "video_codec.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace videotest {

// Stands in for a real codec so that stream tests can compare pictures byte for byte. A picture is
// copied into a frame, cut into packets that go out through the handler, and on the receiving side
// appended to a buffer until the marker hands the whole back through the decoder's handler. The
// factory makes both ends and records what was asked of it, so a test can inspect or refuse a
// creation. Handlers are held by reference and must outlive the codecs.
class FakeEncoder : public VkxMedia::VideoEncoder {
public:
  static constexpr std::size_t kChunk = 1000;
  static constexpr std::uint32_t kIncrement = 6006;

  FakeEncoder(const CIFResolution& format, VkxMedia::VideoHandler& handler)
      : format_(format), handler_(handler) {}
  int Fill(const void* picture, std::size_t size, VkxMedia::VideoFrame& frame) override {
    // The cast makes the product a size_t before multiplying. A picture of another size is refused
    // before the frame is touched.
    if (size != static_cast<std::size_t>(format_.width) * format_.height) {
      return 1;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(picture);
    frame.data.assign(bytes, bytes + size);
    frame.width = format_.width;
    frame.height = format_.height;
    return 0;
  }
  bool IsReady() const override { return true; }
  int Encode(const VkxMedia::VideoFrame& frame) override {
    handler_.SetTimestampIncrement(kIncrement);
    std::size_t offset = 0;
    while (offset < frame.data.size()) {
      // A 176 x 144 picture has 25344 bytes and so makes 26 packets: 25 full ones and a last one
      // of 344 bytes.
      const std::size_t n = std::min(kChunk, frame.data.size() - offset);
      // Each side travels as 16 bits, high byte first: 320 is 0x0140 and goes out as 1, 64.
      std::vector<std::uint8_t> packet = {
          static_cast<std::uint8_t>(frame.width >> 8), static_cast<std::uint8_t>(frame.width),
          static_cast<std::uint8_t>(frame.height >> 8), static_cast<std::uint8_t>(frame.height)};
      packet.insert(packet.end(), frame.data.begin() + static_cast<long>(offset),
                    frame.data.begin() + static_cast<long>(offset + n));
      offset += n;
      handler_.SendPacket(packet.data(), packet.size(), offset == frame.data.size());
      // Paced like an encoder held to its bit rate, so a large picture does not overrun the
      // receiver's socket.
      if (++sent_ % 16 == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return 0;
  }

private:
  CIFResolution format_;
  VkxMedia::VideoHandler& handler_;
  int sent_ = 0;
};

class FakeDecoder : public VkxMedia::VideoDecoder {
public:
  explicit FakeDecoder(VkxMedia::VideoHandler& handler, std::atomic<int>& payloads)
      : handler_(handler), payloads_(payloads) {}
  void Decode(bool marker, std::uint16_t, std::uint32_t, const std::uint8_t* payload,
              std::size_t length) override {
    ++payloads_;
    // Too short for the size header, so nothing is appended; the payload has been counted all the
    // same.
    if (length < 4) {
      return;
    }
    width_ = (payload[0] << 8) | payload[1];
    height_ = (payload[2] << 8) | payload[3];
    picture_.insert(picture_.end(), payload + 4, payload + length);
    if (marker) {
      // The view points into picture_ without copying, so the buffer may be cleared only after
      // ProcessFrame returns.
      VkxMedia::PictureView view;
      view.planeY = picture_.data();
      view.strideY = width_;
      handler_.ProcessFrame(width_, height_, view);
      picture_.clear();
    }
  }

private:
  VkxMedia::VideoHandler& handler_;
  std::atomic<int>& payloads_;
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> picture_;
};

class FakeCodecFactory : public VkxMedia::VideoCodecFactory {
public:
  std::unique_ptr<VkxMedia::VideoEncoder> CreateEncoder(const CIFResolution& format,
                                                        std::int32_t bitrate,
                                                        VkxMedia::VideoHandler& handler) override {
    std::lock_guard lock(mutex_);
    if (refuseEncoders) {
      return nullptr;
    }
    // Both lists grow together under the lock, so one index finds the format and the bitrate of
    // the same encoder. Refused requests leave no entry.
    encoderFormats.push_back(format);
    encoderBitrates.push_back(bitrate);
    return std::make_unique<FakeEncoder>(format, handler);
  }
  std::unique_ptr<VkxMedia::VideoDecoder> CreateDecoder(int codecId,
                                                        VkxMedia::VideoHandler& handler) override {
    std::lock_guard lock(mutex_);
    if (refusedDecoders.count(codecId)) {
      return nullptr;
    }
    ++decodersCreated;
    return std::make_unique<FakeDecoder>(handler, decodedPayloads);
  }
  std::size_t encoderCount() {
    std::lock_guard lock(mutex_);
    return encoderFormats.size();
  }

  std::mutex mutex_;
  bool refuseEncoders = false;
  std::set<int> refusedDecoders;
  std::vector<CIFResolution> encoderFormats;
  std::vector<std::int32_t> encoderBitrates;
  int decodersCreated = 0;
  // One total for all decoders of this factory. It is atomic because Decode counts without taking
  // mutex_, and the factory must outlive its decoders, which hold a reference to it.
  std::atomic<int> decodedPayloads{0};
};

} // namespace videotest
