// Real peers from the Debian packages: a GStreamer pipeline serving RTP over
// RFC 4571 framing (rtpstreampay into tcpserversink) to the plug-in in the
// client role, and FFmpeg writing an MPEG program stream to the plug-in in
// the server role. Each peer writes the same output to a file too, and the
// test compares what the host received with that file. These senders never
// read, so the sources run with NAT mode 0: an unread probe could turn their
// close into a reset that cuts the end of the stream.
#include <gtest/gtest.h>

#include "child_process.h"
#include "e2e_support.h"
#include "log_capture.h"

using namespace qwtest;

namespace {

// Payloads of a byte stream in RFC 4571 framing; a cut-off tail is ignored.
std::vector<Bytes> splitPrefixed(const std::string& strStream) {
    std::vector<Bytes> vecOut;
    size_t i = 0;
    while (i + 2 <= strStream.size()) {
        size_t nLen = ((size_t)(uint8_t)strStream[i] << 8) | (uint8_t)strStream[i + 1];
        if (i + 2 + nLen > strStream.size()) break;
        vecOut.emplace_back(strStream.begin() + (long)i + 2,
                            strStream.begin() + (long)(i + 2 + nLen));
        i += 2 + nLen;
    }
    return vecOut;
}

uint16_t rtpSeq(const Bytes& packet) { return (uint16_t)((packet[2] << 8) | packet[3]); }

bool gstreamerUsable(std::string* pstrWhy) {
    std::string strInspect = findProgram("gst-inspect-1.0");
    if (findProgram("gst-launch-1.0").empty() || strInspect.empty()) {
        *pstrWhy = "gst-launch-1.0 or gst-inspect-1.0 not installed";
        return false;
    }
    for (const char* pszElement :
         {"audiotestsrc", "rtpL16pay", "rtpstreampay", "tcpserversink", "filesink"}) {
        std::string strCommand = strInspect + " --exists " + pszElement;
        if (std::system(strCommand.c_str()) != 0) {
            *pstrWhy = std::string("GStreamer element ") + pszElement + " not installed";
            return false;
        }
    }
    return true;
}

// 200 RTP packets of 10 ms of L16 audio, paced by the clock, served from the
// start to a client that joins late (burst of all buffers kept). A second,
// live branch that ends 1.5 s (scaled) after the stream holds the pipeline
// open, so that tcpserversink does not drop unsent data when the stream
// ends. The same RTP packets go, framed alike, to a file.
TEST(RealPeers, GStreamerRtpStreamIntactAndInSequence) {
    std::string strWhy;
    if (!gstreamerUsable(&strWhy)) GTEST_SKIP() << strWhy;
    TempDir objDir;
    ASSERT_TRUE(objDir.valid());
    const std::string strSentFile = objDir.file("produced.rtp");
    const uint16_t usPort = freePort();
    // A slow machine gets a longer stream and hold, so that the source
    // still joins before the stream ends.
    const int iPackets = (int)(200 * timeScale()), kFirstSeq = 1000;
    const int iHoldBuffers = iPackets + (int)(150 * timeScale());

    LogCapture objLog(QW_LOG_WARNING);
    Source objSource;
    SourceSetup stSetup;
    stSetup.eRole = Role::Client;
    stSetup.usPort = usPort;
    stSetup.bNat = true;
    stSetup.ulNatMode = 0;
    ASSERT_EQ(objSource.open(stSetup), ERR_OK);

    const std::string strPipeline =
        "audiotestsrc num-buffers=" + std::to_string(iPackets) +
        " samplesperbuffer=160 wave=sine ! audio/x-raw,format=S16BE,rate=16000,channels=1"
        " ! rtpL16pay seqnum-offset=" +
        std::to_string(kFirstSeq) +
        " ssrc=305419896 ! tee name=t"
        " t. ! queue ! rtpstreampay ! tcpserversink host=127.0.0.1 port=" +
        std::to_string(usPort) +
        " sync-method=burst-keyframe burst-format=buffers burst-value=100000 buffers-min=100000"
        " t. ! queue ! rtpstreampay ! filesink location=@OUT@"
        " audiotestsrc is-live=true num-buffers=" +
        std::to_string(iHoldBuffers) +
        " samplesperbuffer=160 ! audio/x-raw,rate=16000 ! fakesink sync=true";
    std::vector<std::string> vecArgs = words("gst-launch-1.0 -q " + strPipeline, strSentFile);
    vecArgs[0] = findProgram(vecArgs[0]);
    ChildProcess objGst(vecArgs, objDir.file("gst.log"));
    ASSERT_TRUE(objGst.started());

    std::vector<Bytes> vecGot;
    Pump objPump(objSource);
    objPump.onPacket([&](const Bytes& b) { vecGot.push_back(b); });
    // Until the pipeline listens, each connect attempt is refused.
    objPump.allowReadFail(true);
    ASSERT_TRUE(objPump.until([&] { return !vecGot.empty() || !objGst.running(); },
                              std::chrono::milliseconds(30000)))
        << objGst.output();
    objPump.allowReadFail(false);
    ASSERT_TRUE(objPump.until([&] { return !objGst.running(); }, std::chrono::milliseconds(60000)));
    ASSERT_TRUE(objGst.succeeded()) << objGst.output();

    std::vector<Bytes> vecSent = splitPrefixed(readFile(strSentFile));
    ASSERT_EQ(vecSent.size(), (size_t)iPackets);
    objPump.until([&] { return vecGot.size() >= vecSent.size(); });
    ASSERT_EQ(vecGot.size(), vecSent.size());
    for (size_t i = 0; i < vecSent.size(); ++i) {
        ASSERT_EQ(vecGot[i], vecSent[i]) << "packet " << i;
        ASSERT_EQ(rtpSeq(vecGot[i]), (uint16_t)(kFirstSeq + i)) << "packet " << i;
    }
    EXPECT_EQ(objLog.count("parserStreamData"), 0u) << "no framing error";
}

// Four seconds of MPEG-2 video and MP2 audio, muxed once and written both to
// the plug-in (through FFmpeg's tcp protocol) and to a file.
TEST(RealPeers, FfmpegProgramStreamPassedThrough) {
    std::string strFfmpeg = findProgram("ffmpeg");
    if (strFfmpeg.empty()) GTEST_SKIP() << "ffmpeg not installed";
    TempDir objDir;
    ASSERT_TRUE(objDir.valid());
    const std::string strSentFile = objDir.file("produced.mpg");
    const uint16_t usPort = freePort();

    LogCapture objLog(QW_LOG_WARNING);
    Source objSource;
    SourceSetup stSetup;
    stSetup.eRole = Role::Server;
    stSetup.usPort = usPort;
    stSetup.bNat = true;
    stSetup.ulNatMode = 0;
    ASSERT_EQ(objSource.open(stSetup), ERR_OK);

    std::vector<std::string> vecArgs = words(
        "ffmpeg"
        " -nostdin -loglevel error"
        " -f lavfi -i testsrc=duration=4:size=320x240:rate=25 -f lavfi -i sine=duration=4"
        " -map 0 -map 1 -c:v mpeg2video -c:a mp2 -fflags +bitexact -flags +bitexact -f tee"
        " [f=mpeg]tcp://127.0.0.1:" +
            std::to_string(usPort) + "|[f=mpeg]@OUT@",
        strSentFile);
    vecArgs[0] = strFfmpeg;
    ChildProcess objFfmpeg(vecArgs, objDir.file("ffmpeg.log"));
    ASSERT_TRUE(objFfmpeg.started());

    Bytes got;
    Pump objPump(objSource);
    objPump.onPacket([&](const Bytes& b) { got.insert(got.end(), b.begin(), b.end()); });
    ASSERT_TRUE(
        objPump.until([&] { return !objFfmpeg.running(); }, std::chrono::milliseconds(60000)));
    ASSERT_TRUE(objFfmpeg.succeeded()) << objFfmpeg.output();

    std::string strFile = readFile(strSentFile);
    Bytes produced(strFile.begin(), strFile.end());
    ASSERT_GT(produced.size(), 65528u) << "the stream should outgrow the parse buffer";
    objPump.until([&] { return got.size() + 4 >= produced.size(); });
    ASSERT_LE(got.size(), produced.size());
    EXPECT_LE(produced.size() - got.size(), 4u) << "only the last 4 bytes may wait";
    EXPECT_TRUE(std::equal(got.begin(), got.end(), produced.begin())) << "the bytes differ";
    EXPECT_EQ(objLog.count("parserStreamData"), 0u) << "no framing error";
}

}  // namespace
