// The framing parser over byte examples, each fed whole and again in pieces
// of 1, 2, 3 and 7 bytes: packets, messages and recognition state must not
// depend on how the bytes arrived.
//
// Two things legitimately do depend on it, and the comparison allows for
// exactly these:
// - A framing error that resynchronisation leaves in place (mode 2 discards
//   nothing) is met again at every call, so how often its message repeats is
//   a matter of how many calls the bytes took. Consecutive repeats of one
//   message count once.
// - A program stream is passed through in the pieces in which it arrived,
//   and fewer than 5 bytes wait for more. Such rows compare the delivered
//   bytes as one stream, with the bytes still buffered behind them.
// The scans of modes 1 and 3 run over whatever is buffered at the error and
// empty the buffer when no candidate is complete yet (a '$' that is the last
// byte, an RTP candidate whose SSRC has not arrived). Rows with such errors
// are chosen so that every split finds the same candidates; the one example
// where that is impossible runs whole only and says why.
#include <gtest/gtest.h>

#include "parser_harness.h"

using namespace qwtest;

namespace {

struct Row {
    explicit Row(const char* pszRowName) : pszName(pszRowName) {}
    const char* pszName;
    std::vector<Bytes> vecArrivals;
    uint32_t ulCapacity = 1500;
    uint32_t ulInitType = 0;
    uint32_t ulInitMode = 2;
    uint32_t ulInitSsrc = 0;

    std::vector<Bytes> vecPackets;
    std::vector<Msg> vecMsgs;  // consecutive repeats counted once
    uint32_t ulType = 0;
    uint32_t ulPs = 0;
    uint32_t ulReadLen = 1320;
    uint32_t ulMode = 2;
    uint32_t ulSsrc = 0;
    Bytes vecResidue;
    bool bStream = false;
    const char* pszWholeOnly = nullptr;
};

std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.pszName; }

constexpr uint32_t kSsrcSpec = 0x12345678;
constexpr uint32_t kSsrcA = 0x11223344;
constexpr uint32_t kSsrcB = 0x55667788;

// The 14-byte length-prefixed frames of the re-detection example:
// 00 0C 80 60 00 0k 00 00 00 10 followed by the SSRC.
Bytes rtpFrame(uint16_t usSeq, uint32_t ulSsrc) {
    return prefixedFrame(rtpPacket(usSeq, 0x10, ulSsrc, 12));
}

// 24 01 00 08 81 C9 00 01 00 00 00 07 24 00 00 02 41 42: a receiver report
// on channel 1, then a frame on channel 0.
Bytes oddChannelExample() {
    return {0x24, 0x01, 0x00, 0x08, 0x81, 0xC9, 0x00, 0x01, 0x00,
            0x00, 0x00, 0x07, 0x24, 0x00, 0x00, 0x02, 0x41, 0x42};
}

Bytes rtcpSenderReport() {
    Bytes b{0x80, 0xC8, 0x00, 0x06};
    return b + plainBytes(24, 9);
}

std::vector<Row> rows() {
    std::vector<Row> v;
    {
        Row r("DollarFramesOnEvenChannels");
        r.vecArrivals = {{0x24, 0x00, 0x00, 0x03, 0x41, 0x42, 0x43, 0x24, 0x02, 0x00, 0x01}, {0x58}};
        r.vecPackets = {{0x41, 0x42, 0x43}, {0x58}};
        r.ulType = 1;
        v.push_back(r);
    }
    {
        Row r("LengthPrefixedRtp");
        r.vecArrivals = {rtpFrame(1, kSsrcSpec) + Bytes{0x00, 0x0C, 0x80}};
        r.vecPackets = {rtpPacket(1, 0x10, kSsrcSpec, 12)};
        r.ulType = 2;
        r.vecResidue = {0x00, 0x0C, 0x80};
        v.push_back(r);
    }
    {
        Row r("ProgramStreamPassedThrough");
        Bytes vecFirst = packStart() + plainBytes(1302, 1);
        Bytes vecSecond = Bytes{0x12, 0x34} + plainBytes(698, 2);
        Bytes vecThird = plainBytes(3, 3);
        r.vecArrivals = {vecFirst, vecSecond, vecThird};
        r.vecPackets = {vecFirst, vecSecond};
        r.vecResidue = vecThird;
        r.ulType = 3;
        r.ulPs = 1;
        r.bStream = true;
        v.push_back(r);
    }
    {
        Row r("ProgramStreamBoundedByCapacity");
        Bytes vecAll = packStart() + plainBytes(2982, 4);
        r.vecArrivals = {vecAll};
        r.ulCapacity = 1000;
        r.vecPackets = {Bytes(vecAll.begin(), vecAll.begin() + 1000),
                        Bytes(vecAll.begin() + 1000, vecAll.begin() + 2000),
                        Bytes(vecAll.begin() + 2000, vecAll.end())};
        r.ulType = 3;
        r.ulPs = 1;
        r.bStream = true;
        v.push_back(r);
    }
    {
        // With type 1 the pack start code is no frame start (byte 2 is 01);
        // re-detection keeps it, and the next call recognises it.
        Row r("ProgramStreamAfterDollarFramesNeedsUnrecognisedStart");
        r.ulInitType = 1;
        Bytes vecAll = packStart() + plainBytes(6, 5);
        r.vecArrivals = {vecAll};
        r.vecPackets = {vecAll};
        r.vecMsgs = {errorStream()};
        r.ulType = 3;
        r.ulPs = 1;
        r.bStream = true;
        v.push_back(r);
    }
    {
        Row r("OddChannelRtcpSkippedInDollarStream");
        r.ulInitType = 1;
        r.ulInitMode = 1;
        r.vecArrivals = {oddChannelExample()};
        r.vecPackets = {{0x41, 0x42}};
        r.ulType = 1;
        r.ulMode = 1;
        v.push_back(r);
    }
    {
        Row r("OddChannelRtcpSkippedBeforeAnythingRecognised");
        r.vecArrivals = {oddChannelExample()};
        r.vecPackets = {{0x41, 0x42}};
        r.ulType = 1;
        v.push_back(r);
    }
    {
        // Audio on channel 2 survives the RTCP of both channels.
        Row r("RtcpOnOddChannelsBetweenVideoAndAudio");
        Bytes vecVideo1 = rtpPacket(1, 100, kSsrcA, 40);
        Bytes vecAudio = rtpPacket(7, 200, kSsrcB, 20, 8);
        Bytes vecVideo2 = rtpPacket(2, 100, kSsrcA, 33);
        Bytes vecRr{0x81, 0xC9, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07};
        r.vecArrivals = {dollarFrame(vecVideo1, 0) + dollarFrame(vecRr, 1) +
                         dollarFrame(vecAudio, 2) + dollarFrame(rtcpSenderReport(), 3) +
                         dollarFrame(rtcpSenderReport(), 1) + dollarFrame(vecVideo2, 0)};
        r.vecPackets = {vecVideo1, vecAudio, vecVideo2};
        r.ulType = 1;
        v.push_back(r);
    }
    {
        // The largest frame that fits the buffer, on an odd channel.
        Row r("OddChannelRtcpOfGreatestLengthSkipped");
        Bytes vecPayload = Bytes{0x80, 0xCC} + plainBytes(65521, 6);
        r.vecArrivals = {dollarFrame(vecPayload, 5), dollarFrame({0x41, 0x42}, 0)};
        r.vecPackets = {{0x41, 0x42}};
        r.ulType = 1;
        v.push_back(r);
    }
    {
        Row r("OddChannelRtcpLengthAtLimitIsCorrupt");
        r.vecArrivals = {{0x24, 0x01, 0xFF, 0xF4, 0x80}};
        r.vecMsgs = {errorStream()};
        r.ulType = 3;
        r.vecResidue = r.vecArrivals[0];
        v.push_back(r);
    }
    {
        Row r("OddChannelWithoutRtpVersionIsCorrupt");
        r.vecArrivals = {{0x24, 0x01, 0x00, 0x04, 0x41, 0x42, 0x43, 0x44}};
        r.vecMsgs = {errorStream()};
        r.ulType = 3;
        r.vecResidue = r.vecArrivals[0];
        v.push_back(r);
    }
    for (uint32_t ulType : {2u, 3u}) {
        // In a length-prefixed (or unrecognised) stream the same bytes are
        // corrupt data, answered by the scan for the next '$' on channel 0.
        Row r(ulType == 2 ? "OddChannelRtcpInPrefixedStreamIsCorrupt"
                          : "OddChannelRtcpAfterUnrecognisedStartIsCorrupt");
        r.ulInitType = ulType;
        r.ulInitMode = 1;
        r.vecArrivals = {oddChannelExample()};
        r.vecPackets = {{0x41, 0x42}};
        r.vecMsgs = {errorStream(), preRecognize(3, 1)};
        r.ulType = 1;
        r.ulMode = 1;
        v.push_back(r);
    }
    {
        // An odd channel whose length's high byte is 0x80 reads as a
        // length-prefixed frame of 0x2401 bytes.
        Row r("OddChannelWithRtpByteAtTwoIsLengthPrefixed");
        Bytes vecPayload = Bytes{0x80, 0x60} + plainBytes(0x2401 - 2, 7);
        r.vecArrivals = {Bytes{0x24, 0x01} + vecPayload};
        r.ulCapacity = 0x2401;
        r.vecPackets = {vecPayload};
        r.ulType = 2;
        r.ulReadLen = 0x2401 + 2;
        v.push_back(r);
    }
    {
        // Each switch away from a recognised framed type is logged; the
        // frames themselves go out.
        Row r("SwitchesBetweenFramedTypesLogged");
        Bytes vecRtp1 = rtpPacket(1, 0x10, kSsrcA, 30);
        Bytes vecRtp2 = rtpPacket(2, 0x10, kSsrcA, 31);
        r.vecArrivals = {dollarFrame(vecRtp1, 0) + prefixedFrame(vecRtp2) + dollarFrame(vecRtp1, 2)};
        r.vecPackets = {vecRtp1, vecRtp2, vecRtp1};
        r.vecMsgs = {preRecognize(1, 2), preRecognize(2, 1)};
        r.ulType = 1;
        v.push_back(r);
    }
    {
        // Before anything is recognised, 24 00 80 60 reads as a '$' frame of
        // 0x8060 bytes or an RFC 4571 packet of 0x2400: the start behind the
        // shorter reading decides, and until it has arrived nothing is read.
        Row r("AmbiguousStartWaitsForTheStartBehind");
        r.vecArrivals = {Bytes{0x24, 0x00, 0x80, 0x60} + plainBytes(10, 8)};
        r.vecResidue = r.vecArrivals[0];
        v.push_back(r);
    }
    // The first frame of a fresh source, readable both ways, in the framing
    // whose next frame start confirms it: RFC 4571 packets of 9,216 to 9,470
    // bytes (even) and '$' frames of 32,768 bytes and more whose payload has
    // 0x80 where an RFC 4571 reading would find its next packet.
    for (uint32_t ulLen : {0x2400u, 0x2496u, 0x24FEu}) {
        Row r(ulLen == 0x2400 ? "FirstPrefixedPacketOf2400" : ulLen == 0x2496 ? "FirstPrefixedPacketOf2496"
                                                                            : "FirstPrefixedPacketOf24FE");
        Bytes vecRtp1 = rtpPacket(1, 0x10, kSsrcA, ulLen), vecRtp2 = rtpPacket(2, 0x10, kSsrcA, ulLen);
        r.vecArrivals = {prefixedFrame(vecRtp1) + prefixedFrame(vecRtp2) + rtpFrame(3, kSsrcA)};
        r.ulCapacity = ulLen;
        r.vecPackets = {vecRtp1, vecRtp2, rtpPacket(3, 0x10, kSsrcA, 12)};
        r.ulType = 2;
        r.ulReadLen = ulLen + 2;
        v.push_back(r);
    }
    {
        Row r("FirstDollarFrameOf8060WithRtpByteWhereAPacketWouldStart");
        Bytes vecPayload = plainBytes(0x8060, 19);
        vecPayload[0x2400 - 2 + 2] = 0x81;  // not 0x80 at the RFC 4571 reading's next start
        Bytes vecSecond = plainBytes(40, 20);
        r.vecArrivals = {dollarFrame(vecPayload, 0) + dollarFrame(vecSecond, 0)};
        r.ulCapacity = 0x8060;
        r.vecPackets = {vecPayload, vecSecond};
        r.ulType = 1;
        r.ulReadLen = 0x8060 + 4;
        v.push_back(r);
    }
    {
        // Once length-prefixed framing is recognised, a length of 0x24xx with
        // an even low byte is a length: read as '$' it would make up a packet
        // and lose the real ones behind it.
        for (uint32_t ulLen : {0x2400u, 0x2402u, 0x24FEu}) {
            Row r(ulLen == 0x2400 ? "RecognisedPrefixedReads2400AsLength"
                  : ulLen == 0x2402 ? "RecognisedPrefixedReads2402AsLength"
                                    : "RecognisedPrefixedReads24FEAsLength");
            r.ulInitType = 2;
            Bytes vecRtp = rtpPacket(7, 0x10, kSsrcA, ulLen);
            r.vecArrivals = {prefixedFrame(vecRtp) + rtpFrame(8, kSsrcA)};
            r.ulCapacity = ulLen;
            r.vecPackets = {vecRtp, rtpPacket(8, 0x10, kSsrcA, 12)};
            r.ulType = 2;
            r.ulReadLen = ulLen + 2;
            v.push_back(r);
        }
    }
    {
        // Once '$' framing is recognised, 24 00 80 60 is a '$' frame.
        Row r("RecognisedDollarReadsRtpByteAtTwoAsLength");
        r.ulInitType = 1;
        Bytes vecPayload = plainBytes(0x8060, 18);
        r.vecArrivals = {dollarFrame(vecPayload, 0)};
        r.ulCapacity = 0x8060;  // the header is 24 00 80 60
        r.vecPackets = {vecPayload};
        r.ulType = 1;
        r.ulReadLen = 0x8060 + 4;
        v.push_back(r);
    }
    {
        Row r("ZeroLengthDollarFrameWaitsForFifthByte");
        r.vecArrivals = {{0x24, 0x00, 0x00, 0x00}, {0x58}};
        r.vecPackets = {{}};
        r.ulType = 1;
        r.vecResidue = {0x58};
        v.push_back(r);
    }
    {
        Row r("DollarLengthAtLimitAccepted");
        Bytes vecPayload = plainBytes(65523, 9);
        r.vecArrivals = {dollarFrame(vecPayload, 0)};
        r.ulCapacity = 65523;
        r.vecPackets = {vecPayload};
        r.ulType = 1;
        r.ulReadLen = 65527;
        v.push_back(r);
    }
    {
        Row r("DollarLengthOverLimit");
        r.vecArrivals = {{0x24, 0x00, 0xFF, 0xF4, 0x01}};
        r.vecMsgs = {badLength(65524)};
        r.ulType = 1;
        r.vecResidue = r.vecArrivals[0];
        v.push_back(r);
    }
    {
        Row r("PrefixedLengthAtLimitAccepted");
        Bytes vecPayload = Bytes{0x80} + plainBytes(65524, 10);
        r.vecArrivals = {prefixedFrame(vecPayload)};
        r.ulCapacity = 65525;
        r.vecPackets = {vecPayload};
        r.ulType = 2;
        r.ulReadLen = 65527;
        v.push_back(r);
    }
    {
        Row r("PrefixedLengthOverLimit");
        r.vecArrivals = {{0xFF, 0xF6, 0x80, 0x11, 0x22}};
        r.vecMsgs = {badLength(65526)};
        r.ulType = 2;
        r.vecResidue = r.vecArrivals[0];
        v.push_back(r);
    }
    {
        Row r("CapacityEqualToLengthIsEnough");
        Bytes vecPayload = plainBytes(1400, 11);
        r.vecArrivals = {dollarFrame(vecPayload, 0)};
        r.ulCapacity = 1400;
        r.vecPackets = {vecPayload};
        r.ulType = 1;
        r.ulReadLen = 1404;
        v.push_back(r);
    }
    {
        // A complete frame refused for the capacity is consumed whole, in
        // re-detection too: the frame behind it is the next packet.
        Row r("CapacityBelowDollarLength");
        r.vecArrivals = {dollarFrame(plainBytes(1400, 12), 0) + dollarFrame({0x41, 0x42}, 0)};
        r.ulCapacity = 1399;
        r.vecPackets = {{0x41, 0x42}};
        r.vecMsgs = {tooSmall(1399, 1400)};
        r.ulType = 1;
        v.push_back(r);
    }
    {
        Bytes vecSmall = rtpPacket(2, 0, 0x01020304, 14);
        Row r("CapacityBelowPrefixedLength");
        r.vecArrivals = {prefixedFrame(Bytes{0x80} + plainBytes(1399, 13)) + prefixedFrame(vecSmall)};
        r.ulCapacity = 1399;
        r.vecPackets = {vecSmall};
        r.vecMsgs = {tooSmall(1399, 1400)};
        r.ulType = 2;
        v.push_back(r);
    }
    {
        Row r("CapacityErrorInModeOneDropsTheFrame");
        r.ulInitMode = 1;
        r.vecArrivals = {dollarFrame(plainBytes(1400, 14), 0) + dollarFrame({0x41, 0x42}, 0)};
        r.ulCapacity = 1399;
        r.vecPackets = {{0x41, 0x42}};
        r.vecMsgs = {tooSmall(1399, 1400)};
        r.ulType = 1;
        r.ulMode = 1;
        v.push_back(r);
    }
    {
        Row r("ReadLenKeepsLargestFrame");
        Bytes vecLarge = plainBytes(1400, 15);
        Bytes vecSmall = plainBytes(10, 16);
        r.vecArrivals = {dollarFrame(vecLarge, 0) + dollarFrame(vecSmall, 2)};
        r.vecPackets = {vecLarge, vecSmall};
        r.ulType = 1;
        r.ulReadLen = 1404;
        v.push_back(r);
    }
    {
        Row r("ExtensionBitIsNoLengthPrefixedStart");
        Bytes vecFrame = rtpFrame(1, kSsrcSpec);
        vecFrame[2] = 0x90;
        r.vecArrivals = {vecFrame};
        r.vecMsgs = {errorStream()};
        r.ulType = 3;
        r.vecResidue = vecFrame;
        v.push_back(r);
    }
    {
        // Votes at offsets 2, 16 and 30 lock the SSRC (before anything is
        // recognised, each confirmed by the packet start behind it); the
        // chosen scan drops the two FF bytes and the frames go out.
        Row r("RedetectionLocksSsrcOfThreeFrames");
        r.vecArrivals = {Bytes{0xFF, 0xFF} + rtpFrame(1, kSsrcSpec) + rtpFrame(2, kSsrcSpec) +
                         rtpFrame(3, kSsrcSpec) + rtpFrame(4, kSsrcSpec)};
        r.vecPackets = {rtpPacket(1, 0x10, kSsrcSpec, 12), rtpPacket(2, 0x10, kSsrcSpec, 12),
                        rtpPacket(3, 0x10, kSsrcSpec, 12), rtpPacket(4, 0x10, kSsrcSpec, 12)};
        r.vecMsgs = {errorStream(), preRecognize(3, 2)};
        r.ulType = 2;
        r.ulMode = 3;
        r.ulSsrc = kSsrcSpec;
        v.push_back(r);
    }
    {
        Row r("RedetectionLocksFirstSsrcToThirdVote");
        r.vecArrivals = {Bytes{0xFF, 0xFF} + rtpFrame(1, kSsrcA) + rtpFrame(2, kSsrcB) +
                         rtpFrame(3, kSsrcA) + rtpFrame(4, kSsrcB) + rtpFrame(5, kSsrcA) +
                         rtpFrame(6, kSsrcA)};
        r.vecPackets = {rtpPacket(1, 0x10, kSsrcA, 12), rtpPacket(2, 0x10, kSsrcB, 12),
                        rtpPacket(3, 0x10, kSsrcA, 12), rtpPacket(4, 0x10, kSsrcB, 12),
                        rtpPacket(5, 0x10, kSsrcA, 12), rtpPacket(6, 0x10, kSsrcA, 12)};
        r.vecMsgs = {errorStream(), preRecognize(3, 2)};
        r.ulType = 2;
        r.ulMode = 3;
        r.ulSsrc = kSsrcA;
        v.push_back(r);
    }
    {
        Row r("RedetectionChoosesDollarScan");
        Bytes vecPayload = plainBytes(10, 17);
        r.vecArrivals = {Bytes{0xFF, 0xFF} + dollarFrame(vecPayload, 0) + dollarFrame(vecPayload, 0) +
                         dollarFrame(vecPayload, 0)};
        r.vecPackets = {vecPayload, vecPayload, vecPayload};
        r.vecMsgs = {errorStream(), preRecognize(3, 1)};
        r.ulType = 1;
        r.ulMode = 1;
        v.push_back(r);
    }
    {
        // The '$' header stands in for the 2-byte length of an RTP
        // candidate two bytes after the frame start.
        Row r("ModeThreeKeepsDollarFrameOfLockedSsrc");
        r.ulInitType = 2;
        r.ulInitMode = 3;
        r.ulInitSsrc = kSsrcSpec;
        Bytes vecRtp = rtpPacket(9, 0x10, kSsrcSpec, 12);
        r.vecArrivals = {Bytes{0xFF, 0xFF, 0xFF} + dollarFrame(vecRtp, 0)};
        r.vecPackets = {vecRtp};
        r.vecMsgs = {errorStream(), preRecognize(3, 2)};
        r.ulType = 2;
        r.ulMode = 3;
        r.ulSsrc = kSsrcSpec;
        v.push_back(r);
    }
    return v;
}

struct Outcome {
    std::vector<Bytes> vecPackets;
    std::vector<Msg> vecMsgs;
    ParserState stState;
    uint32_t ulReadLen;
    uint32_t ulFreeLen;
    Bytes vecResidue;
};

Outcome runRow(const Row& r, size_t ulPiece) {
    ParserSource ps;
    ParserDriver drv(ps.src, r.ulCapacity);
    drv.peer().setStreamType(r.ulInitType);
    drv.peer().setResyncMode(r.ulInitMode);
    drv.peer().setLockedSsrc(r.ulInitSsrc);
    LogCapture log;
    for (const Bytes& vecArrival : r.vecArrivals) {
        drv.arrive(vecArrival, ulPiece);
    }
    Outcome o;
    o.vecPackets = drv.packets();
    o.vecMsgs = collapseRepeats(capturedMsgs(log));
    o.stState = drv.state();
    o.ulReadLen = drv.peer().readLen();
    o.ulFreeLen = drv.peer().freeLen();
    o.vecResidue = drv.bufferedBytes();
    return o;
}

class ParserTable : public ::testing::TestWithParam<Row> {};

TEST_P(ParserTable, SameResultWholeAndInPieces) {
    const Row& r = GetParam();
    for (size_t ulPiece : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(7)}) {
        if (ulPiece != 0 && r.pszWholeOnly != nullptr) continue;
        SCOPED_TRACE(ulPiece == 0 ? std::string("whole") : "pieces of " + std::to_string(ulPiece));
        Outcome o = runRow(r, ulPiece);

        if (r.bStream && ulPiece != 0) {
            EXPECT_EQ(concat(o.vecPackets) + o.vecResidue, concat(r.vecPackets) + r.vecResidue);
            EXPECT_LT(o.vecResidue.size(), 5u);
        } else {
            ASSERT_EQ(o.vecPackets.size(), r.vecPackets.size());
            for (size_t i = 0; i < o.vecPackets.size(); ++i) {
                EXPECT_EQ(o.vecPackets[i].size(), r.vecPackets[i].size()) << "packet " << i;
                EXPECT_TRUE(o.vecPackets[i] == r.vecPackets[i]) << "packet " << i;
            }
            EXPECT_TRUE(o.vecResidue == r.vecResidue)
                << o.vecResidue.size() << " bytes left, expected " << r.vecResidue.size();
        }
        EXPECT_EQ(o.ulFreeLen, kBufSize - o.vecResidue.size());
        EXPECT_EQ(o.vecMsgs, r.vecMsgs);
        EXPECT_EQ(o.stState.ulType, r.ulType);
        EXPECT_EQ(o.stState.ulPs, r.ulPs);
        EXPECT_EQ(o.ulReadLen, r.ulReadLen);
        EXPECT_EQ(o.stState.ulMode, r.ulMode);
        EXPECT_EQ(o.stState.ulSsrc, r.ulSsrc);
    }
}

INSTANTIATE_TEST_SUITE_P(Examples, ParserTable, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.pszName);
                         });

}  // namespace
