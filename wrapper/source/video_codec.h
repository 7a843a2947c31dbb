// What a video stream needs of its codecs, and what its codecs may call back: the stream gets
// an encoder for a picture format and one decoder per codec id from a codec factory.
#pragma once

#include "cif_resolution.h"
#include "frame_buffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace VkxMedia {

// One decoded picture: planes and strides, as a YUV 4:2:0 decoder naturally gives them.
struct PictureView {
  const std::uint8_t* planeY = nullptr;
  const std::uint8_t* planeU = nullptr;
  const std::uint8_t* planeV = nullptr;
  std::int32_t strideY = 0;
  std::int32_t strideU = 0;
  std::int32_t strideV = 0;
};

// The stream as its codecs see it.
class VideoHandler {
public:
  virtual ~VideoHandler() = default;
  // One RTP packet of the stream's payload type; the session's result.
  virtual int SendPacket(const void* data, std::size_t length, bool marker) = 0;
  // RTP timestamp units per picture; 0 keeps the current value.
  virtual void SetTimestampIncrement(std::uint32_t samples) = 0;
  // A decoded picture for the application.
  virtual int ProcessFrame(std::int32_t width, std::int32_t height, const PictureView& picture) = 0;
};

class VideoEncoder {
public:
  virtual ~VideoEncoder() = default;
  // Copies a captured picture into the frame: 0 when done, not 0 when the picture does not
  // fit this encoder's format.
  virtual int Fill(const void* picture, std::size_t size, VideoFrame& frame) = 0;
  // True when the encoder accepts pictures.
  virtual bool IsReady() const = 0;
  // Encodes one filled frame and sends its packets through the handler.
  virtual int Encode(const VideoFrame& frame) = 0;
};

class VideoDecoder {
public:
  virtual ~VideoDecoder() = default;
  // One RTP payload; finished pictures go to the handler's ProcessFrame.
  virtual void Decode(bool marker, std::uint16_t sequence, std::uint32_t timestamp,
                      const std::uint8_t* payload, std::size_t length) = 0;
};

class VideoCodecFactory {
public:
  virtual ~VideoCodecFactory() = default;
  // Null when no encoder can be made for that format and bit rate.
  virtual std::unique_ptr<VideoEncoder>
  CreateEncoder(const CIFResolution& format, std::int32_t bitrate, VideoHandler& handler) = 0;
  // Null when the codec id has no decoder.
  virtual std::unique_ptr<VideoDecoder> CreateDecoder(int codecId, VideoHandler& handler) = 0;
};

} // namespace VkxMedia
