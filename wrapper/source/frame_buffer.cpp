#include "frame_buffer.h"

#include "log.h"

#include <chrono>

namespace VkxMedia {
namespace {
constexpr const char* kLog = "video";

std::uint32_t PowerOfTwoAbove(std::size_t items) {
  std::uint32_t size = 2;
  while (size < items + 1) { // one slot stays free
    size <<= 1;
  }
  return size;
}
} // namespace

FrameBuffer::Ring::Ring(std::size_t minimumItems)
    : mask_(PowerOfTwoAbove(minimumItems) - 1), items_(mask_ + 1, nullptr) {}

bool FrameBuffer::Ring::Push(VideoFrame* frame) {
  if (((write_ + 1) & mask_) == read_) {
    return false;
  }
  items_[write_] = frame;
  write_ = (write_ + 1) & mask_;
  ++count_;
  return true;
}

VideoFrame* FrameBuffer::Ring::Pop() {
  if (read_ == write_) {
    return nullptr;
  }
  VideoFrame* frame = items_[read_];
  items_[read_] = nullptr;
  read_ = (read_ + 1) & mask_;
  --count_;
  return frame;
}

FrameBuffer::FrameBuffer(std::vector<VideoFrame*> frames, std::unique_ptr<FrameDeleter> deleter)
    : deleter_(std::move(deleter)), pool_(frames.size()), queue_(frames.size()) {
  for (VideoFrame* frame : frames) {
    if (frame) {
      pool_.Push(frame);
    }
  }
}

FrameBuffer::~FrameBuffer() {
  VKX_DEBUG(kLog, "FrameBuffer: stats: Drops= " << drops_ << ", E->Q= " << inTransit_
                                                << ", Q->E= " << outTransit_ << ", In= " << inCount_
                                                << ", Out= " << outCount_);
  if (inTransit_ != 0 || outTransit_ != 0) {
    VKX_DEBUG(kLog, "FrameBuffer: leaking frames");
  }
  while (VideoFrame* frame = pool_.Pop()) {
    DeleteFrame(frame);
  }
  while (VideoFrame* frame = queue_.Pop()) {
    DeleteFrame(frame);
  }
}

void FrameBuffer::DeleteFrame(VideoFrame* frame) {
  if (deleter_) {
    deleter_->Delete(frame);
  } else {
    delete frame;
  }
}

void FrameBuffer::Fail(const char* logText, const char* what, int line) {
  VKX_DEBUG(kLog, logText);
  throw Exception(what, __FILE__, line);
}

VideoFrame* FrameBuffer::GetEmptyFrame() {
  // Checked before a frame is taken, so the refused caller leaves no frame stranded.
  if (inTransit_ >= 1) {
    Fail("FrameBuffer: more than one frame in transit e->q", "GetReadyFrame: e->q > 1", __LINE__);
  }
  VideoFrame* frame = nullptr;
  {
    std::lock_guard lock(pool_.mutex());
    frame = pool_.Pop();
  }
  if (!frame) {
    VKX_DEBUG(kLog, "FrameBuffer: pool underflow; dropping frame");
    {
      std::lock_guard lock(queue_.mutex());
      frame = queue_.Pop();
    }
    if (frame) {
      ++drops_;
    } else {
      // The consumer may have moved the last ready frames back to the pool between the two
      // looks; only when the pool is still empty is every frame really gone.
      std::lock_guard lock(pool_.mutex());
      frame = pool_.Pop();
    }
    if (!frame) {
      Fail("FrameBuffer: FATAL: queue underflow", "GetEmptyFrame: queue underflow", __LINE__);
    }
  }
  ++inTransit_;
  return frame;
}

void FrameBuffer::PutReadyFrame(VideoFrame* frame) {
  {
    std::lock_guard lock(queue_.mutex());
    if (!queue_.Push(frame)) {
      Fail("FrameBuffer: FATAL: queue overflow", "PutReadyFrame: queue overflow", __LINE__);
    }
  }
  --inTransit_;
  ++inCount_;
  readyCond_.notify_one();
}

void FrameBuffer::ReturnEmptyFrame(VideoFrame* frame) {
  {
    std::lock_guard lock(pool_.mutex());
    if (!pool_.Push(frame)) {
      Fail("FrameBuffer: FATAL: pool overflow", "ReturnEmptyFrame: pool overflow", __LINE__);
    }
  }
  --inTransit_;
}

VideoFrame* FrameBuffer::GetReadyFrame(int timeoutMs) {
  std::unique_lock lock(queue_.mutex());
  VideoFrame* frame = queue_.Pop();
  if (!frame && timeoutMs > 0) {
    readyCond_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [this] { return queue_.size() != 0; });
    frame = queue_.Pop();
  }
  if (frame) {
    ++outTransit_;
    ++outCount_;
  }
  return frame;
}

void FrameBuffer::ReturnReadyFrame(VideoFrame* frame) {
  {
    std::lock_guard lock(pool_.mutex());
    if (!pool_.Push(frame)) {
      Fail("FrameBuffer: FATAL: pool overflow", "ReturnEmptyFrame: pool overflow", __LINE__);
    }
  }
  --outTransit_;
}

} // namespace VkxMedia
