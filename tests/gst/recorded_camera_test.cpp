// The recorded streams of docs/gstreamer.md at their documented length, made
// by the documented lines and replayed by the feeder as documented: the
// receiver decodes every frame the encoder made, and the file alone decodes
// to as many (what "every frame" counts there).
#include <gtest/gtest.h>

#include <thread>

#include "gst_probe_support.h"
#include "gst_test_support.h"

namespace {

using namespace qwgst;

constexpr uint64_t kRecordedFrames = 300;
const std::string kCamera =
    "videotestsrc num-buffers=300 pattern=ball ! video/x-raw,width=1280,height=720,framerate=30/1";

// The documented recording lines, "{FILE}" for the file each writes.
const std::string kRecordCamera =
    kCamera + " ! x264enc key-int-max=30 ! rtph264pay config-interval=-1 ! rtpstreampay "
              "! filesink buffer-mode=full location={FILE}";
const std::string kRecordProgramStream =
    kCamera + " ! x264enc key-int-max=30 ! h264parse ! mpegpsmux ! filesink buffer-mode=full location={FILE}";
const std::string kProgramStreamToRtp =
    "filesrc location={IN} ! video/mpegts,systemstream=true,packetsize=188 "
    "! rtpmp2tpay pt=96 ! rtpstreampay ! filesink buffer-mode=full location={FILE}";

std::string replaced(std::string strText, const std::string& strKey, const std::string& strValue) {
    for (size_t i = strText.find(strKey); i != std::string::npos; i = strText.find(strKey, i + strValue.size())) {
        strText.replace(i, strKey.size(), strValue);
    }
    return strText;
}

std::string recorded(const std::string& strLine, const std::string& strName) {
    const std::string strFile = tempPath(strName);
    std::string strError;
    EXPECT_TRUE(runToEnd(replaced(strLine, "{FILE}", strFile), &strError)) << strError;
    return strFile;
}

// Decoded pictures of a pipeline that ends in "fakesink name=sink" and
// ends by itself.
uint64_t framesOfFile(const std::string& strPipeline) {
    CountingPipeline objPipeline(strPipeline);
    EXPECT_TRUE(objPipeline.valid()) << objPipeline.parseError();
    EXPECT_NE(objPipeline.play(), GST_STATE_CHANGE_FAILURE);
    EXPECT_TRUE(objPipeline.waitForEnd());
    EXPECT_TRUE(objPipeline.eos()) << objPipeline.errorText();
    return objPipeline.frames();
}

// The receiver's decoded pictures while the feeder serves strFile with the
// documented options strSending.
uint64_t framesThroughFeeder(const std::string& strFile, const std::string& strSending, const std::string& strReceiver) {
    const uint16_t usPort = refusedPort();
    CountingPipeline objReceiver(withPort(strReceiver, usPort));
    EXPECT_TRUE(objReceiver.valid()) << objReceiver.parseError();
    EXPECT_NE(objReceiver.play(), GST_STATE_CHANGE_FAILURE);
    int lFeeder = -1;
    std::thread objFeeder([&] {
        lFeeder = std::system((std::string(QW_FEEDER_PATH) + " --listen 127.0.0.1:" + std::to_string(usPort) + " " +
                               replaced(strSending, "{FILE}", strFile) + " --quiet > /dev/null")
                                  .c_str());
    });
    EXPECT_TRUE(objReceiver.waitForEnd(120));
    objFeeder.join();
    EXPECT_TRUE(objReceiver.eos()) << objReceiver.errorText();
    EXPECT_EQ(lFeeder, 0);
    return objReceiver.frames();
}

TEST(RecordedCamera, EveryFrameTheEncoderMadeIsDecodedFromTheFileAndThroughTheElement) {
    const std::string strFile = recorded(kRecordCamera, "camera300.rtp");
    EXPECT_EQ(framesOfFile("filesrc location=" + strFile +
                           " ! application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=H264 "
                           "! rtpstreamdepay ! rtph264depay ! avdec_h264 ! fakesink name=sink"),
              kRecordedFrames)
        << "the recording lacks frames";
    EXPECT_EQ(framesThroughFeeder(strFile, "--rtp-file {FILE} --clock-rate 90000",
                                  "qwtcpsrc host=127.0.0.1 port={PORT} ! rtpjitterbuffer latency=200 "
                                  "! rtph264depay ! avdec_h264 ! videoconvert ! fakesink name=sink"),
              kRecordedFrames);
    std::remove(strFile.c_str());
}

// The program stream in RTP: the file holds every frame (ffprobe decodes
// them all), and the receiver decodes all but perhaps the last: the
// payloader keeps back the stream's last bytes (under 188).
TEST(RecordedCamera, ProgramStreamInRtpDecodesToEveryFrameButPerhapsTheLast) {
    const std::string strPs = recorded(kRecordProgramStream, "camera300.mpg");
    const std::string strRtp = recorded(replaced(kProgramStreamToRtp, "{IN}", strPs), "camera300-ps.rtp");
    EXPECT_EQ(std::atoi(runOutput("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " +
                                  strPs).c_str()),
              (int)kRecordedFrames)
        << "the recording lacks frames";
    const uint64_t ullFrames = framesThroughFeeder(
        strRtp, "--rtp-file {FILE} --rate 4000000",
        "qwtcpsrc host=127.0.0.1 port={PORT} caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=MP1S,"
        "payload=96\" ! rtpmp1sdepay ! capssetter caps=\"video/mpeg,mpegversion=2,systemstream=true\" "
        "! mpegpsdemux ! h264parse ! avdec_h264 ! fakesink name=sink");
    EXPECT_GE(ullFrames, kRecordedFrames - 1);
    EXPECT_LE(ullFrames, kRecordedFrames);
    std::remove(strPs.c_str());
    std::remove(strRtp.c_str());
}

}  // namespace
