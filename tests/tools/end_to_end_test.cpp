// The feeder and the receiver against each other on 127.0.0.1, with the
// real plug-in loaded by the receiver: both roles, all three framings, the
// summaries, the three kinds of output file, and real encoders' recordings
// replayed from RTP files.
#include <algorithm>
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <sstream>

#include "synthetic_rtp.h"
#include "loopback.h"
#include "tool_outputs.h"
#include "tool_process.h"

using namespace qwtest;

namespace {

const std::string kReceiver = QW_RECEIVER_PATH;
const std::string kFeeder = QW_FEEDER_PATH;

std::string local(uint16_t usPort) { return "127.0.0.1:" + std::to_string(usPort); }

// A feeder and a receiver started against each other: the receiver in the
// server role with the feeder connecting to it, or in the client role
// connecting to a feeder that listens on a port of its choice.
struct StreamPair {
    std::unique_ptr<ToolProcess> pFeeder;
    std::unique_ptr<ToolProcess> pReceiver;

    StreamPair(bool bReceiverServes, std::vector<std::string> vecFeederArgs,
               std::vector<std::string> vecReceiverArgs) {
        // Seeded, so that the same stream goes out in every run and a failure
        // can be replayed.
        if (std::find(vecFeederArgs.begin(), vecFeederArgs.end(), "--seed") == vecFeederArgs.end()) {
            vecFeederArgs.insert(vecFeederArgs.end(), {"--seed", "1"});
        }
        if (bReceiverServes) {
            uint16_t usPort = freePort();
            vecReceiverArgs.insert(vecReceiverArgs.begin(), {"--server", local(usPort)});
            pReceiver.reset(new ToolProcess(kReceiver, vecReceiverArgs));
            vecFeederArgs.insert(vecFeederArgs.begin(), {"--connect", local(usPort)});
            pFeeder.reset(new ToolProcess(kFeeder, vecFeederArgs));
            return;
        }
        vecFeederArgs.insert(vecFeederArgs.begin(), {"--listen", "127.0.0.1:0"});
        pFeeder.reset(new ToolProcess(kFeeder, vecFeederArgs));
        uint16_t usPort = feederListeningPort(*pFeeder);
        EXPECT_NE(usPort, 0) << pFeeder->err();
        vecReceiverArgs.insert(vecReceiverArgs.begin(), {"--client", local(usPort)});
        pReceiver.reset(new ToolProcess(kReceiver, vecReceiverArgs));
    }
    bool waitBoth() { return pReceiver->wait() && pFeeder->wait(); }
    std::map<std::string, std::string> feederSummary() const {
        return summaryFields(pFeeder->out(), "qw-stream-feeder:");
    }
    std::map<std::string, std::string> receiverSummary() const {
        return summaryFields(pReceiver->out(), "qw-stream-receiver:");
    }
};

// Every packet is a synthetic RTP packet, in sequence from the first; the
// sum of their sizes.
size_t expectIntactInSequence(const std::vector<Bytes>& vecPackets) {
    size_t ulBytes = 0;
    qwtools::RtpFields stFirst;
    for (size_t i = 0; i < vecPackets.size(); ++i) {
        qwtools::RtpFields stFields;
        std::string strWhy = qwtools::checkSyntheticRtp(vecPackets[i].data(), vecPackets[i].size(), &stFields);
        EXPECT_EQ(strWhy, "") << "packet " << i;
        if (!strWhy.empty()) break;
        if (i == 0) stFirst = stFields;
        EXPECT_EQ(stFields.usSeq, (uint16_t)(stFirst.usSeq + i)) << "packet " << i;
        if (stFields.usSeq != (uint16_t)(stFirst.usSeq + i)) break;
        ulBytes += vecPackets[i].size();
    }
    return ulBytes;
}

struct FramedCase {
    const char* pszName;
    bool bReceiverServes;
    std::vector<std::string> vecFeederArgs;
    int iCount;
    size_t ulHeader;  // framing bytes before each packet
};

std::string caseName(const testing::TestParamInfo<FramedCase>& stInfo) { return stInfo.param.pszName; }

class FramedStream : public testing::TestWithParam<FramedCase> {};

}  // namespace

// A --count run delivers exactly the frames sent: both summaries agree with
// each other and with the output file, packet for packet.
TEST_P(FramedStream, DeliversEveryFrameIntactAndInOrder) {
    const FramedCase& stCase = GetParam();
    ScratchDir objDir;
    const std::string strOut = objDir.file("packets.qwp");
    std::vector<std::string> vecFeederArgs = stCase.vecFeederArgs;
    vecFeederArgs.insert(vecFeederArgs.end(), {"--count", std::to_string(stCase.iCount), "--quiet"});
    std::vector<std::string> vecReceiverArgs = {"--count", std::to_string(stCase.iCount), "--duration", "60",
                                                "--out", strOut, "--log-level", "4"};
    if (stCase.bReceiverServes) {
        // A probe that arrives after the feeder's last byte must not cut the stream.
        vecReceiverArgs.insert(vecReceiverArgs.end(), {"--nat-mode", "1", "--nat-code", "late-probe"});
    }
    StreamPair objPair(stCase.bReceiverServes, vecFeederArgs, vecReceiverArgs);
    ASSERT_TRUE(objPair.waitBoth());

    EXPECT_EQ(objPair.pReceiver->exitCode(), 0) << objPair.pReceiver->err();
    EXPECT_EQ(objPair.pFeeder->exitCode(), 0) << objPair.pFeeder->err();
    auto mapReceived = objPair.receiverSummary();
    auto mapSent = objPair.feederSummary();
    EXPECT_EQ(mapReceived["stopped"], "count");
    EXPECT_EQ(summaryNumber(mapReceived, "packets"), stCase.iCount);
    EXPECT_EQ(summaryNumber(mapSent, "frames"), stCase.iCount);
    // The receiver's own check agrees: the feeder's stream is recognised
    // and found whole.
    EXPECT_EQ(summaryNumber(mapReceived, "rtp_packets"), stCase.iCount);
    EXPECT_EQ(summaryNumber(mapReceived, "ssrcs"), 1);
    EXPECT_EQ(summaryNumber(mapReceived, "lost"), 0);
    EXPECT_EQ(summaryNumber(mapReceived, "duplicated"), 0);
    EXPECT_EQ(summaryNumber(mapReceived, "reordered"), 0);
    EXPECT_EQ(summaryNumber(mapReceived, "payload_errors"), 0);

    std::vector<Bytes> vecPackets = readLengthPrefixedFile(strOut);
    ASSERT_EQ(vecPackets.size(), (size_t)stCase.iCount);
    size_t ulBytes = expectIntactInSequence(vecPackets);
    EXPECT_EQ(summaryNumber(mapReceived, "bytes"), (long long)ulBytes);
    EXPECT_EQ(summaryNumber(mapSent, "bytes"),
              (long long)(ulBytes + stCase.ulHeader * stCase.iCount + 32 * summaryNumber(mapSent, "rtcp") +
                          summaryNumber(mapSent, "garbage_bytes")));
}

// RTCP reports on channel 1 are skipped frame by frame, so the stream with
// reports has random sizes and random receive boundaries. The garbage cases
// send units (frame plus burst) of exactly 1320 bytes, the plug-in's first
// receive size, and fewer of them than a receive window holds, so that every
// receive ends between two units: a receive that ends one byte before the
// end of a burst costs the frame after it, since the plug-in's scan for the
// next frame start never looks at the first two bytes it has buffered.
INSTANTIATE_TEST_SUITE_P(
    Tools, FramedStream,
    testing::Values(
        FramedCase{"DollarToServer", true, {"--framing", "dollar", "--size-range", "12:1400"}, 500, 4},
        FramedCase{"DollarFromServer", false, {"--framing", "dollar", "--size-range", "12:1400"}, 500, 4},
        FramedCase{"PrefixedToServer", true, {"--framing", "rfc4571", "--size-range", "12:1400"}, 500, 2},
        FramedCase{"PrefixedFromServer", false, {"--framing", "rfc4571", "--size-range", "12:1400"}, 500, 2},
        FramedCase{"LargestDollarFrames", false, {"--framing", "dollar", "--size", "65523", "--chunk", "3000"}, 20, 4},
        FramedCase{"LargestPrefixedFrames", true, {"--framing", "rfc4571", "--size", "65525"}, 20, 2},
        FramedCase{"DollarWithGarbage", false,
                   {"--framing", "dollar", "--size", "1296", "--garbage-every", "1", "--garbage-bytes", "20",
                    "--seed", "2"},
                   40, 4},
        FramedCase{"PrefixedWithGarbage", true,
                   {"--framing", "rfc4571", "--size", "1298", "--garbage-every", "1", "--garbage-bytes", "20",
                    "--seed", "2"},
                   40, 2},
        FramedCase{"DollarWithReports", true,
                   {"--framing", "dollar", "--size-range", "12:1400", "--rtcp-every", "3", "--chunk", "977"}, 600, 4}),
    caseName);

// A program stream is passed through: the file arrives as it stands, save
// at most its last 4 bytes, which the plug-in keeps until a fifth arrives.
TEST(RawStream, ArrivesAsItStandsInBothRoles) {
    ScratchDir objDir;
    Bytes vecFile = packStart();  // a pack header and the start code behind it
    qwtools::SeededRandom objRandom(9);
    while (vecFile.size() < 300000) vecFile.push_back((uint8_t)objRandom.next());
    writeFile(objDir.file("input.mpg"), vecFile);

    for (bool bReceiverServes : {true, false}) {
        SCOPED_TRACE(bReceiverServes ? "receiver serves" : "feeder serves");
        const std::string strOut = objDir.file(bReceiverServes ? "served.mpg" : "fetched.ps");
        StreamPair objPair(bReceiverServes,
                           {"--framing", "raw", "--file", objDir.file("input.mpg"), "--size-range", "1:3000"},
                           {"--out", strOut, "--log-level", "4"});
        // The output is flushed once a second; stop once all but 4 bytes are in.
        bool bArrived = waitUntil([&] { return fileSize(strOut) >= (long long)vecFile.size() - 4; },
                                  std::chrono::milliseconds(30000), std::chrono::milliseconds(20));
        objPair.pReceiver->signal(SIGINT);
        ASSERT_TRUE(objPair.waitBoth());
        EXPECT_TRUE(bArrived) << objPair.pReceiver->err();
        Bytes vecOut = readFile(strOut);
        ASSERT_GE(vecOut.size() + 4, vecFile.size());
        ASSERT_LE(vecOut.size(), vecFile.size());
        EXPECT_TRUE(std::equal(vecOut.begin(), vecOut.end(), vecFile.begin())) << "bytes differ";
        EXPECT_EQ(objPair.pReceiver->exitCode(), 0) << objPair.pReceiver->err();
        EXPECT_EQ(summaryNumber(objPair.receiverSummary(), "bytes"), (long long)vecOut.size());
        EXPECT_EQ(summaryNumber(objPair.receiverSummary(), "rtp_packets"), 0) << "a program stream is no RTP";
        EXPECT_EQ(summaryNumber(objPair.receiverSummary(), "payload_errors"), -1) << "nor the feeder's";
        EXPECT_EQ(objPair.feederSummary()["stopped"], "end-of-file");
        EXPECT_EQ(objPair.pFeeder->exitCode(), 0) << objPair.pFeeder->err();
    }
}

namespace {

// Streams 100 RFC 4571 packets into a pcap file.
std::string capture(const ScratchDir& objDir) {
    const std::string strOut = objDir.file("stream.pcap");
    StreamPair objPair(false, {"--framing", "rfc4571", "--size-range", "12:1400", "--count", "100"},
                       {"--count", "100", "--duration", "60", "--out", strOut, "--quiet"});
    EXPECT_TRUE(objPair.waitBoth());
    EXPECT_EQ(objPair.pReceiver->exitCode(), 0) << objPair.pReceiver->err();
    return strOut;
}

uint16_t ipChecksum(const uint8_t* pc) {
    uint32_t ulSum = 0;
    for (size_t i = 0; i < 20; i += 2) ulSum += be16(pc + i);
    while (ulSum >> 16) ulSum = (ulSum & 0xFFFF) + (ulSum >> 16);
    return (uint16_t)ulSum;
}

}  // namespace

// Each packet is the payload of an IPv4/UDP datagram from 192.0.2.1 to
// 192.0.2.2, port 5004 at both ends, in a capture of link type raw IPv4.
TEST(PcapOutput, HoldsOneUdpDatagramPerPacket) {
    ScratchDir objDir;
    PcapFile stFile = readPcapFile(capture(objDir));
    EXPECT_EQ(stFile.ulMagic, 0xA1B2C3D4u);
    EXPECT_EQ(stFile.usMajor, 2);
    EXPECT_EQ(stFile.usMinor, 4);
    EXPECT_EQ(stFile.ulLinkType, 101u);  // LINKTYPE_RAW
    ASSERT_EQ(stFile.vecRecords.size(), 100u);
    std::vector<Bytes> vecPayloads;
    for (const PcapRecord& stRecord : stFile.vecRecords) {
        const Bytes& d = stRecord.vecData;
        ASSERT_GE(d.size(), 28u);
        EXPECT_EQ(stRecord.ulOrigLen, d.size());
        EXPECT_EQ(d[0], 0x45);
        EXPECT_EQ(be16(&d[2]), d.size());
        EXPECT_EQ(d[9], 17);
        EXPECT_EQ(ipChecksum(d.data()), 0xFFFF);
        EXPECT_EQ(Bytes(d.begin() + 12, d.begin() + 20), (Bytes{192, 0, 2, 1, 192, 0, 2, 2}));
        EXPECT_EQ(be16(&d[20]), 5004);
        EXPECT_EQ(be16(&d[22]), 5004);
        EXPECT_EQ(be16(&d[24]), d.size() - 20);
        EXPECT_GT(stRecord.ulSeconds, 1600000000u);  // stamped with the wall clock
        vecPayloads.emplace_back(d.begin() + 28, d.end());
    }
    expectIntactInSequence(vecPayloads);
}

TEST(PcapOutput, TsharkDecodesTheRtpStream) {
    std::string strTshark = findOnPath("tshark");
    if (strTshark.empty()) GTEST_SKIP() << "tshark is not installed";
    ScratchDir objDir;
    std::string strPcap = capture(objDir);
    std::vector<Bytes> vecPayloads;
    for (const PcapRecord& stRecord : readPcapFile(strPcap).vecRecords) {
        vecPayloads.emplace_back(stRecord.vecData.begin() + 28, stRecord.vecData.end());
    }
    ASSERT_EQ(vecPayloads.size(), 100u);

    ToolProcess objTshark(strTshark, {"-r", strPcap, "-d", "udp.port==5004,rtp", "-T", "fields", "-e", "rtp.seq",
                                      "-e", "rtp.ssrc", "-e", "rtp.p_type"});
    ASSERT_TRUE(objTshark.wait(std::chrono::milliseconds(120000)));
    ASSERT_EQ(objTshark.exitCode(), 0) << objTshark.err();
    std::istringstream objLines(objTshark.out());
    std::string strLine;
    size_t ulLines = 0;
    while (std::getline(objLines, strLine)) {
        ASSERT_LT(ulLines, vecPayloads.size());
        const Bytes& p = vecPayloads[ulLines];
        char szExpected[64];
        std::snprintf(szExpected, sizeof szExpected, "%u\t0x%08x\t96", (unsigned)be16(&p[2]), be32(&p[8]));
        EXPECT_EQ(strLine, szExpected) << "packet " << ulLines;
        ++ulLines;
    }
    EXPECT_EQ(ulLines, 100u);
}

namespace {

// A UDP socket of the test's own on 127.0.0.1, non-blocking.
struct UdpPort {
    Fd objFd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    uint16_t usPort = 0;
    UdpPort() {
        int iBuffer = 4 << 20;
        ::setsockopt(objFd.get(), SOL_SOCKET, SO_RCVBUF, &iBuffer, sizeof iBuffer);
        sockaddr_in stAddr = makeAddr("127.0.0.1", 0);
        ::bind(objFd.get(), reinterpret_cast<sockaddr*>(&stAddr), sizeof stAddr);
        usPort = localPort(objFd.get());
    }
    std::vector<Bytes> datagrams() {
        std::vector<Bytes> vecOut;
        uint8_t acBuf[65536];
        for (;;) {
            ssize_t lRead = ::recv(objFd.get(), acBuf, sizeof acBuf, 0);
            if (lRead < 0) return vecOut;
            vecOut.emplace_back(acBuf, acBuf + lRead);
        }
    }
};

std::string textOf(const Bytes& vecData) { return std::string(vecData.begin(), vecData.end()); }

// Whether some process has a UDP socket bound to the port (/proc/net/udp).
bool udpPortBound(uint16_t usPort) {
    char szPort[8];
    std::snprintf(szPort, sizeof szPort, ":%04X ", (unsigned)usPort);
    return textOf(readFile("/proc/net/udp")).find(szPort) != std::string::npos;
}

// The CRCs of the frames in ffmpeg's framecrc output.
std::set<std::string> frameCrcs(const std::string& strOut) {
    std::set<std::string> setCrcs;
    std::istringstream objLines(strOut);
    std::string strLine;
    while (std::getline(objLines, strLine)) {
        if (strLine.empty() || strLine[0] == '#') continue;
        std::string::size_type pos = strLine.rfind(',');
        if (pos != std::string::npos) setCrcs.insert(strLine.substr(pos + 1));
    }
    return setCrcs;
}

}  // namespace

// --forward sends each packet on as one datagram, as it came; --sdp
// describes that stream.
TEST(Forward, SendsEachPacketAsOneDatagramAndWritesItsSdp) {
    ScratchDir objDir;
    UdpPort objPlayer;
    const std::string strSdp = objDir.file("stream.sdp");
    StreamPair objPair(false, {"--framing", "dollar", "--size-range", "12:700", "--count", "100", "--rate", "2000000"},
                       {"--count", "100", "--quiet", "--forward", "udp://localhost:" + std::to_string(objPlayer.usPort),
                        "--sdp", strSdp, "--sdp-rtpmap", "33"});
    ASSERT_TRUE(objPair.waitBoth());
    EXPECT_EQ(objPair.pReceiver->exitCode(), 0) << objPair.pReceiver->err();
    auto mapSummary = objPair.receiverSummary();
    EXPECT_EQ(summaryNumber(mapSummary, "forwarded"), 100);
    EXPECT_EQ(summaryNumber(mapSummary, "forward_errors"), 0);
    std::vector<Bytes> vecDatagrams = objPlayer.datagrams();
    ASSERT_EQ(vecDatagrams.size(), 100u);
    expectIntactInSequence(vecDatagrams);
    EXPECT_EQ(textOf(readFile(strSdp)),
              "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=qw-stream-receiver\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
              "m=video " + std::to_string(objPlayer.usPort) + " RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\n");
    // The feeder's payload type is 96, the SDP's 33: the user is told once.
    EXPECT_NE(objPair.pReceiver->err().find("qw-stream-receiver: the stream's RTP payload type is 96, the SDP's 33: "
                                            "give --sdp-rtpmap 96 with its encoding\n"),
              std::string::npos)
        << objPair.pReceiver->err();
}

// A player reads the SDP and shows the stream: ffmpeg decodes every frame of
// an x264 stream that the feeder sends and the receiver forwards.
TEST(Forward, FfmpegDecodesEveryFrameFromTheSdp) {
    std::string strGst = findOnPath("gst-launch-1.0");
    std::string strFfmpeg = findOnPath("ffmpeg");
    if (strGst.empty() || strFfmpeg.empty()) GTEST_SKIP() << "needs gst-launch-1.0 and ffmpeg";
    ScratchDir objDir;
    // 100 frames are sent and the first 90 checked: a decoder shows a frame
    // once the next one has begun.
    const std::string strRtp = objDir.file("x264.rtp");
    ToolProcess objEncode(strGst, {"-q", "videotestsrc", "num-buffers=100", "pattern=ball", "!",
                                   "video/x-raw,width=320,height=240,framerate=30/1", "!", "x264enc",
                                   "tune=zerolatency", "key-int-max=30", "threads=1", "!", "rtph264pay",
                                   "config-interval=-1", "pt=96", "!", "rtpstreampay", "!", "filesink",
                                   "location=" + strRtp});
    ASSERT_TRUE(objEncode.wait(std::chrono::milliseconds(120000)));
    ASSERT_EQ(objEncode.exitCode(), 0) << objEncode.err();
    const std::string strH264 = objDir.file("x264.h264");
    ToolProcess objElementary(strGst, {"-q", "filesrc", "location=" + strRtp, "!",
                                       "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=H264",
                                       "!", "rtpstreamdepay", "!", "rtph264depay", "!", "h264parse", "!",
                                       "video/x-h264,stream-format=byte-stream,alignment=au", "!", "filesink",
                                       "location=" + strH264});
    ASSERT_TRUE(objElementary.wait(std::chrono::milliseconds(120000)));
    ASSERT_EQ(objElementary.exitCode(), 0) << objElementary.err();
    ToolProcess objReference(strFfmpeg, {"-hide_banner", "-loglevel", "error", "-threads", "1", "-i", strH264,
                                         "-frames:v", "90", "-f", "framecrc", "-"});
    ASSERT_TRUE(objReference.wait(std::chrono::milliseconds(120000)));
    std::set<std::string> setExpected = frameCrcs(objReference.out());
    ASSERT_EQ(setExpected.size(), 90u) << objReference.err();

    uint16_t usTcp = freePort();
    uint16_t usUdp = freePort();
    const std::string strSdp = objDir.file("stream.sdp");
    ToolProcess objReceiver(kReceiver, {"--server", local(usTcp), "--forward", "udp://127.0.0.1:" + std::to_string(usUdp),
                                        "--sdp", strSdp, "--quiet", "--log-level", "4"});
    ASSERT_TRUE(waitUntil([&] { return fileSize(strSdp) > 0; }, std::chrono::milliseconds(20000)));
    // One decoding thread, so that every frame leaves the decoder at once.
    ToolProcess objPlayer(strFfmpeg, {"-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file,udp,rtp",
                                      "-threads", "1", "-i", strSdp, "-fps_mode", "passthrough", "-f", "framecrc",
                                      "-flush_packets", "1", "-"});
    ASSERT_TRUE(waitUntil([&] { return udpPortBound(usUdp); }, std::chrono::milliseconds(30000))) << objPlayer.err();
    ToolProcess objFeeder(kFeeder, {"--connect", local(usTcp), "--framing", "raw", "--file", strRtp, "--rate",
                                    "2000000", "--quiet"});
    ASSERT_TRUE(objFeeder.wait());
    ASSERT_TRUE(objReceiver.wait());
    EXPECT_EQ(objReceiver.exitCode(), 0) << objReceiver.err();
    EXPECT_EQ(summaryNumber(summaryFields(objReceiver.out(), "qw-stream-receiver:"), "lost"), 0);
    auto missing = [&] {
        std::set<std::string> setGot = frameCrcs(objPlayer.out());
        size_t ulMissing = 0;
        for (const std::string& strCrc : setExpected) ulMissing += setGot.count(strCrc) == 0 ? 1 : 0;
        return ulMissing;
    };
    EXPECT_TRUE(waitUntil([&] { return missing() == 0; }, std::chrono::milliseconds(30000)))
        << missing() << " of 90 frames not decoded; ffmpeg: " << objPlayer.err();
    objPlayer.signal(SIGINT);
    ASSERT_TRUE(objPlayer.wait());
}

// Host names work where addresses do, in both roles; the status line names
// the host and its address (in the server role as the address the socket
// does not limit itself to). (The plug-in itself still takes addresses.)
TEST(HostNames, ReceiverConnectsToAndListensOnANamedHost) {
    ToolProcess objFeeder(kFeeder, {"--listen", "127.0.0.1:0", "--count", "5", "--size", "100", "--quiet"});
    uint16_t usPort = feederListeningPort(objFeeder);
    ASSERT_NE(usPort, 0);
    ToolProcess objClient(kReceiver, {"--client", "localhost:" + std::to_string(usPort), "--count", "5"});
    ASSERT_TRUE(objClient.wait());
    EXPECT_EQ(objClient.exitCode(), 0) << objClient.err();
    EXPECT_NE(objClient.err().find("qw-stream-receiver: connecting to localhost (127.0.0.1):" + std::to_string(usPort)),
              std::string::npos)
        << objClient.err();
    EXPECT_EQ(summaryNumber(summaryFields(objClient.out(), "qw-stream-receiver:"), "packets"), 5);
    ASSERT_TRUE(objFeeder.wait());

    uint16_t usServed = freePort();
    ToolProcess objServer(kReceiver, {"--server", "localhost:" + std::to_string(usServed), "--count", "5"});
    ToolProcess objSender(kFeeder, {"--connect", "localhost:" + std::to_string(usServed), "--count", "5", "--quiet"});
    ASSERT_TRUE(objServer.wait());
    ASSERT_TRUE(objSender.wait());
    EXPECT_EQ(objServer.exitCode(), 0) << objServer.err();
    EXPECT_NE(objServer.err().find("qw-stream-receiver: listening on 0.0.0.0:" + std::to_string(usServed) +
                                   " (every local address, not only localhost (127.0.0.1); any sender)"),
              std::string::npos)
        << objServer.err();
    EXPECT_EQ(summaryNumber(summaryFields(objServer.out(), "qw-stream-receiver:"), "packets"), 5);
}

namespace {

// A command line run to its end; its stderr when it fails.
std::string runTool(const std::string& strPath, const std::vector<std::string>& vecArgs) {
    ToolProcess objTool(strPath, vecArgs);
    if (!objTool.wait(std::chrono::milliseconds(120000))) return strPath + " did not end";
    return objTool.exitCode() == 0 ? std::string() : strPath + " failed: " + objTool.err();
}

// The frames ffmpeg decodes from a file.
size_t decodedFrames(const std::string& strFfmpeg, const std::string& strFile, std::string& strError) {
    ToolProcess objDecoder(strFfmpeg, {"-hide_banner", "-loglevel", "error", "-threads", "1", "-i", strFile, "-f",
                                       "framecrc", "-"});
    if (!objDecoder.wait(std::chrono::milliseconds(120000))) return 0;
    strError = objDecoder.err();
    std::istringstream objLines(objDecoder.out());
    std::string strLine;
    size_t ulFrames = 0;
    while (std::getline(objLines, strLine)) ulFrames += !strLine.empty() && strLine[0] != '#' ? 1 : 0;
    return ulFrames;
}

std::vector<Bytes> rfc4571Packets(const Bytes& vecFile) {
    std::vector<Bytes> vecPackets;
    for (size_t ulAt = 0; vecFile.size() - ulAt >= 2;) {
        size_t ulLen = be16(&vecFile[ulAt]);
        if (vecFile.size() - ulAt - 2 < ulLen) break;
        vecPackets.emplace_back(vecFile.begin() + (std::ptrdiff_t)(ulAt + 2),
                                vecFile.begin() + (std::ptrdiff_t)(ulAt + 2 + ulLen));
        ulAt += 2 + ulLen;
    }
    return vecPackets;
}

// Recordings of real encoders, made once: H.264 in RTP (x264 with B-frames,
// so timestamps step back) as rtpstreampay writes it, and a program stream
// cut into RTP payloads without a payload header, as GB28181 cameras send it.
constexpr size_t kRecordedFrames = 60;
const char* const kRecordedCamera =
    "videotestsrc num-buffers=60 pattern=ball ! video/x-raw,width=640,height=480,framerate=30/1 "
    "! x264enc key-int-max=30 bframes=2 threads=1 ! video/x-h264,profile=main";

struct Recordings {
    ScratchDir objDir;
    std::string strError;  // empty when both were made
    std::string strH264Rtp = objDir.file("camera.rtp");
    std::string strPs = objDir.file("camera.mpg");
    std::string strPsRtp = objDir.file("camera-ps.rtp");

    Recordings() {
        const std::string strGst = findOnPath("gst-launch-1.0");
        auto gst = [&](const std::string& strPipeline) {
            std::vector<std::string> vecArgs = {"-q"};
            std::istringstream objWords(strPipeline);
            for (std::string strWord; objWords >> strWord;) vecArgs.push_back(strWord);
            if (strError.empty()) strError = runTool(strGst, vecArgs);
        };
        gst(std::string(kRecordedCamera) + " ! rtph264pay config-interval=-1 pt=96 ! rtpstreampay ! filesink location=" +
            strH264Rtp);
        gst(std::string(kRecordedCamera) + " ! h264parse ! mpegpsmux ! filesink location=" + strPs);
        gst("filesrc location=" + strPs + " ! video/mpegts,systemstream=true,packetsize=188 ! rtpmp2tpay pt=96 "
            "! rtpstreampay ! filesink location=" + strPsRtp);
    }
};

struct RecordingCase {
    const char* pszName;
    bool bProgramStream;
    bool bReceiverServes;
    std::vector<std::string> vecFeederArgs;
};

class RecordedRtp : public testing::TestWithParam<RecordingCase> {
protected:
    static void SetUpTestSuite() {
        if (!findOnPath("gst-launch-1.0").empty() && !findOnPath("ffmpeg").empty()) s_pRecordings = new Recordings();
    }
    static void TearDownTestSuite() {
        delete s_pRecordings;
        s_pRecordings = nullptr;
    }
    static Recordings* s_pRecordings;
};
Recordings* RecordedRtp::s_pRecordings = nullptr;

}  // namespace

// The feeder sends a real encoder's RTP packets from a file in either
// framing; the receiver hands over every one byte for byte, and every frame
// decodes from what it wrote.
TEST_P(RecordedRtp, ArrivesByteForByteAndDecodes) {
    if (s_pRecordings == nullptr) GTEST_SKIP() << "needs gst-launch-1.0 and ffmpeg";
    ASSERT_EQ(s_pRecordings->strError, "");
    const RecordingCase& c = GetParam();
    const std::string strFfmpeg = findOnPath("ffmpeg");
    const std::string strFile = c.bProgramStream ? s_pRecordings->strPsRtp : s_pRecordings->strH264Rtp;
    const std::vector<Bytes> vecSent = rfc4571Packets(readFile(strFile));
    ASSERT_GT(vecSent.size(), 10u);
    ScratchDir objDir;
    const std::string strOut = objDir.file("packets.qwp");
    std::vector<std::string> vecFeederArgs = {"--rtp-file", strFile, "--quiet"};
    vecFeederArgs.insert(vecFeederArgs.end(), c.vecFeederArgs.begin(), c.vecFeederArgs.end());
    StreamPair objPair(c.bReceiverServes, vecFeederArgs,
                       {"--count", std::to_string(vecSent.size()), "--duration", "60", "--out", strOut, "--log-level",
                        "4", "--quiet"});
    ASSERT_TRUE(objPair.waitBoth());
    EXPECT_EQ(objPair.pReceiver->exitCode(), 0) << objPair.pReceiver->err();
    EXPECT_EQ(objPair.pFeeder->exitCode(), 0) << objPair.pFeeder->err();
    auto mapSent = objPair.feederSummary();
    EXPECT_EQ(summaryNumber(mapSent, "frames"), (long long)vecSent.size());
    EXPECT_EQ(mapSent["stopped"], "end-of-file");
    auto mapReceived = objPair.receiverSummary();
    EXPECT_EQ(mapReceived["stopped"], "count");
    EXPECT_EQ(summaryNumber(mapReceived, "lost"), 0);

    const std::vector<Bytes> vecReceived = readLengthPrefixedFile(strOut);
    ASSERT_EQ(vecReceived.size(), vecSent.size());
    for (size_t i = 0; i < vecSent.size(); ++i) ASSERT_EQ(vecReceived[i], vecSent[i]) << "packet " << i;

    // Decoded from what the receiver wrote: the H.264 packets depayloaded,
    // the program stream put together from the payloads.
    std::string strError;
    if (c.bProgramStream) {
        Bytes vecStream;
        for (const Bytes& p : vecReceived) vecStream.insert(vecStream.end(), p.begin() + 12, p.end());
        const Bytes vecPs = readFile(s_pRecordings->strPs);
        ASSERT_LE(vecStream.size(), vecPs.size());
        EXPECT_LT(vecPs.size() - vecStream.size(), 188u) << "the payloader keeps back less than 188 bytes";
        EXPECT_TRUE(std::equal(vecStream.begin(), vecStream.end(), vecPs.begin())) << "the program stream differs";
        writeFile(objDir.file("received.mpg"), vecStream);
        // The bytes kept back by the payloader can cost the last frame.
        const size_t ulFrames = decodedFrames(strFfmpeg, objDir.file("received.mpg"), strError);
        EXPECT_GE(ulFrames, kRecordedFrames - 1) << strError;
        EXPECT_LE(ulFrames, kRecordedFrames) << strError;
        return;
    }
    Bytes vecRecords;
    for (const Bytes& p : vecReceived) {
        vecRecords.insert(vecRecords.end(), {(uint8_t)(p.size() >> 8), (uint8_t)p.size()});
        vecRecords.insert(vecRecords.end(), p.begin(), p.end());
    }
    writeFile(objDir.file("received.rtp"), vecRecords);
    ASSERT_EQ(runTool(findOnPath("gst-launch-1.0"),
                      {"-q", "filesrc", "location=" + objDir.file("received.rtp"), "!",
                       "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=H264", "!", "rtpstreamdepay",
                       "!", "rtph264depay", "!", "h264parse", "!", "video/x-h264,stream-format=byte-stream,alignment=au",
                       "!", "filesink", "location=" + objDir.file("received.h264")}),
              "");
    EXPECT_EQ(decodedFrames(strFfmpeg, objDir.file("received.h264"), strError), kRecordedFrames) << strError;
}

// '$' frames on channel 0, RTCP reports on channel 1 between them (which the
// plug-in skips), RFC 4571; paced by bytes or by the RTP timestamps.
INSTANTIATE_TEST_SUITE_P(
    Tools, RecordedRtp,
    testing::Values(
        RecordingCase{"H264Rfc4571ToServer", false, true, {"--rate", "8000000"}},
        RecordingCase{"H264DollarFromServerAtTheCameraPace", false, false, {"--framing", "dollar", "--clock-rate", "90000"}},
        RecordingCase{"H264DollarWithReports", false, true,
                      {"--framing", "dollar", "--rtcp-every", "5", "--chunk", "1000"}},
        RecordingCase{"ProgramStreamRfc4571FromServer", true, false, {"--rate", "4000000"}},
        RecordingCase{"ProgramStreamDollarToServer", true, true, {"--framing", "dollar", "--rtcp-every", "2"}}),
    [](const testing::TestParamInfo<RecordingCase>& i) { return std::string(i.param.pszName); });
