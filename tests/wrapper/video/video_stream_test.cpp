// Video streams on 127.0.0.1 with a fake codec: decoder registration, pictures from one
// stream's encoder to a second stream's decoder, the packets on the wire, format changes and
// their events, statistics, and the stream's lifecycle.
#include "codec_table.h"
#include "fake_video_codec.h"
#include "rtp_packet.h"
#include "rtp_port_manager.h"
#include "video_stream.h"
#include "video_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>

using videotest::FakeCodecFactory;
using videotest::FakeEncoder;
using videotest::LogCapture;
using videotest::WaitUntil;
using VkxMedia::VideoStream;

namespace {

// Runs VideoStream objects against each other, or against a plain UDP socket, over loopback. The
// fixture owns what the streams share: the event queue, the codec factory, the reserved ports and
// the list of received pictures. A picture goes in through SendFrame on the sender, crosses the
// socket and lands in received_ through the receiver's frame callback on another thread, so the
// tests poll with WaitUntil. Format events take a second path: they wait in the queue until
// DispatchEvents runs it, and OnVideoFormatSelected then stores them in g_events.
constexpr std::uint32_t kLoopback = 0x7F000001;
// One byte per pixel, 176 * 144 = 25344. The frame callback copies the same number of bytes from
// the Y plane, so sent and received buffers can be compared whole.
constexpr int kQcifBytes = 176 * 144;
constexpr int kCifBytes = 352 * 288;

// Format events as the application's handler sees them.
struct FormatEvent {
  int callId, a, width, height;
  float fps;
};
// Guards g_events. The handler is registered as a bare function pointer and can't carry a pointer
// to the fixture, so its results have to live in globals.
std::mutex g_eventsMutex;
std::vector<FormatEvent> g_events;
void OnVideoFormatSelected(int callId, int a, int width, int height, float fps) {
  std::lock_guard lock(g_eventsMutex);
  g_events.push_back({callId, a, width, height, fps});
}

struct Received {
  int callId, width, height;
  std::vector<std::uint8_t> bytes;
};

// Builds a repeatable pattern in which byte i is seed + 7 * i modulo 256: seed 1 gives 1, 8, 15
// and so on, and wraps from 253 at i = 36 to 4 at i = 37. Different seeds differ in every byte, so
// pictures that were mixed up or shifted fail the comparison.
std::vector<std::uint8_t> Picture(int bytes, std::uint8_t seed) {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(bytes));
  for (std::size_t i = 0; i < p.size(); ++i) {
    p[i] = static_cast<std::uint8_t>(seed + i * 7);
  }
  return p;
}

// Bytes a picture puts on the wire: its bytes plus a header per packet.
int PayloadBytes(int pictureBytes) {
  // Rounds the packet count up, so a partly filled last packet still pays for its header. If
  // kChunk were 1000, 25344 bytes would need 26 packets and the result would be 25344 + 4 * 26 =
  // 25448. The 4 bytes are not the RTP header, whose fixed part alone is 12.
  const int packets = (pictureBytes + static_cast<int>(FakeEncoder::kChunk) - 1) /
                      static_cast<int>(FakeEncoder::kChunk);
  return pictureBytes + 4 * packets;
}

class VideoStreamTest : public ::testing::Test {
protected:
  // The callbacks must exist and have their handler in slot 48 before the queue is built on them.
  // g_events is global and outlives each test, so it is emptied here; otherwise a test would count
  // the events of the one before.
  void SetUp() override {
    ASSERT_EQ(CreateCoreEventCallbacks(10, &callbacks_), 0);
    callbacks_->setSlot(48, reinterpret_cast<void*>(&OnVideoFormatSelected));
    queue_ = std::make_unique<ApplEventQueue>(callbacks_);
    {
      std::lock_guard lock(g_eventsMutex);
      g_events.clear();
    }
  }
  // Tears down in order of dependence. The streams go first, because they hold a raw pointer to
  // the queue, use the ports and call back into this fixture. The ports are released after that,
  // then the queue goes, and last the callbacks the queue was built on.
  void TearDown() override {
    sender_.reset();
    receiver_.reset();
    for (std::uint16_t port : ports_) {
      VkxAudio::RtpPortManager::Instance()->ReleasePort(port);
    }
    queue_.reset();
    FreeCoreEventCallbacks(callbacks_);
  }

  // Reserves a port and notes it in ports_, so TearDown gives it back even when the test stops
  // early on a failed assertion.
  std::uint16_t Port() {
    const std::uint16_t port = VkxAudio::RtpPortManager::Instance()->GetAvailablePort();
    EXPECT_NE(port, 0);
    ports_.push_back(port);
    return port;
  }

  // Builds a stream for 176x144 at 15 fps and 128000 bps without activating it. Decoders can then
  // be added first, and tests of an inactive stream can use it as it is. Without withCallback the
  // stream gets an empty std::function.
  std::unique_ptr<VideoStream> Make(int callId, std::uint16_t local, std::uint16_t remote,
                                    std::uint8_t payloadType, bool withCallback) {
    VkxMedia::VideoFrameCallback callback;
    if (withCallback) {
      callback = [this](int id, VideoStream*, std::int32_t w, std::int32_t h,
                        const VkxMedia::PictureView& picture) {
        // Pictures arrive while the test thread sleeps in WaitUntil, so received_ is filled from
        // another thread and needs the lock.
        std::lock_guard lock(receivedMutex_);
        received_.push_back(
            {id, w, h,
             std::vector<std::uint8_t>(picture.planeY, picture.planeY + std::size_t(w) * h)});
        return 7;
      };
    }
    return std::make_unique<VideoStream>(queue_.get(), callId, local, kLoopback, remote, 99,
                                         payloadType, 128000, callback,
                                         CIFResolution(176, 144, 15.0f), factory_);
  }

  // A receiving stream B with the given decoders and a sending stream A towards it, both
  // active; B is started first so it hears A's first packet.
  // Other test processes use the same port range, so a port found free can be taken before
  // the stream binds it: a pair that cannot bind is made again on new ports (bounded).
  void MakePair(std::uint8_t senderPayloadType, const std::vector<int>& receiverCodecs) {
    // A failed attempt leaves its two ports in ports_, so they stay reserved until TearDown while
    // the next attempt asks for new ones.
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::uint16_t a = Port();
      const std::uint16_t b = Port();
      // The two streams mirror each other: the receiver is call 2 with local port b and remote
      // port a, the sender is call 1 with the ports swapped. The call id in a received picture or
      // event therefore tells which side reported it.
      receiver_ = Make(2, b, a, 115, true);
      for (int codec : receiverCodecs) {
        receiver_->AddDecoders({codec});
      }
      sender_ = Make(1, a, b, senderPayloadType, false);
      // The && keeps the sender from starting when the receiver could not, so its first packet is
      // never sent to a port nobody listens on.
      if (receiver_->Activate() == 0 && sender_->Activate() == 0) {
        return;
      }
      sender_.reset();
      receiver_.reset();
    }
    // A fatal failure leaves just this helper, not the test that called it. Callers wrap MakePair
    // in ASSERT_NO_FATAL_FAILURE so that they don't go on with null streams.
    FAIL() << "no pair of free ports could be bound";
  }

  std::size_t ReceivedCount() {
    std::lock_guard lock(receivedMutex_);
    return received_.size();
  }

  // Runs the queued events, then returns a copy of all those recorded since SetUp. The lock is
  // taken after Dispatch because the handler locks the same mutex, which is not recursive.
  std::vector<FormatEvent> DispatchEvents() {
    queue_->Dispatch();
    std::lock_guard lock(g_eventsMutex);
    return g_events;
  }

  CoreEventCallbacks* callbacks_ = nullptr;
  std::unique_ptr<ApplEventQueue> queue_;
  // Shared by every stream a test makes, so its encoder and decoder counts cover sender and
  // receiver together.
  std::shared_ptr<FakeCodecFactory> factory_ = std::make_shared<FakeCodecFactory>();
  std::vector<std::uint16_t> ports_;
  std::unique_ptr<VideoStream> sender_;
  std::unique_ptr<VideoStream> receiver_;
  // Declared after the streams, so by C++ rules it would be destroyed before them. The explicit
  // resets in TearDown are what keep a late callback from locking a dead mutex.
  std::mutex receivedMutex_;
  std::vector<Received> received_;
};

TEST_F(VideoStreamTest, DecoderRegistration) {
  // The stream is never activated, so the literal ports are not bound and need no reservation.
  auto stream = Make(1, 40000, 40002, 115, false);
  LogCapture log;
  struct Case {
    int codec, payloadType, result;
    const char* logText;
  } cases[] = {
      {30, 115, 0, nullptr},
      {18, 26, 0, nullptr},
      {0, 0, -2, "Can't add codec 0: unsupported or not a video codec"},
      {33, 101, -2, "Can't add codec 33: unsupported or not a video codec"},
      {31, 200, -2, "Decoder payload 200: out of range [0..128]"},
      {32, -1, -2, "Decoder payload -1: out of range [0..128]"},
  };
  // The cases fail for two different reasons. Codecs 0 and 33 are refused for the codec itself,
  // while 31 and 32 are video codecs whose payload types 200 and -1 lie out of range.
  for (const Case& c : cases) {
    EXPECT_EQ(stream->AddDecoder(c.codec, c.payloadType), c.result) << c.codec;
    if (c.logText) {
      EXPECT_TRUE(log.Has(c.logText)) << c.logText;
    } else {
      EXPECT_TRUE(stream->decoderEnabled(c.payloadType));
    }
  }
  EXPECT_FALSE(stream->decoderEnabled(0));

  auto audioOnly = Make(1, 40000, 40002, 115, false);
  // A list that yields no video decoder at all is an error, and it must not leave a payload type
  // switched on as a side effect.
  EXPECT_EQ(audioOnly->AddDecoders({0, 6, 16, 33, kNoCodec}), -2);
  for (int pt = 0; pt < VideoStream::kPayloadTypes; ++pt) {
    EXPECT_FALSE(audioOnly->decoderEnabled(pt)) << pt;
  }
  // Audio ids are skipped, the list ends at 255, each video id uses the table's payload type.
  auto mixed = Make(1, 40000, 40002, 115, false);
  // Codec 30 switches on 115 and codec 31 switches on 116. Codec 32 stands after kNoCodec and is
  // never reached, so 118 stays off. One usable id is enough for the result 0.
  EXPECT_EQ(mixed->AddDecoders({0, 30, 8, 31, kNoCodec, 32}), 0);
  EXPECT_TRUE(mixed->decoderEnabled(115));
  EXPECT_TRUE(mixed->decoderEnabled(116));
  EXPECT_FALSE(mixed->decoderEnabled(118));
}

TEST_F(VideoStreamTest, InactiveStreamAndDeletionThroughSendFrame) {
  LogCapture log;
  // The callback captures a copy of this pointer, so its use count shows whether the stream is
  // alive: 2 while the stream holds its callback, 1 once both are destroyed.
  auto token = std::make_shared<int>(0);
  const auto picture = Picture(kQcifBytes, 1);
  {
    auto stream = std::make_unique<VideoStream>(
        queue_.get(), 5, 40000, kLoopback, 40002, 0, 115, 64000,
        [token](int, VideoStream*, int, int, const VkxMedia::PictureView&) { return 0; },
        CIFResolution("QCIF"), factory_);
    // On an inactive stream a picture is accepted with 0 but neither counted nor encoded, whereas
    // ChangeFormat below reports -2.
    EXPECT_EQ(VideoStream::SendFrame(stream.get(), picture.data(), kQcifBytes), 0);
    EXPECT_EQ(factory_->encoderCount(), 0u); // nothing was started
    EXPECT_EQ(stream->Statistics().sentPictures, 0);
    EXPECT_EQ(VideoStream::ChangeFormat(stream.get(), 352, 288, 15.0f, 64000), -2);
    EXPECT_TRUE(log.Has("Not initialized"));
    EXPECT_EQ(token.use_count(), 2);
    // A null picture asks SendFrame to delete the stream. The unique_ptr has to give up ownership
    // with release(), or the stream would be deleted twice.
    EXPECT_EQ(VideoStream::SendFrame(stream.release(), nullptr, kQcifBytes), 0);
  }
  EXPECT_TRUE(log.Has("SendFrame: delete"));
  EXPECT_EQ(token.use_count(), 1); // the stream and its callback are gone

  auto second = Make(6, 40000, 40002, 115, false);
  // A length of 0 means deletion too, even with a valid picture pointer.
  EXPECT_EQ(VideoStream::SendFrame(second.release(), picture.data(), 0), 0);
  EXPECT_EQ(log.Count("SendFrame: delete"), 2);
  EXPECT_EQ(VideoStream::SendFrame(nullptr, picture.data(), kQcifBytes), -2);
  EXPECT_EQ(VideoStream::ChangeFormat(nullptr, 352, 288, 15.0f, 64000), -2);
}

TEST_F(VideoStreamTest, PicturesTravelFromEncoderToDecoderWithOneFormatEvent) {
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(MakePair(115, {30}));
  constexpr int kPictures = 5;
  std::vector<std::vector<std::uint8_t>> sent;
  for (int i = 0; i < kPictures; ++i) {
    sent.push_back(Picture(kQcifBytes, static_cast<std::uint8_t>(i)));
    ASSERT_EQ(VideoStream::SendFrame(sender_.get(), sent.back().data(), kQcifBytes), 0);
    // Each picture must arrive before the next is sent. That keeps the stream from having to drop
    // one, which the frameDrops check of 0 below relies on, and makes received_[i] match sent[i].
    ASSERT_TRUE(WaitUntil([&] { return ReceivedCount() == std::size_t(i) + 1; }, 5000)) << i;
  }
  {
    std::lock_guard lock(receivedMutex_);
    for (int i = 0; i < kPictures; ++i) {
      EXPECT_EQ(received_[i].callId, 2);
      EXPECT_EQ(received_[i].width, 176);
      EXPECT_EQ(received_[i].height, 144);
      EXPECT_EQ(received_[i].bytes, sent[i]) << i;
    }
  }
  const std::vector<FormatEvent> events = DispatchEvents();
  // Five pictures give one event, because the receiver reports a change of dimensions and the size
  // stays the same after the first picture.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].callId, 2);
  EXPECT_EQ(events[0].a, 0);
  EXPECT_EQ(events[0].width, 176);
  EXPECT_EQ(events[0].height, 144);
  EXPECT_EQ(events[0].fps, 15.0f);
  EXPECT_EQ(log.Count("ProcessFrame: dimension change notification"), 1);

  const VkxMedia::VideoStreamStatistics sent_ = sender_->Statistics();
  const VkxMedia::VideoStreamStatistics got = receiver_->Statistics();
  EXPECT_EQ(sent_.sentPictures, kPictures);
  EXPECT_EQ(sent_.sentBytes, kPictures * PayloadBytes(kQcifBytes));
  EXPECT_EQ(sent_.frameDrops, 0);
  EXPECT_EQ(got.receivedBytes, kPictures * PayloadBytes(kQcifBytes));
  EXPECT_EQ(got.framesDelivered, static_cast<std::uint32_t>(kPictures));
  EXPECT_EQ(factory_->decodersCreated, 1);
  // Each side announced itself with a one-byte packet the other has no decoder for.
  EXPECT_TRUE(WaitUntil([&] { return log.Has("Payload 126 is not configured"); }, 2000));
  EXPECT_TRUE(log.Has("Video thread started"));
}

// A plain UDP socket on loopback that stands in for the far end, so a test can look at the raw
// datagrams a stream sends.
class UdpPeer {
public:
  UdpPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kLoopback);
    // The port in sa is still 0, so the system picks a free one. getsockname then reads it back
    // for port().
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~UdpPeer() { close(fd_); }
  std::uint16_t port() const { return port_; }
  std::optional<std::vector<std::uint8_t>> Receive(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    // poll gives 0 on a timeout and -1 on an error; both become nullopt, so a caller sees one kind
    // of failure.
    if (poll(&p, 1, timeoutMs) != 1) {
      return std::nullopt;
    }
    std::vector<std::uint8_t> buffer(2048);
    const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(VideoStreamTest, WireFormatOfTheFakePacketAndOfPictures) {
  UdpPeer peer;
  sender_ = Make(1, Port(), peer.port(), 115, false);
  ASSERT_EQ(sender_->Activate(), 0);
  std::vector<std::unique_ptr<vkxrtp::RTPPacket>> packets;
  // Waits until packets holds count entries in total, not count more. Datagrams that don't parse
  // as RTP are skipped, and each receive may take up to 3 seconds before the wait is given up.
  auto collect = [&](std::size_t count) {
    while (packets.size() < count) {
      auto datagram = peer.Receive(3000);
      if (!datagram) {
        return false;
      }
      if (auto p = vkxrtp::RTPPacket::Parse(datagram->data(), datagram->size(), {})) {
        packets.push_back(std::move(p));
      }
    }
    return true;
  };
  // The stream announces itself on activation, so packet 0 is there before any picture is sent:
  // one zero byte with the marker set.
  ASSERT_TRUE(collect(1));
  EXPECT_EQ(packets[0]->GetPayloadType(), VideoStream::kFakePayloadType);
  EXPECT_TRUE(packets[0]->HasMarker());
  ASSERT_EQ(packets[0]->GetPayloadLength(), 1u);
  EXPECT_EQ(packets[0]->GetPayloadData()[0], 0);

  const auto picture = Picture(kQcifBytes, 3);
  const std::size_t perPicture = (kQcifBytes + FakeEncoder::kChunk - 1) / FakeEncoder::kChunk;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(VideoStream::SendFrame(sender_.get(), picture.data(), kQcifBytes), 0);
    // With n packets per picture the total is 1 + n after the first picture and 1 + 2n after the
    // second; the 1 is the announcement.
    ASSERT_TRUE(collect(1 + perPicture * (i + 1))) << i;
  }
  for (std::size_t i = 1; i < packets.size(); ++i) {
    const auto& p = *packets[i];
    EXPECT_EQ(p.GetPayloadType(), 115);
    // The announcement takes index 0, so the last packets of the two pictures have the indexes n
    // and 2n, and just those carry the marker.
    EXPECT_EQ(p.HasMarker(), i % perPicture == 0) << i;
    // Pictures continue the announcement's numbering. The cast keeps the expected value in 16
    // bits, so that 65535 is followed by 0 as on the wire.
    EXPECT_EQ(p.GetSequenceNumber(),
              static_cast<std::uint16_t>(packets[0]->GetSequenceNumber() + i));
  }
  // One timestamp per picture; the next picture is the encoder's increment later.
  const std::uint32_t first = packets[1]->GetTimestamp();
  EXPECT_EQ(packets[perPicture]->GetTimestamp(), first);
  EXPECT_EQ(packets[perPicture + 1]->GetTimestamp(), first + FakeEncoder::kIncrement);
}

TEST_F(VideoStreamTest, FormatChanges) {
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(MakePair(115, {30}));
  const CIFResolution start = sender_->resolution();
  const std::size_t encoders = factory_->encoderCount(); // one per active stream
  // The same format, rate and bit rate: nothing changes.
  EXPECT_EQ(VideoStream::ChangeFormat(sender_.get(), 176, 144, start.FrameRate(), 128000), 0);
  EXPECT_TRUE(log.Has("Video formats equivalent (ignoring)"));
  EXPECT_EQ(factory_->encoderCount(), encoders);
  EXPECT_TRUE(log.HasPrefix("Old= 176x144 "));

  ASSERT_EQ(VideoStream::ChangeFormat(sender_.get(), 352, 288, 15.0f, 256000), 0);
  ASSERT_EQ(factory_->encoderCount(), encoders + 1);
  EXPECT_EQ(factory_->encoderFormats.back().name, "CIF");
  EXPECT_EQ(factory_->encoderBitrates.back(), 256000);
  EXPECT_EQ(sender_->resolution().format, CIFResolution::kCif);
  EXPECT_EQ(sender_->bitrate(), 256000);
  EXPECT_TRUE(log.Has("New= 352x288 15 fps 256000 bps"));

  // A picture of the old size no longer fits; one of the new size arrives with a new event.
  const auto small = Picture(kQcifBytes, 1);
  // SendFrame still answers 0 for a picture of the wrong size; the drop shows in the log alone.
  // The wait for exactly one received picture below confirms that the small one never travelled.
  EXPECT_EQ(VideoStream::SendFrame(sender_.get(), small.data(), kQcifBytes), 0);
  EXPECT_TRUE(log.Has("DisplayThread::SendFrame: dropping incompatible frame"));
  const auto large = Picture(kCifBytes, 2);
  EXPECT_EQ(VideoStream::SendFrame(sender_.get(), large.data(), kCifBytes), 0);
  ASSERT_TRUE(WaitUntil([&] { return ReceivedCount() == 1; }, 5000));
  {
    std::lock_guard lock(receivedMutex_);
    EXPECT_EQ(received_[0].width, 352);
    EXPECT_EQ(received_[0].bytes, large);
  }

  // The factory cannot make the next format: the stream keeps the one it has.
  factory_->refuseEncoders = true;
  EXPECT_EQ(VideoStream::ChangeFormat(sender_.get(), 704, 576, 15.0f, 512000), -2);
  EXPECT_TRUE(log.Has("Could not create the new codec"));
  EXPECT_EQ(sender_->resolution().format, CIFResolution::kCif);
  EXPECT_EQ(sender_->bitrate(), 256000);
  // Sending once more proves that the old encoder still works after the refused change, not just
  // that the getters kept their values.
  EXPECT_EQ(VideoStream::SendFrame(sender_.get(), large.data(), kCifBytes), 0);
  ASSERT_TRUE(WaitUntil([&] { return ReceivedCount() == 2; }, 5000));

  const std::vector<FormatEvent> events = DispatchEvents();
  // Two CIF pictures arrived but the size changed once, hence one event. The count of 3 sent
  // pictures below is the dropped small one plus the two large ones.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].width, 352);
  EXPECT_EQ(events[0].height, 288);
  EXPECT_EQ(sender_->Statistics().sentPictures, 3); // the dropped one is counted as offered
}

TEST_F(VideoStreamTest, PacketsWithoutAConfiguredDecoderAreDropped) {
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(MakePair(99, {}));
  const auto picture = Picture(kQcifBytes, 4);
  ASSERT_EQ(VideoStream::SendFrame(sender_.get(), picture.data(), kQcifBytes), 0);
  const int perPicture = (kQcifBytes + int(FakeEncoder::kChunk) - 1) / int(FakeEncoder::kChunk);
  // Every packet of the picture is refused and logged by itself, so the count must reach the
  // number of packets. The announcement is logged under payload 126 and doesn't disturb it.
  EXPECT_TRUE(
      WaitUntil([&] { return log.Count("Payload 99 is not configured") == perPicture; }, 5000));
  EXPECT_EQ(factory_->decodersCreated, 0);
  EXPECT_EQ(receiver_->Statistics().receivedBytes, 0);
  EXPECT_EQ(ReceivedCount(), 0u);
}

TEST_F(VideoStreamTest, DecoderThatCannotBeMadeDisablesItsPayloadType) {
  LogCapture log;
  factory_->refusedDecoders.insert(31);
  ASSERT_NO_FATAL_FAILURE(MakePair(116, {31}));
  // Registering succeeds although the factory will refuse codec 31, because the decoder is not
  // made until a packet needs it. That failure is logged once and switches 116 off; from then on
  // packets take the path for an unconfigured payload type.
  EXPECT_TRUE(receiver_->decoderEnabled(116));
  const auto picture = Picture(kQcifBytes, 5);
  ASSERT_EQ(VideoStream::SendFrame(sender_.get(), picture.data(), kQcifBytes), 0);
  EXPECT_TRUE(WaitUntil([&] { return log.Has("Payload 116 is not configured"); }, 5000));
  EXPECT_EQ(log.Count("Could not spawn codec 31, disabling"), 1);
  EXPECT_FALSE(receiver_->decoderEnabled(116));
  EXPECT_EQ(ReceivedCount(), 0u);
}

TEST_F(VideoStreamTest, StopDestroyAndDestruction) {
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(MakePair(115, {30}));
  EXPECT_TRUE(sender_->threadRunning());
  EXPECT_EQ(sender_->Activate(), -2); // already active
  sender_->Destroy();
  EXPECT_FALSE(sender_->threadRunning());
  EXPECT_TRUE(log.Has("Stopping video thread"));
  EXPECT_TRUE(log.Has("Destroying RTP session (freeing the port)"));
  // Destroy may be called again; the second call finds the session gone and just logs that.
  sender_->Destroy();
  EXPECT_TRUE(log.Has("Destroying RTP session: already destroyed"));
  // Pictures offered after the send side stopped are only counted.
  const auto picture = Picture(kQcifBytes, 6);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(VideoStream::SendFrame(sender_.get(), picture.data(), kQcifBytes), 0);
  }
  EXPECT_GT(sender_->Statistics().frameDrops, 0);
  // Destroys the streams here rather than in TearDown, because log goes out of scope with the test
  // body and would miss the destructor's lines. TearDown then resets pointers that are already
  // null.
  sender_.reset();
  receiver_.reset();
  EXPECT_TRUE(log.Has("Stopping and destroying video stream"));
  EXPECT_TRUE(log.HasPrefix("FrameBuffer: stats: Drops= "));
}

} // namespace
