// Routes that docs/tools.md gives a user to copy, run line by line as
// written there (through the shell, in a scratch directory), but for the
// ports and the tools' folder: a sender that restarts, seen by a receiver
// with --reconnect, and the forward recipe, whose player counts every frame
// of the recording.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "loopback.h"
#include "tool_outputs.h"
#include "tool_process.h"

using namespace qwtest;

namespace {

const std::string kDoc = QW_DOCS_DIR "/tools.md";

// The lines of docs/tools.md, as a user copies them.
const char* const kRecordCamera =
    "gst-launch-1.0 videotestsrc num-buffers=300 ! x264enc key-int-max=30 ! rtph264pay config-interval=-1 ! "
    "rtpstreampay ! filesink location=camera.rtp";
const char* const kForwardingReceiver =
    "build/tools/qw-stream-receiver --server 29554 --forward udp://127.0.0.1:5004 --sdp stream.sdp &";
const char* const kCountingPlayer =
    "ffprobe -v error -protocol_whitelist file,udp,rtp -listen_timeout 2 -count_frames -show_entries "
    "stream=nb_read_frames -of csv=p=0 stream.sdp &";
const char* const kCameraFeeder = "build/tools/qw-stream-feeder --connect 127.0.0.1:29554 --rtp-file camera.rtp --clock-rate 90000";
const char* const kReconnectingReceiver = "build/tools/qw-stream-receiver --server 29554 --reconnect 20:0 --count 2000 &";
const char* const kRestartingFeeder = "build/tools/qw-stream-feeder --connect 127.0.0.1:29554 --count 1000";

std::string readText(const std::string& strPath) {
    std::ifstream objIn(strPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(objIn), std::istreambuf_iterator<char>());
}

void replaceAll(std::string& strText, const std::string& strFrom, const std::string& strTo) {
    for (std::string::size_type pos = strText.find(strFrom); pos != std::string::npos;
         pos = strText.find(strFrom, pos + strTo.size())) {
        strText.replace(pos, strFrom.size(), strTo);
    }
}

// The documented ports and where the tools are.
struct Setting {
    uint16_t usTcpPort = 0;
    uint16_t usUdpPort = 0;
    std::string strDir;  // the scratch directory the lines run in
};

// One documented line, started through the shell as a user's shell runs
// it, in the scratch directory: its own ports, the tools of this build, and
// no trailing '&' (the test waits for each process itself).
std::unique_ptr<ToolProcess> startLine(std::string strLine, const Setting& stSetting) {
    if (strLine.size() > 2 && strLine.compare(strLine.size() - 2, 2, " &") == 0) strLine.resize(strLine.size() - 2);
    replaceAll(strLine, "127.0.0.1:29554", "127.0.0.1:" + std::to_string(stSetting.usTcpPort));
    replaceAll(strLine, "--server 29554", "--server " + std::to_string(stSetting.usTcpPort));
    replaceAll(strLine, "udp://127.0.0.1:5004", "udp://127.0.0.1:" + std::to_string(stSetting.usUdpPort));
    std::string strTools = QW_FEEDER_PATH;
    strTools.resize(strTools.rfind('/') + 1);
    replaceAll(strLine, "build/tools/", strTools);
    return std::unique_ptr<ToolProcess>(
        new ToolProcess("/bin/sh", {"-c", "cd '" + stSetting.strDir + "' && exec " + strLine}));
}

// Each line stands in docs/tools.md as an indented line of its own.
void expectDocumented(const std::vector<const char*>& vecLines) {
    const std::string strDoc = readText(kDoc);
    ASSERT_FALSE(strDoc.empty()) << kDoc;
    for (const char* pszLine : vecLines) {
        EXPECT_NE(strDoc.find("\n    " + std::string(pszLine) + "\n"), std::string::npos)
            << "not in docs/tools.md as written: " << pszLine;
    }
}

// Whether some socket is bound to this UDP port on an IPv4 address
// (/proc/net/udp: the slot, then the local address and port in hexadecimal).
bool udpPortInUse(uint16_t usPort) {
    std::ifstream objTable("/proc/net/udp");
    std::string strLine;
    std::getline(objTable, strLine);  // the header
    while (std::getline(objTable, strLine)) {
        unsigned uLocalPort = 0;
        if (std::sscanf(strLine.c_str(), " %*u: %*x:%x", &uLocalPort) == 1 && uLocalPort == usPort) return true;
    }
    return false;
}

// An even UDP port that is free, with its odd neighbour (RTCP) free too.
uint16_t freeRtpPort() {
    for (int iTry = 0; iTry < 100; ++iTry) {
        uint16_t usPort = (uint16_t)(freePort() & ~1U);
        if (usPort != 0 && !udpPortInUse(usPort) && !udpPortInUse((uint16_t)(usPort + 1))) return usPort;
    }
    return 0;
}

}  // namespace

// A feeder run again after the first one's close is a new sender to the
// receiver: two streams, nothing duplicated. With the same --seed twice the
// second repeats the first and is counted as duplicates, as the doc says.
TEST(DocumentedRoutes, ARestartedFeederIsANewSender) {
    expectDocumented({kReconnectingReceiver, kRestartingFeeder});
    struct Case {
        const char* pszName;
        std::string strFeederOptions;  // added to the documented feeder line
        long long llSsrcs, llDuplicated;
    };
    const std::vector<Case> vecCases = {{"as written", "", 2, 0}, {"the same --seed twice", " --seed 7", 1, 1000}};
    for (const Case& c : vecCases) {
        SCOPED_TRACE(c.pszName);
        ScratchDir objDir;
        Setting stSetting{freePort(), 0, objDir.file("")};
        auto pReceiver = startLine(kReconnectingReceiver, stSetting);
        for (int iRun = 1; iRun <= 2; ++iRun) {
            SCOPED_TRACE("feeder run " + std::to_string(iRun));
            auto pFeeder = startLine(kRestartingFeeder + c.strFeederOptions, stSetting);
            ASSERT_TRUE(pFeeder->wait());
            EXPECT_EQ(pFeeder->exitCode(), 0) << pFeeder->err();
            EXPECT_EQ(summaryFields(pFeeder->out(), "qw-stream-feeder:")["stopped"], "count");
        }
        ASSERT_TRUE(pReceiver->wait());
        EXPECT_EQ(pReceiver->exitCode(), 0) << pReceiver->err();
        auto mapSummary = summaryFields(pReceiver->out(), "qw-stream-receiver:");
        EXPECT_EQ(summaryNumber(mapSummary, "packets"), 2000);
        EXPECT_EQ(summaryNumber(mapSummary, "ssrcs"), c.llSsrcs);
        EXPECT_EQ(summaryNumber(mapSummary, "lost"), 0);
        EXPECT_EQ(summaryNumber(mapSummary, "duplicated"), c.llDuplicated);
        EXPECT_EQ(mapSummary["stopped"], "count");
    }
}

// The recording, the receiver that forwards it, the player that counts its
// frames and the feeder, in the documented order: the player decodes all
// 300 frames and ends by itself.
TEST(DocumentedRoutes, TheForwardRecipeDecodesEveryFrame) {
    if (findOnPath("gst-launch-1.0").empty() || findOnPath("ffprobe").empty()) {
        GTEST_SKIP() << "needs gst-launch-1.0 and ffprobe";
    }
    expectDocumented({kRecordCamera, kForwardingReceiver, kCountingPlayer, kCameraFeeder});
    ScratchDir objDir;
    Setting stSetting{freePort(), freeRtpPort(), objDir.file("")};
    ASSERT_NE(stSetting.usUdpPort, 0);

    auto pRecording = startLine(kRecordCamera, stSetting);
    ASSERT_TRUE(pRecording->wait(std::chrono::milliseconds(120000)));
    ASSERT_EQ(pRecording->exitCode(), 0) << pRecording->err();

    auto pReceiver = startLine(kForwardingReceiver, stSetting);
    ASSERT_TRUE(waitUntil([&] { return fileSize(objDir.file("stream.sdp")) > 0; }, std::chrono::milliseconds(20000)))
        << pReceiver->err();
    auto pPlayer = startLine(kCountingPlayer, stSetting);
    ASSERT_TRUE(waitUntil([&] { return udpPortInUse(stSetting.usUdpPort); }, std::chrono::milliseconds(30000)))
        << "the player does not listen: " << pPlayer->err();

    auto pFeeder = startLine(kCameraFeeder, stSetting);
    ASSERT_TRUE(pFeeder->wait(std::chrono::milliseconds(120000)));
    EXPECT_EQ(pFeeder->exitCode(), 0) << pFeeder->err();
    EXPECT_EQ(summaryFields(pFeeder->out(), "qw-stream-feeder:")["stopped"], "end-of-file");
    ASSERT_TRUE(pReceiver->wait());
    EXPECT_EQ(pReceiver->exitCode(), 0) << pReceiver->err();
    auto mapReceived = summaryFields(pReceiver->out(), "qw-stream-receiver:");
    EXPECT_EQ(mapReceived["stopped"], "peer-closed");
    EXPECT_EQ(summaryNumber(mapReceived, "lost"), 0);
    EXPECT_EQ(summaryNumber(mapReceived, "forward_errors"), 0);

    ASSERT_TRUE(pPlayer->wait(std::chrono::milliseconds(60000))) << "the player did not end by itself";
    EXPECT_EQ(pPlayer->exitCode(), 0) << pPlayer->err();
    EXPECT_EQ(pPlayer->out(), "300\n") << pPlayer->err();
}
