// Timestamps of qwtcpsrc streams: recordings (checked with ffprobe) whose
// timing is the sender's, whether it sends at a camera's pace or replays
// faster, and watching with a synchronised sink that renders every frame.
// The pipelines are those of docs/gstreamer.md.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "gst_test_support.h"

namespace {

using namespace qwgst;

constexpr int kFps = 30;
constexpr int kTimedFrames = 150;  // 5 s at kFps

std::string cameraSource(const char* pszEncoder, const char* pszSize = "width=320,height=240") {
    return std::string("videotestsrc num-buffers=") + std::to_string(kTimedFrames) + " pattern=ball ! video/x-raw," +
           pszSize + ",framerate=" + std::to_string(kFps) + "/1 ! " + pszEncoder;
}

// H.264 with B-frames (presentation order differs from decoding order), as
// many cameras send it, and H.265 with x265's default B-frames.
const std::vector<Bytes>& h264WithBFrames() {
    static const std::vector<Bytes> s_vec = recordedRtpPackets(
        cameraSource("x264enc key-int-max=30 bframes=2 b-adapt=false speed-preset=veryfast ! video/x-h264,profile=high ! rtph264pay config-interval=-1"),
        "h264b.rtp");
    return s_vec;
}
const std::vector<Bytes>& h265WithBFrames() {
    static const std::vector<Bytes> s_vec = recordedRtpPackets(
        cameraSource("x265enc key-int-max=30 speed-preset=ultrafast ! rtph265pay config-interval=-1"), "h265b.rtp");
    return s_vec;
}

// 720p H.264, where decoding takes a few milliseconds a frame.
const std::vector<Bytes>& h264Hd() {
    static const std::vector<Bytes> s_vec = recordedRtpPackets(
        cameraSource("x264enc key-int-max=30 speed-preset=ultrafast ! rtph264pay config-interval=-1",
                     "width=1280,height=720"),
        "h264hd.rtp");
    return s_vec;
}

std::string runOutput(const std::string& strCommand) {
    std::string strOut;
    FILE* pPipe = ::popen(strCommand.c_str(), "r");
    if (pPipe == nullptr) return strOut;
    char acBuf[4096];
    size_t ulRead;
    while ((ulRead = std::fread(acBuf, 1, sizeof acBuf, pPipe)) > 0) strOut.append(acBuf, ulRead);
    ::pclose(pPipe);
    return strOut;
}

// What ffprobe reads in a recorded file's video stream.
struct Probed {
    double dStart = -1;
    double dDuration = -1;
    std::vector<double> vecPts;  // in file order
    std::vector<double> vecDts;  // in file order, where the container keeps it
};

std::vector<double> numbers(const std::string& strText) {
    std::vector<double> vec;
    std::istringstream objIn(strText);
    std::string strLine;
    while (std::getline(objIn, strLine)) {
        if (!strLine.empty() && strLine != "N/A") vec.push_back(std::atof(strLine.c_str()));
    }
    return vec;
}

Probed probe(const std::string& strFile) {
    Probed st;
    std::vector<double> vec =
        numbers(runOutput("ffprobe -v error -show_entries format=start_time,duration -of default=nw=1:nk=1 " + strFile));
    if (vec.size() == 2) {
        st.dStart = vec[0];
        st.dDuration = vec[1];
    }
    st.vecPts = numbers(runOutput("ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 " + strFile));
    st.vecDts = numbers(runOutput("ffprobe -v error -select_streams v -show_entries packet=dts_time -of csv=p=0 " + strFile));
    return st;
}

struct RecordCase {
    const char* pszName;
    const std::vector<Bytes>& (*fnPackets)();
    const char* pszRecord;  // between qwtcpsrc and filesink
    const char* pszSuffix;
    bool bDecodeOrderTimes;  // the container keeps decoding times (MP4)
    int lFps;                // the sender's pace; 0: as fast as it can
};

void PrintTo(const RecordCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class RecordTest : public ::testing::TestWithParam<RecordCase> {};

// The element waits a while for its sender (a recording started before the
// camera connects): the file still starts at 0. Every frame is in it, each
// at its own time: presentation times one frame apart, decoding times
// increasing, the duration the sender's within 1 %.
TEST_P(RecordTest, TimestampsAreTheSendersWhateverTheArrival) {
    const RecordCase& c = GetParam();
    const std::vector<Bytes>& vecPackets = c.fnPackets();
    const std::string strFile = tempPath(std::string("record_") + c.pszName + c.pszSuffix);
    const uint16_t usPort = refusedPort();
    {
        CountingPipeline objRecord(withPort("qwtcpsrc name=src mode=server port={PORT} connect-attempts=0 ! ", usPort) +
                                   c.pszRecord + " ! filesink location=" + strFile);
        ASSERT_TRUE(objRecord.valid()) << objRecord.parseError();
        ASSERT_NE(objRecord.play(), GST_STATE_CHANGE_FAILURE);
        // Ten accept attempts (50 ms each) before the sender connects.
        GstElement* pSrc = objRecord.element("src");
        ASSERT_TRUE(objRecord.waitFor([&] { return statsField(pSrc, "read-failures") + statsField(pSrc, "timeouts") >= 10; }, 30));
        qwtest::Fd fd = qwtest::connectTo(usPort);
        ASSERT_TRUE(fd.valid());
        sendAsCamera(fd.get(), vecPackets, c.lFps);
        fd.reset();
        ASSERT_TRUE(objRecord.waitForEnd());
        EXPECT_TRUE(objRecord.eos()) << objRecord.errorText();
    }
    const Probed st = probe(strFile);
    std::remove(strFile.c_str());
    const double dFrame = 1.0 / kFps;
    const double dSent = kTimedFrames * dFrame;
    std::printf("%s: start %.3f s, duration %.3f s (sent %.3f s), %zu frames\n", c.pszName, st.dStart, st.dDuration,
                dSent, st.vecPts.size());
    EXPECT_LT(std::fabs(st.dStart), dFrame / 2);
    EXPECT_LT(std::fabs(st.dDuration - dSent), dSent * 0.01);
    ASSERT_EQ(st.vecPts.size(), (size_t)kTimedFrames);
    std::vector<double> vecSorted = st.vecPts;
    std::sort(vecSorted.begin(), vecSorted.end());
    for (size_t i = 1; i < vecSorted.size(); ++i) {
        EXPECT_NEAR(vecSorted[i] - vecSorted[i - 1], dFrame, 0.002) << "presentation times " << i - 1 << ", " << i;
    }
    EXPECT_FALSE(std::is_sorted(st.vecPts.begin(), st.vecPts.end())) << "the B-frames' reordering was lost";
    if (c.bDecodeOrderTimes) {
        ASSERT_EQ(st.vecDts.size(), st.vecPts.size());
        for (size_t i = 1; i < st.vecDts.size(); ++i) {
            EXPECT_LT(st.vecDts[i - 1], st.vecDts[i]) << "decoding times of packets " << i - 1 << ", " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, RecordTest,
    ::testing::Values(
        RecordCase{"H264ToMp4", &h264WithBFrames,
                   "rtpjitterbuffer mode=none ! rtph264depay ! h264parse ! h264timestamper ! mp4mux", ".mp4", true,
                   kFps},
        RecordCase{"H264ToMp4ReplayedFast", &h264WithBFrames,
                   "rtpjitterbuffer mode=none ! rtph264depay ! h264parse ! h264timestamper ! mp4mux", ".mp4", true, 0},
        RecordCase{"H265ToMp4", &h265WithBFrames,
                   "rtpjitterbuffer mode=none ! rtph265depay ! h265parse ! h265timestamper ! mp4mux", ".mp4", true,
                   kFps},
        RecordCase{"H264ToMkv", &h264WithBFrames,
                   "rtpjitterbuffer mode=none ! rtph264depay ! h264parse ! h264timestamper ! matroskamux", ".mkv",
                   false, kFps}),
    [](const ::testing::TestParamInfo<RecordCase>& i) { return std::string(i.param.pszName); });

// Watching: a synchronised sink that drops what comes later than a video
// sink allows (20 ms), behind a decoder that skips frames the sink reports
// late. Each frame leaves the sender late by up to 60 ms at random (a
// network's jitter), at a camera's pace or as fast as it can.
struct WatchCase {
    const char* pszName;
    const char* pszChain;  // between qwtcpsrc and the sink
    int lFps;              // the sender's pace; 0: as fast as it can
    bool bEveryFrame;      // asserted; else only printed
};

void PrintTo(const WatchCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class WatchTest : public ::testing::TestWithParam<WatchCase> {};

TEST_P(WatchTest, SynchronisedSinkRendersTheFrames) {
    const WatchCase& c = GetParam();
    const std::vector<Bytes>& vecPackets = h264Hd();
    const uint16_t usPort = refusedPort();
    CountingPipeline objWatch(withPort("qwtcpsrc mode=server port={PORT} ! ", usPort) + c.pszChain +
                              " ! fakesink name=sink");
    ASSERT_TRUE(objWatch.valid()) << objWatch.parseError();
    g_object_set(objWatch.element("sink"), "sync", TRUE, "qos", TRUE, "max-lateness", (gint64)(20 * GST_MSECOND),
                 nullptr);
    ASSERT_NE(objWatch.play(), GST_STATE_CHANGE_FAILURE);
    qwtest::Fd fd = qwtest::connectTo(usPort);
    ASSERT_TRUE(fd.valid());
    sendAsCamera(fd.get(), vecPackets, c.lFps, 60, 5);
    fd.reset();
    ASSERT_TRUE(objWatch.waitForEnd());
    EXPECT_TRUE(objWatch.eos()) << objWatch.errorText();
    std::printf("%s: %llu of %d frames rendered\n", c.pszName, (unsigned long long)objWatch.frames(), kTimedFrames);
    if (c.bEveryFrame) {
        EXPECT_EQ(objWatch.frames(), (uint64_t)kTimedFrames);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Watching, WatchTest,
    ::testing::Values(
        // A camera: the jitter buffer's default mode follows the sender's
        // clock; 200 ms covers the network's jitter and the decoder.
        WatchCase{"CameraJitterBuffer", "rtpjitterbuffer latency=200 ! rtph264depay ! avdec_h264", kFps, true},
        // A recording replayed faster than real time: mode=none times each
        // frame by its RTP time alone, so the sink shows it at its pace.
        WatchCase{"ReplayedJitterBufferModeNone", "rtpjitterbuffer mode=none latency=200 ! rtph264depay ! avdec_h264",
                  0, true},
        // For comparison, printed only: the default mode takes a replay's
        // burst for clock skew, and arrival times go straight to the sink.
        WatchCase{"ReplayedJitterBuffer", "rtpjitterbuffer latency=200 ! rtph264depay ! avdec_h264", 0, false},
        WatchCase{"CameraArrivalTimes", "rtph264depay ! avdec_h264", kFps, false},
        WatchCase{"ReplayedArrivalTimes", "rtph264depay ! avdec_h264", 0, false}),
    [](const ::testing::TestParamInfo<WatchCase>& i) { return std::string(i.param.pszName); });

}  // namespace
