// qwtcpsrc in real pipelines: H.264 from x264enc in each framing the plug-in
// reads, decoded by avdec_h264 to exactly the sender's frame count, each
// pipeline ending by itself with EOS; a sender that restarts; garbage bursts
// that qwtcpsrc survives and tcpclientsrc ! rtpstreamdepay does not.
#include <gtest/gtest.h>

#include "gst_test_support.h"

namespace {

using namespace qwgst;

const char* const kH264Decode = "rtph264depay ! avdec_h264 ! fakesink name=sink";
const char* const kPsDecode = "mpegpsdemux ! h264parse ! avdec_h264 ! fakesink name=sink";

// '$' frames on channel 0, with an RTCP sender report on channel 1 after
// every fifth packet, as RTSP servers interleave them.
Bytes dollarStreamWithRtcp(const std::vector<Bytes>& vecPackets) {
    Bytes vec;
    for (size_t i = 0; i < vecPackets.size(); ++i) {
        appendDollar(&vec, 0, vecPackets[i]);
        if (i % 5 == 4) appendDollar(&vec, 1, rtcpSenderReport((uint32_t)i));
    }
    return vec;
}

struct DecodeCase {
    const char* pszName;
    std::function<Bytes()> fnStream;
    std::string strReceiver;  // "{PORT}" is the sender's port
};

void PrintTo(const DecodeCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, ClientRoleDecodesEveryFrameAndEndsWithEos) {
    const DecodeCase& c = GetParam();
    ScriptedSender objSender({c.fnStream()});
    CountingPipeline objPipeline(withPort(c.strReceiver, objSender.port()));
    ASSERT_TRUE(objPipeline.valid()) << objPipeline.parseError();
    ASSERT_NE(objPipeline.play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(objPipeline.waitForEnd()) << "the pipeline did not end by itself";
    EXPECT_TRUE(objPipeline.eos()) << objPipeline.errorText();
    EXPECT_FALSE(objPipeline.error()) << objPipeline.errorText();
    EXPECT_EQ(objPipeline.frames(), (uint64_t)kFrames);
}

INSTANTIATE_TEST_SUITE_P(
    Framings, DecodeTest,
    ::testing::Values(
        // Caps from the first packet, completed by the depayloader's.
        DecodeCase{"Rfc4571", [] { return rfc4571Stream(h264RtpPackets()); },
                   std::string("qwtcpsrc host=127.0.0.1 port={PORT} ! ") + kH264Decode},
        DecodeCase{"DollarWithRtcpOnChannel1", [] { return dollarStreamWithRtcp(h264RtpPackets()); },
                   std::string("qwtcpsrc host=127.0.0.1 port={PORT} caps=\"application/x-rtp,media=video,"
                               "clock-rate=90000,encoding-name=H264\" ! ") + kH264Decode},
        DecodeCase{"ProgramStream", [] { return h264ProgramStream(); },
                   std::string("qwtcpsrc host=127.0.0.1 port={PORT} ! ") + kPsDecode},
        // GB28181 style: a program stream cut into RTP packets, RFC 4571 framed.
        DecodeCase{"ProgramStreamInRtp", [] { return rfc4571Stream(programStreamInRtp(h264ProgramStream(), 1400)); },
                   std::string("qwtcpsrc host=127.0.0.1 port={PORT} caps=\"application/x-rtp,media=video,"
                               "clock-rate=90000,encoding-name=MP1S,payload=96\" ! rtpmp1sdepay ! "
                               "capssetter caps=\"video/mpeg,mpegversion=2,systemstream=true\" ! ") + kPsDecode}),
    [](const ::testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.pszName); });

enum class PeerSaw { Closed, KeptOpen, NoConnection };

// Connects from the local address pszFrom, sends vecBytes, ends its side of
// the stream and reports whether the receiver closed the connection within
// 10 s (bWaitForClose) or not at all.
PeerSaw sendFrom(const char* pszFrom, uint16_t usPort, const Bytes& vecBytes, bool bWaitForClose) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in stLocal{};
    stLocal.sin_family = AF_INET;
    inet_pton(AF_INET, pszFrom, &stLocal.sin_addr);
    sockaddr_in stPeer{};
    stPeer.sin_family = AF_INET;
    stPeer.sin_port = htons(usPort);
    stPeer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&stLocal), sizeof stLocal) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&stPeer), sizeof stPeer) != 0) {
        ::close(fd);
        return PeerSaw::NoConnection;
    }
    writeAll(fd, vecBytes.data(), vecBytes.size());
    ::shutdown(fd, SHUT_WR);
    if (!bWaitForClose) {
        ::close(fd);
        return PeerSaw::KeptOpen;
    }
    timeval stTimeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stTimeout, sizeof stTimeout);
    char c;
    ssize_t k = ::recv(fd, &c, 1, 0);
    const bool bTimedOut = k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    ::close(fd);
    return bTimedOut ? PeerSaw::KeptOpen : PeerSaw::Closed;
}

TEST(ServerRole, TcpClientSinkConnectsAndEveryFrameIsDecoded) {
    const uint16_t usPort = refusedPort();
    CountingPipeline objReceiver(withPort("qwtcpsrc mode=server port={PORT} ! ", usPort) + kH264Decode);
    ASSERT_TRUE(objReceiver.valid()) << objReceiver.parseError();
    ASSERT_NE(objReceiver.play(), GST_STATE_CHANGE_FAILURE);  // listening from here on
    CountingPipeline objSender(withPort(std::string(videoSource()) +
                                            " ! rtph264pay config-interval=-1 ! rtpstreampay ! "
                                            "tcpclientsink host=127.0.0.1 port={PORT}",
                                        usPort));
    ASSERT_TRUE(objSender.valid()) << objSender.parseError();
    ASSERT_NE(objSender.play(), GST_STATE_CHANGE_FAILURE);
    // tcpclientsink closes its connection when it stops, as at the end of a
    // gst-launch-1.0 run.
    ASSERT_TRUE(objSender.waitForEnd());
    EXPECT_TRUE(objSender.eos()) << objSender.errorText();
    objSender.stop();
    ASSERT_TRUE(objReceiver.waitForEnd());
    EXPECT_TRUE(objReceiver.eos()) << objReceiver.errorText();
    EXPECT_EQ(objReceiver.frames(), (uint64_t)kFrames);
}

// The snapshot and recording pipelines of the documentation: one PNG of the
// first decoded frame, and an MP4 file that decodes to every frame.
TEST(OutputPipelines, SnapshotToPng) {
    const std::string strFile = tempPath("snapshot.png");
    ScriptedSender objSender({rfc4571Stream(h264RtpPackets())});
    CountingPipeline objPipeline(withPort("qwtcpsrc host=127.0.0.1 port={PORT} ! rtph264depay ! avdec_h264 ! "
                                          "videoconvert ! pngenc snapshot=true ! filesink location=",
                                          objSender.port()) +
                                 strFile);
    ASSERT_TRUE(objPipeline.valid()) << objPipeline.parseError();
    ASSERT_NE(objPipeline.play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(objPipeline.waitForEnd());
    EXPECT_TRUE(objPipeline.eos()) << objPipeline.errorText();
    objPipeline.stop();
    Bytes vecPng = readFile(strFile);
    std::remove(strFile.c_str());
    ASSERT_GE(vecPng.size(), 24u);
    const uint8_t acSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    EXPECT_EQ(std::memcmp(vecPng.data(), acSignature, sizeof acSignature), 0);
    EXPECT_EQ(std::memcmp(vecPng.data() + 12, "IHDR", 4), 0);
    const uint32_t ulWidth = (uint32_t)vecPng[16] << 24 | vecPng[17] << 16 | vecPng[18] << 8 | vecPng[19];
    const uint32_t ulHeight = (uint32_t)vecPng[20] << 24 | vecPng[21] << 16 | vecPng[22] << 8 | vecPng[23];
    EXPECT_EQ(ulWidth, 320u);
    EXPECT_EQ(ulHeight, 240u);
}

// The recording pipeline of the documentation: the sender sends at the
// camera's pace; the file decodes to every frame (its timing is checked in
// gst_timing_test).
TEST(OutputPipelines, RecordToMp4DecodesEveryFrame) {
    const std::string strFile = tempPath("record.mp4");
    const uint16_t usPort = refusedPort();
    {
        CountingPipeline objRecord(withPort("qwtcpsrc mode=server port={PORT} ! rtpjitterbuffer mode=none ! "
                                            "rtph264depay ! h264parse ! h264timestamper ! mp4mux ! filesink location=",
                                            usPort) +
                                   strFile);
        ASSERT_TRUE(objRecord.valid()) << objRecord.parseError();
        ASSERT_NE(objRecord.play(), GST_STATE_CHANGE_FAILURE);
        qwtest::Fd fd = qwtest::connectTo(usPort);
        ASSERT_TRUE(fd.valid());
        sendAsCamera(fd.get(), h264RtpPackets(), 30);
        fd.reset();
        ASSERT_TRUE(objRecord.waitForEnd());
        EXPECT_TRUE(objRecord.eos()) << objRecord.errorText();
    }
    CountingPipeline objPlay("filesrc location=" + strFile + " ! qtdemux ! h264parse ! avdec_h264 ! fakesink name=sink");
    ASSERT_TRUE(objPlay.valid()) << objPlay.parseError();
    ASSERT_NE(objPlay.play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(objPlay.waitForEnd());
    objPlay.stop();
    std::remove(strFile.c_str());
    EXPECT_TRUE(objPlay.eos()) << objPlay.errorText();
    EXPECT_EQ(objPlay.frames(), (uint64_t)kFrames);
}

// With peer-address set, a sender from another address is turned away: its
// connection is closed and none of its frames reaches the pipeline (it sends
// half the stream, so that its frames would show). The configured sender is
// decoded whole.
TEST(ServerRole, PeerAddressAcceptsOnlyTheConfiguredSender) {
    const uint16_t usPort = refusedPort();
    CountingPipeline objReceiver(
        withPort("qwtcpsrc name=src mode=server port={PORT} peer-address=127.0.0.2 ! ", usPort) + kH264Decode);
    ASSERT_TRUE(objReceiver.valid()) << objReceiver.parseError();
    ASSERT_NE(objReceiver.play(), GST_STATE_CHANGE_FAILURE);
    const std::vector<Bytes>& vecPackets = h264RtpPackets();
    Bytes vecHalf, vecWhole;
    for (size_t i = 0; i < vecPackets.size(); ++i) {
        if (i < vecPackets.size() / 2) appendRfc4571(&vecHalf, vecPackets[i]);
        appendRfc4571(&vecWhole, vecPackets[i]);
    }
    EXPECT_EQ(sendFrom("127.0.0.1", usPort, vecHalf, true), PeerSaw::Closed);
    EXPECT_EQ(objReceiver.frames(), 0u);
    EXPECT_EQ(sendFrom("127.0.0.2", usPort, vecWhole, false), PeerSaw::KeptOpen);
    EXPECT_TRUE(objReceiver.waitForEnd());
    EXPECT_TRUE(objReceiver.eos()) << objReceiver.errorText();
    EXPECT_EQ(objReceiver.frames(), (uint64_t)kFrames);
    EXPECT_EQ(statsField(objReceiver.element("src"), "connections"), 1u);
}

// The sender restarts part way: the first connection carries the first
// packets of the stream and is closed in the middle of a frame, the sender
// is down (connects refused) until the element has found the loss, then the
// next connection carries the whole stream from its first keyframe.
TEST(Reconnect, DecodingResumesAfterTheSenderRestarts) {
    const std::vector<Bytes>& vecPackets = h264RtpPackets();
    std::vector<Bytes> vecFirst(vecPackets.begin(), vecPackets.begin() + (long)vecPackets.size() / 2);
    if (!vecFirst.empty() && rtpMarker(vecFirst.back())) vecFirst.pop_back();  // cut inside a frame
    // The restarted sender numbers its packets afresh, with a new SSRC.
    std::vector<Bytes> vecRestarted = vecPackets;
    for (Bytes& p : vecRestarted) {
        uint16_t usSeq = (uint16_t)((p[2] << 8 | p[3]) + 20000);
        p[2] = (uint8_t)(usSeq >> 8);
        p[3] = (uint8_t)usSeq;
        p[8] ^= 0x5A;
    }
    RestartableSender objSender(qwtest::freePort());
    ASSERT_TRUE(objSender.serve(rfc4571Stream(vecFirst)));
    CountingPipeline objPipeline(
        withPort("qwtcpsrc name=src host=127.0.0.1 port={PORT} reconnect-after=20 connect-attempts=0 ! ", objSender.port()) +
        kH264Decode);
    ASSERT_TRUE(objPipeline.valid()) << objPipeline.parseError();
    // The first buffer of each connection is marked DISCONT, and no other.
    std::atomic<int> lDiscont{0};
    GstPad* pSrcPad = gst_element_get_static_pad(objPipeline.element("src"), "src");
    gst_pad_add_probe(
        pSrcPad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* pInfo, gpointer pUser) {
            if (GST_BUFFER_FLAG_IS_SET(GST_PAD_PROBE_INFO_BUFFER(pInfo), GST_BUFFER_FLAG_DISCONT)) {
                static_cast<std::atomic<int>*>(pUser)->fetch_add(1);
            }
            return GST_PAD_PROBE_OK;
        },
        &lDiscont, nullptr);
    gst_object_unref(pSrcPad);
    ASSERT_NE(objPipeline.play(), GST_STATE_CHANGE_FAILURE);
    // The decoder holds back no more than a few frames of a cut stream.
    ASSERT_TRUE(objPipeline.waitFor([&] { return objPipeline.frames() > 0; }, 60));
    objSender.takeDown();
    ASSERT_TRUE(objPipeline.waitFor([&] { return objPipeline.elementMessages().size() >= 2; }, 60))
        << objPipeline.describeMessages();
    ASSERT_TRUE(objSender.serve(rfc4571Stream(vecRestarted)));

    // Wait for the second connection's frames to be decoded.
    auto fnSecondDone = [&] {
        auto vecMessages = objPipeline.elementMessages();
        return vecMessages.size() >= 3 && objPipeline.frames() >= vecMessages[2].second + kFrames;
    };
    ASSERT_TRUE(objPipeline.waitFor(fnSecondDone, 90))
        << "frames " << objPipeline.frames() << ", messages " << objPipeline.describeMessages();
    EXPECT_FALSE(objPipeline.error()) << objPipeline.errorText();
    auto vecMessages = objPipeline.elementMessages();
    ASSERT_GE(vecMessages.size(), 3u);
    EXPECT_EQ(vecMessages[0].first, "qwtcpsrc-connection-new");
    EXPECT_EQ(vecMessages[1].first, "qwtcpsrc-connection-lost");
    EXPECT_EQ(vecMessages[2].first, "qwtcpsrc-connection-new");
    EXPECT_GT(vecMessages[1].second, 0u) << "frames of the first connection were decoded";
    // Every frame of the restarted stream decodes: no frame of the old
    // connection was glued to the new one's first frame.
    EXPECT_EQ(objPipeline.frames() - vecMessages[2].second, (uint64_t)kFrames);
    EXPECT_EQ(lDiscont.load(), 2);
    EXPECT_EQ(statsField(objPipeline.element("src"), "connections"), 2u);
}

// Garbage bursts between frames, at several places: qwtcpsrc resynchronises
// and keeps decoding to the end; tcpclientsrc ! rtpstreamdepay, fed the same
// bytes, loses the stream at the first burst.
TEST(GarbageBursts, QwTcpSrcKeepsDecodingWhereRtpStreamDepayStops) {
    const std::vector<Bytes>& vecPackets = h264RtpPackets();
    std::mt19937 objRandom(1234);
    Bytes vecStream;
    int lFrame = 0;
    const std::vector<int> vecBurstAfterFrame = {12, 27, 41};
    size_t ulNextBurst = 0;
    for (const Bytes& p : vecPackets) {
        appendRfc4571(&vecStream, p);
        if (!rtpMarker(p)) continue;
        ++lFrame;
        if (ulNextBurst < vecBurstAfterFrame.size() && lFrame == vecBurstAfterFrame[ulNextBurst]) {
            size_t ulBurst = 200 + objRandom() % 3000;
            for (size_t i = 0; i < ulBurst; ++i) vecStream.push_back((uint8_t)objRandom());
            ++ulNextBurst;
        }
    }
    ASSERT_EQ(ulNextBurst, vecBurstAfterFrame.size());

    ScriptedSender objQwSender({vecStream});
    CountingPipeline objQw(withPort("qwtcpsrc host=127.0.0.1 port={PORT} ! ", objQwSender.port()) + kH264Decode);
    ASSERT_TRUE(objQw.valid()) << objQw.parseError();
    ASSERT_NE(objQw.play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(objQw.waitForEnd());
    EXPECT_TRUE(objQw.eos()) << objQw.errorText();

    ScriptedSender objGstSender({vecStream});
    CountingPipeline objGst(withPort("tcpclientsrc host=127.0.0.1 port={PORT} ! application/x-rtp-stream ! "
                                     "rtpstreamdepay ! application/x-rtp,media=video,clock-rate=90000,"
                                     "encoding-name=H264 ! ",
                                     objGstSender.port()) +
                            kH264Decode);
    ASSERT_TRUE(objGst.valid()) << objGst.parseError();
    ASSERT_NE(objGst.play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(objGst.waitForEnd());

    std::printf("decoded frames of %d, garbage after frames 12, 27, 41: qwtcpsrc %llu, "
                "tcpclientsrc ! rtpstreamdepay %llu (%s)\n",
                kFrames, (unsigned long long)objQw.frames(), (unsigned long long)objGst.frames(),
                objGst.error() ? objGst.errorText().c_str() : "EOS");
    // A burst may cost the frame it touches, never the rest of the stream.
    EXPECT_GE(objQw.frames(), (uint64_t)(kFrames - 2 * (int)vecBurstAfterFrame.size()));
    EXPECT_GT(objQw.frames(), (uint64_t)vecBurstAfterFrame.back());
    EXPECT_LE(objGst.frames(), (uint64_t)vecBurstAfterFrame.front() + 1);
}

}  // namespace
