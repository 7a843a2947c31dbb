// The frame buffer's pool and queue: hand-over counts, the one-frame-in-transit rule, drops
// when the pool runs dry, and the exception on every broken invariant.
#include "frame_buffer.h"
#include "video_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

using videotest::LogCapture;
using VkxMedia::FrameBuffer;
using VkxMedia::VideoFrame;

namespace {

class CountingDeleter : public VkxMedia::FrameDeleter {
public:
  explicit CountingDeleter(std::atomic<int>& deleted) : deleted_(deleted) {}
  void Delete(VideoFrame* frame) override {
    ++deleted_;
    delete frame;
  }

private:
  std::atomic<int>& deleted_;
};

class FrameBufferTest : public ::testing::Test {
protected:
  static constexpr int kFrames = 3;
  void SetUp() override {
    std::vector<VideoFrame*> frames;
    for (int i = 0; i < kFrames; ++i) {
      frames.push_back(new VideoFrame);
    }
    buffer_ = std::make_unique<FrameBuffer>(frames, std::make_unique<CountingDeleter>(deleted_));
  }

  // The exception's text, or "" when the call did not throw it.
  template <typename Fn> static std::string Thrown(Fn fn) {
    try {
      fn();
    } catch (const FrameBuffer::Exception& e) {
      EXPECT_STREQ(e.name(), "FrameBuffer::Exception");
      EXPECT_NE(e.getFile().find("frame_buffer.cpp"), std::string::npos);
      EXPECT_GT(e.getLine(), 0);
      return e.what();
    }
    return "";
  }

  std::atomic<int> deleted_{0};
  std::unique_ptr<FrameBuffer> buffer_;
};

TEST_F(FrameBufferTest, FramesGoRoundAndAreDeletedOnce) {
  for (int i = 0; i < 10; ++i) {
    VideoFrame* frame = buffer_->GetEmptyFrame();
    EXPECT_EQ(buffer_->inTransit(), 1);
    buffer_->PutReadyFrame(frame);
    EXPECT_EQ(buffer_->inTransit(), 0);
    VideoFrame* ready = buffer_->GetReadyFrame(0);
    ASSERT_EQ(ready, frame);
    EXPECT_EQ(buffer_->outTransit(), 1);
    buffer_->ReturnReadyFrame(ready);
  }
  EXPECT_EQ(buffer_->GetReadyFrame(0), nullptr);
  EXPECT_EQ(buffer_->inCount(), 10);
  EXPECT_EQ(buffer_->outCount(), 10);
  EXPECT_EQ(buffer_->drops(), 0);
  VideoFrame* unused = buffer_->GetEmptyFrame();
  buffer_->ReturnEmptyFrame(unused); // a refused picture: straight back to the pool
  EXPECT_EQ(buffer_->inTransit(), 0);
  EXPECT_EQ(buffer_->inCount(), 10);

  LogCapture log;
  buffer_.reset();
  EXPECT_EQ(deleted_, kFrames);
  EXPECT_TRUE(log.Has("FrameBuffer: stats: Drops= 0, E->Q= 0, Q->E= 0, In= 10, Out= 10"));
  EXPECT_FALSE(log.Has("FrameBuffer: leaking frames"));
}

TEST_F(FrameBufferTest, SecondFrameInTransitThrowsAndLosesNothing) {
  LogCapture log;
  VideoFrame* first = buffer_->GetEmptyFrame();
  EXPECT_EQ(Thrown([&] { buffer_->GetEmptyFrame(); }), "GetReadyFrame: e->q > 1");
  EXPECT_TRUE(log.Has("FrameBuffer: more than one frame in transit e->q"));
  EXPECT_EQ(buffer_->inTransit(), 1);
  buffer_->PutReadyFrame(first);
  // The refused call took no frame: all of them are still there to be used and deleted.
  std::set<VideoFrame*> seen;
  for (int i = 0; i < kFrames - 1; ++i) {
    VideoFrame* frame = buffer_->GetEmptyFrame();
    seen.insert(frame);
    buffer_->PutReadyFrame(frame);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kFrames - 1));
  EXPECT_EQ(seen.count(first), 0u);
  EXPECT_EQ(buffer_->drops(), 0);
  buffer_.reset();
  EXPECT_EQ(deleted_, kFrames);
}

TEST_F(FrameBufferTest, DryPoolTakesBackTheOldestReadyFrame) {
  LogCapture log;
  std::vector<VideoFrame*> put;
  for (int i = 0; i < kFrames; ++i) {
    put.push_back(buffer_->GetEmptyFrame());
    buffer_->PutReadyFrame(put.back());
  }
  VideoFrame* reused = buffer_->GetEmptyFrame();
  EXPECT_EQ(reused, put[0]);
  EXPECT_EQ(buffer_->drops(), 1);
  EXPECT_TRUE(log.Has("FrameBuffer: pool underflow; dropping frame"));
  buffer_->PutReadyFrame(reused);
  // The consumer sees the newer pictures first, then the re-used frame.
  EXPECT_EQ(buffer_->GetReadyFrame(0), put[1]);
  EXPECT_EQ(buffer_->GetReadyFrame(0), put[2]);
  EXPECT_EQ(buffer_->GetReadyFrame(0), put[0]);
  EXPECT_EQ(buffer_->outTransit(), 3);

  // Everything is with the consumer now: nothing left to take.
  EXPECT_EQ(Thrown([&] { buffer_->GetEmptyFrame(); }), "GetEmptyFrame: queue underflow");
  EXPECT_TRUE(log.Has("FrameBuffer: FATAL: queue underflow"));

  buffer_->ReturnReadyFrame(put[0]);
  buffer_->ReturnReadyFrame(put[1]);
  buffer_.reset(); // one frame still with the consumer
  EXPECT_TRUE(log.Has("FrameBuffer: leaking frames"));
  EXPECT_TRUE(log.Has("FrameBuffer: stats: Drops= 1, E->Q= 0, Q->E= 1, In= 4, Out= 3"));
  EXPECT_EQ(deleted_, kFrames - 1);
  delete put[2];
}

TEST_F(FrameBufferTest, OverflowsThrow) {
  LogCapture log;
  // The pool and the queue each hold exactly the buffer's frames; a frame from elsewhere is
  // one too many.
  auto foreign = std::make_unique<VideoFrame>();
  EXPECT_EQ(Thrown([&] { buffer_->ReturnEmptyFrame(foreign.get()); }),
            "ReturnEmptyFrame: pool overflow");
  EXPECT_TRUE(log.Has("FrameBuffer: FATAL: pool overflow"));

  std::vector<VideoFrame*> put;
  for (int i = 0; i < kFrames; ++i) {
    put.push_back(buffer_->GetEmptyFrame());
    buffer_->PutReadyFrame(put.back());
  }
  EXPECT_EQ(Thrown([&] { buffer_->PutReadyFrame(foreign.get()); }),
            "PutReadyFrame: queue overflow");
  EXPECT_TRUE(log.Has("FrameBuffer: FATAL: queue overflow"));
}

TEST_F(FrameBufferTest, ProducerAndConsumerThreadsLoseNoFrame) {
  constexpr int kPictures = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> consumed{0};
  std::thread consumer([&] {
    while (true) {
      VideoFrame* frame = buffer_->GetReadyFrame(5);
      if (!frame) {
        if (done) {
          break;
        }
        continue;
      }
      ++consumed;
      buffer_->ReturnReadyFrame(frame);
    }
  });
  for (int i = 0; i < kPictures; ++i) {
    VideoFrame* frame = buffer_->GetEmptyFrame();
    frame->width = i;
    buffer_->PutReadyFrame(frame);
  }
  done = true;
  consumer.join();
  while (VideoFrame* frame = buffer_->GetReadyFrame(0)) {
    ++consumed;
    buffer_->ReturnReadyFrame(frame);
  }
  EXPECT_EQ(buffer_->inCount(), kPictures);
  // Every picture was either encoded or overwritten by a newer one.
  EXPECT_EQ(consumed + buffer_->drops(), kPictures);
  EXPECT_EQ(buffer_->inTransit(), 0);
  EXPECT_EQ(buffer_->outTransit(), 0);
  buffer_.reset();
  EXPECT_EQ(deleted_, kFrames);
}

} // namespace
