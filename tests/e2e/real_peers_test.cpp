// Real peers from the Debian packages: a GStreamer pipeline serving RTP over
// RFC 4571 framing (rtpstreampay into tcpserversink) to the plug-in in the
// client role, and FFmpeg writing an MPEG program stream to the plug-in in
// the server role. Each peer writes the same output to a file too, and the
// test compares what the host received with that file. These senders never
// read, so the sources run with NAT mode 0: an unread probe could turn their
// close into a reset that cuts the end of the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "child_process.h"
#include "e2e_support.h"
#include "log_capture.h"
#include "media_tools.h"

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

// The branch that holds a pipeline open for a while after its stream has
// ended, so that tcpserversink keeps its buffers for a client that joins late.
std::string holdBranch(int iBuffers) {
    return " audiotestsrc is-live=true num-buffers=" + std::to_string(iBuffers) +
           " samplesperbuffer=160 ! audio/x-raw,rate=16000 ! fakesink sync=true";
}

// The sink that serves a pipeline's whole output to a client that joins late.
std::string lateClientServer(uint16_t usPort) {
    return "tcpserversink host=127.0.0.1 port=" + std::to_string(usPort) +
           " sync-method=burst-keyframe burst-format=buffers burst-value=100000 buffers-min=100000";
}

// Runs the GStreamer pipeline (its file output at strOutFile) while a source
// in the client role connects to its tcpserversink on usPort and reads until
// the pipeline has ended and then until fnDone holds; packets go to
// fnPacket.
void readFromGstreamer(const std::string& strPipeline, const std::string& strOutFile,
                       TempDir& objDir, uint16_t usPort,
                       const std::function<void(const Bytes&)>& fnPacket,
                       const std::function<bool()>& fnDone) {
    Source objSource;
    qwhost::SourceSettings stSetup = loopbackSettings(Role::Client, usPort);
    stSetup.bNat = true;
    ASSERT_EQ(objSource.open(stSetup), ERR_OK);
    std::vector<std::string> vecArgs = words("gst-launch-1.0 -q " + strPipeline, strOutFile);
    vecArgs[0] = findProgram(vecArgs[0]);
    ChildProcess objGst(vecArgs, objDir.file("gst.log"));
    ASSERT_TRUE(objGst.started());
    bool bAny = false;
    Pump objPump(objSource);
    objPump.onPacket([&](const Bytes& b) {
        bAny = true;
        fnPacket(b);
    });
    // Until the pipeline listens, each connect attempt is refused.
    objPump.allowReadFail(true);
    ASSERT_TRUE(objPump.until([&] { return bAny || !objGst.running(); },
                              std::chrono::milliseconds(30000)))
        << objGst.output();
    objPump.allowReadFail(false);
    ASSERT_TRUE(objPump.until([&] { return !objGst.running(); }, std::chrono::milliseconds(60000)));
    ASSERT_TRUE(objGst.succeeded()) << objGst.output();
    // What the kernel still holds.
    objPump.until(fnDone);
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
    qwhost::SourceSettings stSetup = loopbackSettings(Role::Client, usPort);
    stSetup.bNat = true;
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
    qwhost::SourceSettings stSetup = loopbackSettings(Role::Server, usPort);
    stSetup.bNat = true;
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

namespace {

// H.264 (x264enc) in RTP packets of up to 64000 bytes (rtph264pay
// mtu=64000) over RFC 4571 (rtpstreampay), served by tcpserversink. The
// encoder's settings make frames of about 9,300 bytes, so many packet lengths
// are 0x24xx with an even low byte: bytes that a '$' reading would take for a
// frame on an even channel. Every packet must arrive intact and in order, and
// the packets the host got, decoded with avdec_h264, give every frame sent.
TEST(RealPeers, GStreamerH264InLargeRtpPacketsEveryFrameDecoded) {
    std::string strWhy;
    if (!gstreamerUsable(&strWhy) ||
        !elementsInstalled({"videotestsrc", "x264enc", "rtph264pay", "rtpstreamdepay",
                            "rtph264depay", "avdec_h264", "videoconvert"},
                           &strWhy)) {
        GTEST_SKIP() << strWhy;
    }
    TempDir objDir;
    ASSERT_TRUE(objDir.valid());
    const std::string strSentFile = objDir.file("produced.rtp");
    const uint16_t usPort = freePort();
    const int kFrames = 300;
    LogCapture objLog(QW_LOG_WARNING);
    const std::string strPipeline =
        "videotestsrc num-buffers=" + std::to_string(kFrames) +
        " pattern=snow ! video/x-raw,width=160,height=120,framerate=30/1"
        " ! x264enc speed-preset=ultrafast tune=zerolatency pass=quant quantizer=33"
        " key-int-max=30 threads=1 ! rtph264pay mtu=64000 config-interval=-1 ssrc=305419896"
        " ! tee name=t t. ! queue ! rtpstreampay ! " +
        lateClientServer(usPort) + " t. ! queue ! rtpstreampay ! filesink location=@OUT@" +
        holdBranch((int)(150 * timeScale()));
    std::vector<Bytes> vecGot;
    std::vector<Bytes> vecSent;
    readFromGstreamer(
        strPipeline, strSentFile, objDir, usPort, [&](const Bytes& b) { vecGot.push_back(b); },
        [&] {
            if (vecSent.empty()) vecSent = splitPrefixed(readFile(strSentFile));
            return vecGot.size() >= vecSent.size();
        });
    if (HasFatalFailure()) return;

    size_t nLike24 = 0;
    for (const Bytes& b : vecSent) nLike24 += (b.size() >> 8) == 0x24 && (b.size() & 1) == 0;
    EXPECT_GE(nLike24, 20u) << "the encoder no longer makes lengths of 0x24xx";
    ASSERT_EQ(vecGot.size(), vecSent.size());
    for (size_t i = 0; i < vecSent.size(); ++i) ASSERT_EQ(vecGot[i], vecSent[i]) << "packet " << i;
    EXPECT_EQ(objLog.count("parserStreamData"), 0u) << "no framing error";

    // Decode what the host got.
    Bytes vecGotStream;
    for (const Bytes& b : vecGot) vecGotStream = concat({vecGotStream, prefixedFrame(b)});
    const std::string strGotFile = objDir.file("got.rtp");
    {
        std::ofstream objOut(strGotFile, std::ios::binary);
        objOut.write(reinterpret_cast<const char*>(vecGotStream.data()), (long)vecGotStream.size());
    }
    const std::string strFrames = objDir.file("frames.yuv");
    std::vector<std::string> vecArgs = words(
        "gst-launch-1.0 -q filesrc location=" + strGotFile +
            " ! application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=H264,payload=96"
            " ! rtpstreamdepay ! rtph264depay ! avdec_h264 ! videoconvert"
            " ! video/x-raw,format=I420,width=160,height=120 ! filesink location=@OUT@",
        strFrames);
    vecArgs[0] = findProgram(vecArgs[0]);
    ChildProcess objDecode(vecArgs, objDir.file("decode.log"));
    ASSERT_TRUE(objDecode.started());
    ASSERT_TRUE(objDecode.waitExit(std::chrono::milliseconds(60000)));
    ASSERT_TRUE(objDecode.succeeded()) << objDecode.output();
    const size_t kFrameBytes = 160 * 120 * 3 / 2;
    EXPECT_EQ(readFile(strFrames).size(), kFrames * kFrameBytes) << "decoded frames";
}

// mpegpsmux served by tcpserversink: a client that joins gets the muxer's
// stream header (system header 00 00 01 BB and program stream map
// 00 00 01 BC) before the first pack. The host must get the stream from its
// first byte, and from the first pack on exactly the muxer's output.
TEST(RealPeers, GStreamerProgramStreamWithStreamHeaderPassedThrough) {
    std::string strWhy;
    if (!gstreamerUsable(&strWhy) ||
        !elementsInstalled({"videotestsrc", "x264enc", "mpegpsmux"}, &strWhy)) {
        GTEST_SKIP() << strWhy;
    }
    TempDir objDir;
    ASSERT_TRUE(objDir.valid());
    const std::string strSentFile = objDir.file("produced.mpg");
    const uint16_t usPort = freePort();
    LogCapture objLog(QW_LOG_WARNING);
    const std::string strPipeline =
        "videotestsrc num-buffers=100 ! video/x-raw,width=320,height=240,framerate=25/1"
        " ! x264enc speed-preset=ultrafast key-int-max=25 threads=1 ! mpegpsmux ! tee name=t"
        " t. ! queue ! " +
        lateClientServer(usPort) + " t. ! queue ! filesink location=@OUT@" +
        holdBranch((int)(150 * timeScale()));
    Bytes got, produced;
    readFromGstreamer(
        strPipeline, strSentFile, objDir, usPort,
        [&](const Bytes& b) { got.insert(got.end(), b.begin(), b.end()); },
        [&] {
            if (produced.empty()) {
                std::string strFile = readFile(strSentFile);
                produced.assign(strFile.begin(), strFile.end());
            }
            return got.size() + 4 >= produced.size() - findPack(produced);
        });
    if (HasFatalFailure()) return;

    ASSERT_GE(got.size(), 4u);
    EXPECT_TRUE((Bytes(got.begin(), got.begin() + 4) == Bytes{0x00, 0x00, 0x01, 0xBB}))
        << "the stream header comes first";
    size_t nGotPack = findPack(got), nSentPack = findPack(produced);
    ASSERT_LT(nGotPack, got.size());
    ASSERT_LT(nSentPack, produced.size());
    Bytes gotFromPack(got.begin() + (long)nGotPack, got.end());
    Bytes sentFromPack(produced.begin() + (long)nSentPack, produced.end());
    ASSERT_LE(gotFromPack.size(), sentFromPack.size());
    EXPECT_LE(sentFromPack.size() - gotFromPack.size(), 4u) << "only the last 4 bytes may wait";
    EXPECT_TRUE(std::equal(gotFromPack.begin(), gotFromPack.end(), sentFromPack.begin()))
        << "the bytes differ";
    EXPECT_EQ(objLog.count("parserStreamData"), 0u) << "no framing error";
}

// A program stream joined in the middle of a pack: FFmpeg's MPEG-2 program
// stream, sent from 700 bytes into its second pack by a peer on 127.0.0.1
// in random pieces. The host gets it byte for byte from the first whole
// pack, after one framing-error record for the bytes before it.
TEST(RealPeers, FfmpegProgramStreamJoinedMidPackPassedThroughFromTheFirstWholePack) {
    std::string strFfmpeg = findProgram("ffmpeg");
    if (strFfmpeg.empty()) GTEST_SKIP() << "ffmpeg not installed";
    TempDir objDir;
    ASSERT_TRUE(objDir.valid());
    const std::string strFile = objDir.file("produced.mpg");
    std::vector<std::string> vecArgs = words(
        "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=duration=2:size=320x240:rate=25"
        " -c:v mpeg2video -fflags +bitexact -flags +bitexact -f mpeg @OUT@",
        strFile);
    vecArgs[0] = strFfmpeg;
    ChildProcess objFfmpeg(vecArgs, objDir.file("ffmpeg.log"));
    ASSERT_TRUE(objFfmpeg.started());
    ASSERT_TRUE(objFfmpeg.waitExit(std::chrono::milliseconds(60000)));
    ASSERT_TRUE(objFfmpeg.succeeded()) << objFfmpeg.output();
    std::string strProduced = readFile(strFile);
    Bytes produced(strProduced.begin(), strProduced.end());
    size_t nSecondPack = findPack(produced, findPack(produced) + 4);
    ASSERT_LT(nSecondPack, produced.size());
    size_t nJoin = nSecondPack + 700;
    size_t nFirstWhole = findPack(produced, nJoin);
    ASSERT_LT(nFirstWhole, produced.size());
    Bytes sent(produced.begin() + (long)nJoin, produced.end());
    Bytes expected(produced.begin() + (long)nFirstWhole, produced.end());

    for (Role eRole : {Role::Client, Role::Server}) {
        SCOPED_TRACE(roleName(eRole));
        LogCapture objLog(QW_LOG_WARNING);
        PeerSide objPeer(eRole);
        Source objSource;
        Bytes got;
        Pump objPump(objSource);
        objPump.onPacket([&](const Bytes& b) { got.insert(got.end(), b.begin(), b.end()); });
        ASSERT_EQ(objSource.open(objPeer.setup()), ERR_OK);
        Link stLink = objPeer.connect(objPump);
        ASSERT_TRUE(stLink.objPeer.valid());
        std::mt19937 gen(eRole == Role::Client ? 5 : 6);
        for (size_t nAt = 0; nAt < sent.size();) {
            size_t n = std::min(sent.size() - nAt, (size_t)(1 + gen() % 3000));
            ASSERT_TRUE(sendAll(stLink.objPeer.get(), sent.data() + nAt, n));
            nAt += n;
        }
        ASSERT_TRUE(objPump.until([&] { return got.size() + 4 >= expected.size(); },
                                  std::chrono::milliseconds(30000)))
            << got.size() << " of " << expected.size();
        ASSERT_LE(got.size(), expected.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin())) << "the bytes differ";
        std::vector<LogEntry> vecRecords = objLog.matching("parserStreamData");
        ASSERT_EQ(vecRecords.size(), 1u);
        EXPECT_EQ(vecRecords[0].level, 3);
        EXPECT_EQ(vecRecords[0].code, 1u);
        EXPECT_NE(vecRecords[0].text.find("receive error stream packet.[$ + 0]"), std::string::npos);
    }
}

}  // namespace
