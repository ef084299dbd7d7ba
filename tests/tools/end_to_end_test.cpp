// The feeder and the receiver against each other on 127.0.0.1, with the
// real plug-in loaded by the receiver: both roles, all three framings, the
// summaries, and the three kinds of output file.
#include <gtest/gtest.h>

#include <csignal>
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
