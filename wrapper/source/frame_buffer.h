// The hand-over of captured pictures between the thread that sends them (the producer) and the
// thread that encodes them (the consumer): a pool of empty frames and a queue of ready ones.
// Only one frame may be on its way from the pool to the queue at a time; a broken invariant is
// thrown as FrameBuffer::Exception.
#pragma once

#include "base_exception.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace VkxMedia {

// One picture on its way to the encoder. The encoder that fills it decides the layout.
struct VideoFrame {
  std::vector<std::uint8_t> data;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t generation = 0; // which encoder filled it
};

class FrameDeleter {
public:
  virtual ~FrameDeleter() = default;
  virtual void Delete(VideoFrame* frame) = 0;
};

class FrameBuffer {
public:
  class Exception : public resip::BaseException {
  public:
    using resip::BaseException::BaseException;
    const char* name() const override { return "FrameBuffer::Exception"; }
  };

  // `frames` empty frames go into the pool; pool and queue each hold all of them. The frames
  // are the buffer's from now on and leave through the deleter (a plain delete without one).
  FrameBuffer(std::vector<VideoFrame*> frames, std::unique_ptr<FrameDeleter> deleter = nullptr);
  ~FrameBuffer();
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  // Producer side.
  VideoFrame* GetEmptyFrame();
  void PutReadyFrame(VideoFrame* frame);
  void ReturnEmptyFrame(VideoFrame* frame);

  // Consumer side: the oldest ready frame, waiting up to `timeoutMs`; null when none came.
  VideoFrame* GetReadyFrame(int timeoutMs);
  // Gives a frame taken with GetReadyFrame back to the pool.
  void ReturnReadyFrame(VideoFrame* frame);

  std::int32_t drops() const { return drops_; }
  std::int32_t inTransit() const { return inTransit_; }
  std::int32_t outTransit() const { return outTransit_; }
  std::int32_t inCount() const { return inCount_; }
  std::int32_t outCount() const { return outCount_; }

private:
  // A circular array of frame pointers of a power-of-two size; one slot always stays free.
  class Ring {
  public:
    explicit Ring(std::size_t minimumItems);
    bool Push(VideoFrame* frame);
    VideoFrame* Pop();
    std::size_t size() const { return count_; }
    std::mutex& mutex() { return mutex_; }

  private:
    std::uint32_t mask_;
    std::uint32_t count_ = 0;
    std::uint32_t write_ = 0;
    std::uint32_t read_ = 0;
    std::vector<VideoFrame*> items_;
    std::mutex mutex_;
  };

  [[noreturn]] void Fail(const char* logText, const char* what, int line);
  void DeleteFrame(VideoFrame* frame);

  std::unique_ptr<FrameDeleter> deleter_;
  std::atomic<std::int32_t> drops_{0};
  std::atomic<std::int32_t> inTransit_{0};
  std::atomic<std::int32_t> outTransit_{0};
  std::atomic<std::int32_t> inCount_{0};
  std::atomic<std::int32_t> outCount_{0};
  Ring pool_;
  Ring queue_;
  std::condition_variable readyCond_;
};

} // namespace VkxMedia
