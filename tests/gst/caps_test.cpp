// qwtcpsrc's caps without the caps property, from the first packet of real
// encoders' streams: program streams whatever header they start with, and
// RTP whose payload type is static (its clock rate from the audio/video
// profile) or dynamic (the clock rate a depayloader leaves open is the video
// one). Each case decodes to the sender's count, so the caps negotiated.
#include <gtest/gtest.h>

#include "gst_test_support.h"

namespace {

using namespace qwgst;

// The program stream from its first start code ucCode (00 00 01 ucCode):
// where a receiver joining a muxer's stream may begin.
Bytes programStreamFrom(uint8_t ucCode) {
    const Bytes& vec = h264ProgramStream();
    for (size_t i = 0; i + 4 <= vec.size(); ++i) {
        if (vec[i] == 0 && vec[i + 1] == 0 && vec[i + 2] == 1 && vec[i + 3] == ucCode) {
            return Bytes(vec.begin() + (long)i, vec.end());
        }
    }
    return Bytes();
}

const char* const kTsInRtp = "videotestsrc num-buffers=60 pattern=ball ! video/x-raw,width=320,height=240,"
                             "framerate=30/1 ! x264enc key-int-max=10 bframes=0 speed-preset=ultrafast ! "
                             "mpegtsmux ! rtpmp2tpay";
const char* const kTsDecode = "rtpmp2tdepay ! tsdemux ! h264parse ! avdec_h264 ! fakesink name=sink";

struct CapsCase {
    const char* pszName;
    std::function<Bytes()> fnStream;
    std::string strDownstream;  // after "qwtcpsrc name=src host=... port=... ! "
    uint64_t ullBuffers;        // what reaches the sink: frames, or audio buffers
    std::string strCaps;        // what the source pad's caps must be a subset of
};

void PrintTo(const CapsCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class CapsTest : public ::testing::TestWithParam<CapsCase> {};

TEST_P(CapsTest, FirstPacketGivesCapsThatNegotiateAndDecodeEverything) {
    const CapsCase& c = GetParam();
    const Bytes vecStream = c.fnStream();
    ASSERT_FALSE(vecStream.empty());
    ScriptedSender objSender({vecStream});
    CountingPipeline objPipeline(withPort("qwtcpsrc name=src host=127.0.0.1 port={PORT} ! ", objSender.port()) +
                                 c.strDownstream);
    ASSERT_TRUE(objPipeline.valid()) << objPipeline.parseError();
    ASSERT_NE(objPipeline.play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(objPipeline.waitForEnd());
    EXPECT_TRUE(objPipeline.eos()) << objPipeline.errorText();
    EXPECT_EQ(objPipeline.frames(), c.ullBuffers);

    GstPad* pPad = gst_element_get_static_pad(objPipeline.element("src"), "src");
    GstCaps* pCaps = gst_pad_get_current_caps(pPad);
    gst_object_unref(pPad);
    ASSERT_NE(pCaps, nullptr);
    GstCaps* pWanted = gst_caps_from_string(c.strCaps.c_str());
    gchar* pszCaps = gst_caps_to_string(pCaps);
    EXPECT_TRUE(gst_caps_is_fixed(pCaps)) << pszCaps;
    EXPECT_TRUE(gst_caps_is_subset(pCaps, pWanted)) << pszCaps << " is not within " << c.strCaps;
    g_free(pszCaps);
    gst_caps_unref(pWanted);
    gst_caps_unref(pCaps);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, CapsTest,
    ::testing::Values(
        // mpegpsmux writes a pack header, then its system header and stream
        // map; a stream may start at either of those (tcpserversink sends them
        // to each new client first).
        CapsCase{"ProgramStreamFromItsPackHeader", [] { return programStreamFrom(0xBA); },
                 "mpegpsdemux ! h264parse ! avdec_h264 ! fakesink name=sink", kFrames,
                 "video/mpeg, mpegversion=(int)2, systemstream=(boolean)true"},
        CapsCase{"ProgramStreamFromItsSystemHeader", [] { return programStreamFrom(0xBB); },
                 "mpegpsdemux ! h264parse ! avdec_h264 ! fakesink name=sink", kFrames,
                 "video/mpeg, mpegversion=(int)2, systemstream=(boolean)true"},
        CapsCase{"ProgramStreamFromItsStreamMap", [] { return programStreamFrom(0xBC); },
                 "mpegpsdemux ! h264parse ! avdec_h264 ! fakesink name=sink", kFrames,
                 "video/mpeg, mpegversion=(int)2, systemstream=(boolean)true"},
        // Static payload types: the profile's clock rate, whatever range the
        // depayloader accepts.
        CapsCase{"TransportStreamInRtpStaticType33", [] { return rfc4571Stream(recordedRtpPackets(kTsInRtp, "ts33.rtp")); },
                 kTsDecode, kFrames,
                 "application/x-rtp, payload=(int)33, media=(string)video, encoding-name=(string)MP2T, "
                 "clock-rate=(int)90000"},
        CapsCase{"PcmuStaticType0",
                 [] {
                     return rfc4571Stream(recordedRtpPackets(
                         "audiotestsrc num-buffers=50 ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay",
                         "pcmu.rtp"));
                 },
                 "rtppcmudepay ! mulawdec ! fakesink name=sink", 50,
                 "application/x-rtp, payload=(int)0, media=(string)audio, encoding-name=(string)PCMU, "
                 "clock-rate=(int)8000"},
        CapsCase{"L16StereoStaticType10",
                 [] {
                     return rfc4571Stream(recordedRtpPackets(
                         "audiotestsrc num-buffers=50 samplesperbuffer=300 ! audio/x-raw,rate=44100,channels=2 ! "
                         "rtpL16pay pt=10",
                         "l16.rtp"));
                 },
                 "rtpL16depay ! audioconvert ! fakesink name=sink", 50,
                 "application/x-rtp, payload=(int)10, media=(string)audio, encoding-name=(string)L16, "
                 "clock-rate=(int)44100"},
        // A static type used for something else (a program stream labelled
        // 33): the depayloader downstream decides.
        CapsCase{"ProgramStreamInRtpLabelledType33",
                 [] {
                     std::vector<Bytes> vecPackets = programStreamInRtp(h264ProgramStream(), 1400);
                     for (Bytes& p : vecPackets) p[1] = (uint8_t)((p[1] & 0x80) | 33);
                     return rfc4571Stream(vecPackets);
                 },
                 "rtpmp1sdepay ! capssetter caps=\"video/mpeg,mpegversion=2,systemstream=true\" ! mpegpsdemux ! "
                 "h264parse ! avdec_h264 ! fakesink name=sink",
                 kFrames, "application/x-rtp, payload=(int)33, encoding-name=(string)MP1S"},
        // A dynamic payload type: the depayloader's encoding name, and the
        // video clock rate rather than the lowest of its range.
        CapsCase{"TransportStreamInRtpDynamicType96",
                 [] { return rfc4571Stream(recordedRtpPackets(std::string(kTsInRtp) + " pt=96", "ts96.rtp")); },
                 kTsDecode, kFrames,
                 "application/x-rtp, payload=(int)96, media=(string)video, encoding-name=(string)MP2T, "
                 "clock-rate=(int)90000"},
        CapsCase{"H264DynamicType96", [] { return rfc4571Stream(h264RtpPackets()); },
                 "rtph264depay ! avdec_h264 ! fakesink name=sink", kFrames,
                 "application/x-rtp, payload=(int)96, media=(string)video, encoding-name=(string)H264, "
                 "clock-rate=(int)90000"}),
    [](const ::testing::TestParamInfo<CapsCase>& i) { return std::string(i.param.pszName); });

// The documented program-stream sender, live: mpegpsmux ! tcpserversink gives
// each client the muxer's stream header (system header and stream map) and
// then the stream from where it is. The element joins and decodes to the
// sender's end.
TEST(LiveProgramStream, FromTcpServerSinkNegotiatesAndDecodes) {
    const uint16_t usPort = refusedPort();
    CountingPipeline objSender(withPort("videotestsrc is-live=true num-buffers=90 pattern=ball ! "
                                        "video/x-raw,width=320,height=240,framerate=30/1 ! "
                                        "x264enc tune=zerolatency key-int-max=10 speed-preset=ultrafast ! "
                                        "h264parse ! mpegpsmux ! tcpserversink host=127.0.0.1 port={PORT}",
                                        usPort));
    ASSERT_TRUE(objSender.valid()) << objSender.parseError();
    // The first client bytes: what the element's caps are decided from.
    CountingPipeline objReceiver(withPort("qwtcpsrc name=src host=127.0.0.1 port={PORT} connect-attempts=0 ! "
                                          "mpegpsdemux ! h264parse ! avdec_h264 ! fakesink name=sink",
                                          usPort));
    ASSERT_TRUE(objReceiver.valid()) << objReceiver.parseError();
    std::atomic<uint32_t> ulFirstWord{0};
    GstPad* pPad = gst_element_get_static_pad(objReceiver.element("src"), "src");
    gst_pad_add_probe(
        pPad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* pInfo, gpointer pUser) {
            GstBuffer* pBuffer = GST_PAD_PROBE_INFO_BUFFER(pInfo);
            guint8 acWord[4] = {0};
            gst_buffer_extract(pBuffer, 0, acWord, 4);
            uint32_t ulWord = (uint32_t)acWord[0] << 24 | (uint32_t)acWord[1] << 16 | (uint32_t)acWord[2] << 8 | acWord[3];
            uint32_t ulNone = 0;
            static_cast<std::atomic<uint32_t>*>(pUser)->compare_exchange_strong(ulNone, ulWord);
            return GST_PAD_PROBE_OK;
        },
        &ulFirstWord, nullptr);
    gst_object_unref(pPad);
    ASSERT_NE(objReceiver.play(), GST_STATE_CHANGE_FAILURE);  // connecting from here on
    ASSERT_NE(objSender.play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(objSender.waitForEnd());
    EXPECT_TRUE(objSender.eos()) << objSender.errorText();
    objSender.stop();  // tcpserversink closes its clients
    ASSERT_TRUE(objReceiver.waitForEnd());
    EXPECT_TRUE(objReceiver.eos()) << objReceiver.errorText();
    EXPECT_EQ(ulFirstWord.load(), 0x000001BBu) << "tcpserversink began with another start code";
    EXPECT_GT(objReceiver.frames(), 0u);
    EXPECT_LE(objReceiver.frames(), 90u);
}

}  // namespace
