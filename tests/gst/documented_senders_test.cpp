// The pipelines of docs/gstreamer.md with the senders it gives for them, as
// written there but for the port, the frame count and the video sink
// (fakesink name=sink): GStreamer's live test camera, the feeder replaying
// recorded files ('$' frames and a program stream in RTP made by the
// documented lines), and the server role's pair.
#include <gtest/gtest.h>

#include <thread>

#include "gst_test_support.h"

namespace {

using namespace qwgst;

constexpr int kDocFrames = 90;
const std::string kCameraRaw = "videotestsrc num-buffers=90 pattern=ball ! video/x-raw,width=1280,height=720,framerate=30/1";
const std::string kLiveCameraRaw =
    "videotestsrc is-live=true num-buffers=90 pattern=ball ! video/x-raw,width=1280,height=720,framerate=30/1";
const std::string kLiveCameraRtp =
    kLiveCameraRaw + " ! x264enc tune=zerolatency key-int-max=30 ! rtph264pay config-interval=-1 ! rtpstreampay";

// The client-role receivers.
const char* const kWatch = "qwtcpsrc host=127.0.0.1 port={PORT} ! rtpjitterbuffer latency=200 "
                           "! rtph264depay ! avdec_h264 ! videoconvert ! fakesink name=sink";
const char* const kWatchDollar =
    "qwtcpsrc host=127.0.0.1 port={PORT} caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=H264\" "
    "! rtpjitterbuffer latency=200 ! rtph264depay ! avdec_h264 ! videoconvert ! fakesink name=sink";
const char* const kWatchPsInRtp =
    "qwtcpsrc host=127.0.0.1 port={PORT} caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=MP1S,"
    "payload=96\" ! rtpmp1sdepay ! capssetter caps=\"video/mpeg,mpegversion=2,systemstream=true\" "
    "! mpegpsdemux ! h264parse ! avdec_h264 ! fakesink name=sink";

// The feeder's documented line: strSending with {FILE} for the recording.
std::string feederLine(const std::string& strRole, uint16_t usPort, std::string strSending, const std::string& strFile) {
    strSending.replace(strSending.find("{FILE}"), 6, strFile);
    return std::string(QW_FEEDER_PATH) + " " + strRole + " 127.0.0.1:" + std::to_string(usPort) + " " + strSending +
           " --quiet > /dev/null";
}

// The feeder's sending options as docs/gstreamer.md gives them.
const char* const kReplayAtCameraPace = "--rtp-file {FILE} --clock-rate 90000";
const char* const kReplayAsDollarFrames = "--framing dollar --rtp-file {FILE} --clock-rate 90000";
const char* const kReplayProgramStream = "--rtp-file {FILE} --rate 4000000";

// A command run on a thread of its own; its exit status once joined.
class Command {
public:
    explicit Command(const std::string& strCommand)
        : m_objThread([this, strCommand] { m_lStatus = std::system(strCommand.c_str()); }) {}
    ~Command() { join(); }
    int join() {
        if (m_objThread.joinable()) m_objThread.join();
        return m_lStatus;
    }

private:
    int m_lStatus = -1;
    std::thread m_objThread;
};

// The recorded camera of the docs, made by their line.
std::string recordedCamera() {
    const std::string strFile = tempPath("camera.rtp");
    std::string strError;
    EXPECT_TRUE(runToEnd(kCameraRaw + " ! x264enc key-int-max=30 ! rtph264pay config-interval=-1 ! rtpstreampay "
                                      "! filesink location=" + strFile,
                         &strError))
        << strError;
    return strFile;
}

uint64_t runAgainstFeeder(const std::string& strFile, const std::string& strSending, const char* pszReceiver) {
    const uint16_t usPort = refusedPort();
    CountingPipeline objReceiver(withPort(pszReceiver, usPort));
    EXPECT_TRUE(objReceiver.valid()) << objReceiver.parseError();
    Command objFeeder(feederLine("--listen", usPort, strSending, strFile));
    EXPECT_NE(objReceiver.play(), GST_STATE_CHANGE_FAILURE);
    EXPECT_TRUE(objReceiver.waitForEnd());
    EXPECT_TRUE(objReceiver.eos()) << objReceiver.errorText();
    EXPECT_EQ(objFeeder.join(), 0);
    return objReceiver.frames();
}

TEST(DocumentedSenders, FeederReplaysTheRecordedCamera) {
    const std::string strFile = recordedCamera();
    EXPECT_EQ(runAgainstFeeder(strFile, kReplayAtCameraPace, kWatch), (uint64_t)kDocFrames);
    std::remove(strFile.c_str());
}

// The same recording's packets as '$' frames on channel 0.
TEST(DocumentedSenders, FeederReplaysTheRecordingAsDollarFrames) {
    const std::string strFile = recordedCamera();
    EXPECT_EQ(runAgainstFeeder(strFile, kReplayAsDollarFrames, kWatchDollar), (uint64_t)kDocFrames);
    std::remove(strFile.c_str());
}

// The docs' program stream in RTP (mpegpsmux, then rtpmp2tpay pt=96), then
// the feeder, as RFC 4571 frames and as '$' frames. The payloader keeps back
// the stream's last bytes (under 188), which can cost the last frame.
TEST(DocumentedSenders, FeederReplaysAProgramStreamInRtp) {
    const std::string strPs = tempPath("camera.mpg");
    const std::string strRtp = tempPath("camera-ps.rtp");
    std::string strError;
    ASSERT_TRUE(runToEnd(kCameraRaw + " ! x264enc key-int-max=30 ! h264parse ! mpegpsmux ! filesink location=" + strPs,
                         &strError))
        << strError;
    ASSERT_TRUE(runToEnd("filesrc location=" + strPs + " ! video/mpegts,systemstream=true,packetsize=188 "
                         "! rtpmp2tpay pt=96 ! rtpstreampay ! filesink location=" + strRtp,
                         &strError))
        << strError;
    for (const std::string& strSending :
         {std::string(kReplayProgramStream), std::string("--framing dollar ") + kReplayProgramStream}) {
        SCOPED_TRACE(strSending);
        const uint64_t ullFrames = runAgainstFeeder(strRtp, strSending, kWatchPsInRtp);
        EXPECT_GE(ullFrames, (uint64_t)kDocFrames - 1);
        EXPECT_LE(ullFrames, (uint64_t)kDocFrames);
    }
    std::remove(strPs.c_str());
    std::remove(strRtp.c_str());
}

// The live test camera listening (tcpserversink) for each client-role
// pipeline that takes RFC 4571 H.264; the element connects first and is
// refused until the camera listens, then joins at a keyframe.
struct LiveCase {
    const char* pszName;
    std::string strReceiver;  // "{FILE}": a file it writes, checked after
};

void PrintTo(const LiveCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class LiveCameraTest : public ::testing::TestWithParam<LiveCase> {};

std::string withFile(std::string strText, const std::string& strFile) {
    size_t ulAt = strText.find("{FILE}");
    if (ulAt != std::string::npos) strText.replace(ulAt, 6, strFile);
    return strText;
}

TEST_P(LiveCameraTest, ReceivesTheCamera) {
    const LiveCase& c = GetParam();
    const uint16_t usPort = refusedPort();
    const std::string strFile = tempPath(std::string("live_") + c.pszName);
    CountingPipeline objReceiver(withFile(withPort(c.strReceiver, usPort), strFile));
    ASSERT_TRUE(objReceiver.valid()) << objReceiver.parseError();
    ASSERT_NE(objReceiver.play(), GST_STATE_CHANGE_FAILURE);
    CountingPipeline objCamera(withPort(kLiveCameraRtp + " ! tcpserversink host=127.0.0.1 port={PORT}", usPort));
    ASSERT_TRUE(objCamera.valid()) << objCamera.parseError();
    ASSERT_NE(objCamera.play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(objCamera.waitForEnd());
    EXPECT_TRUE(objCamera.eos()) << objCamera.errorText();
    objCamera.stop();  // tcpserversink closes its clients
    ASSERT_TRUE(objReceiver.waitForEnd());
    EXPECT_TRUE(objReceiver.eos()) << objReceiver.errorText();
    objReceiver.stop();
    const Bytes vecFile = readFile(strFile);
    std::remove(strFile.c_str());
    if (c.strReceiver.find("{FILE}") == std::string::npos) {
        EXPECT_GT(objReceiver.frames(), 0u);
        EXPECT_LE(objReceiver.frames(), (uint64_t)kDocFrames);
        return;
    }
    EXPECT_GT(vecFile.size(), 1000u) << "nothing recorded";
    if (c.strReceiver.find("tee") != std::string::npos) {
        EXPECT_GT(objReceiver.frames(), 0u) << "the watching branch showed nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pipelines, LiveCameraTest,
    ::testing::Values(
        LiveCase{"Watch", kWatch},
        LiveCase{"Snapshot", "qwtcpsrc host=127.0.0.1 port={PORT} ! rtph264depay ! avdec_h264 ! videoconvert "
                             "! pngenc snapshot=true ! filesink location={FILE}"},
        LiveCase{"RecordMp4", "qwtcpsrc host=127.0.0.1 port={PORT} ! rtpjitterbuffer mode=none "
                              "! rtph264depay ! h264parse ! h264timestamper ! mp4mux ! filesink location={FILE}"},
        LiveCase{"WatchAndRecordWithTee",
                 "qwtcpsrc host=127.0.0.1 port={PORT} ! tee name=t "
                 "t. ! queue ! rtpjitterbuffer latency=200 ! rtph264depay ! avdec_h264 ! videoconvert ! fakesink name=sink "
                 "t. ! queue ! rtpjitterbuffer mode=none ! rtph264depay ! h264parse ! h264timestamper ! mp4mux "
                 "! filesink location={FILE}"}),
    [](const ::testing::TestParamInfo<LiveCase>& i) { return std::string(i.param.pszName); });

// The server role's pair: the element accepts only peer-address, the address
// the sender connects from; the sender connects before its camera starts, so
// every frame arrives. Then the same with the feeder connecting.
TEST(DocumentedSenders, ServerRolePairAsWritten) {
    const uint16_t usPort = refusedPort();
    const std::string strReceiver = "qwtcpsrc mode=server port={PORT} peer-address=127.0.0.1 ! rtpjitterbuffer "
                                    "latency=200 ! rtph264depay ! avdec_h264 ! videoconvert ! fakesink name=sink";
    {
        CountingPipeline objReceiver(withPort(strReceiver, usPort));
        ASSERT_TRUE(objReceiver.valid()) << objReceiver.parseError();
        ASSERT_NE(objReceiver.play(), GST_STATE_CHANGE_FAILURE);
        CountingPipeline objCamera(withPort(kLiveCameraRtp + " ! tcpclientsink host=127.0.0.1 port={PORT}", usPort));
        ASSERT_TRUE(objCamera.valid()) << objCamera.parseError();
        ASSERT_NE(objCamera.play(), GST_STATE_CHANGE_FAILURE);
        ASSERT_TRUE(objCamera.waitForEnd());
        objCamera.stop();  // closes its connection
        ASSERT_TRUE(objReceiver.waitForEnd());
        EXPECT_TRUE(objReceiver.eos()) << objReceiver.errorText();
        EXPECT_EQ(objReceiver.frames(), (uint64_t)kDocFrames);
    }
    const std::string strFile = recordedCamera();
    CountingPipeline objReceiver(withPort(strReceiver, usPort));
    ASSERT_TRUE(objReceiver.valid()) << objReceiver.parseError();
    ASSERT_NE(objReceiver.play(), GST_STATE_CHANGE_FAILURE);
    const int lFeeder = std::system(feederLine("--connect", usPort, kReplayAtCameraPace, strFile).c_str());
    EXPECT_EQ(lFeeder, 0);
    ASSERT_TRUE(objReceiver.waitForEnd());
    EXPECT_TRUE(objReceiver.eos()) << objReceiver.errorText();
    EXPECT_EQ(objReceiver.frames(), (uint64_t)kDocFrames);
    std::remove(strFile.c_str());
}

}  // namespace
