// The three resynchronisation routines, each called on a buffer of known
// bytes: which bytes it keeps, and the mode and SSRC it leaves. A routine
// looks at what is buffered at one call, so these examples are not split;
// the parser examples show the routines at work on bytes arriving in pieces.
#include <gtest/gtest.h>

#include "parser_harness.h"

using namespace qwtest;

namespace {

enum class Routine { StreamBuf, Type, NoDollar };

struct ResyncRow {
    ResyncRow(const char* pszRowName, Routine eRowRoutine, const Bytes& vecRowBytes)
        : pszName(pszRowName), eRoutine(eRowRoutine), vecBytes(vecRowBytes) {}
    const char* pszName;
    Routine eRoutine;
    Bytes vecBytes;
    uint32_t ulInitSsrc = 0;
    // Expected
    Bytes vecKept;
    uint32_t ulMode = 2;
    uint32_t ulSsrc = 0;
};

std::ostream& operator<<(std::ostream& os, const ResyncRow& r) { return os << r.pszName; }

constexpr uint32_t kSsrc = 0x12345678;
constexpr uint32_t kSsrcA = 0x11223344;
constexpr uint32_t kSsrcB = 0x55667788;

Bytes rtpFrame(uint16_t usSeq, uint32_t ulSsrc) {
    return prefixedFrame(rtpPacket(usSeq, 0x10, ulSsrc, 12));
}

Bytes tail(const Bytes& b, size_t ulFrom) { return Bytes(b.begin() + ulFrom, b.end()); }

std::vector<ResyncRow> rows() {
    std::vector<ResyncRow> v;
    auto add = [&](const char* pszName, Routine eRoutine, Bytes vecBytes, Bytes vecKept,
                   uint32_t ulInitSsrc = 0, uint32_t ulMode = 0, uint32_t ulSsrc = 0) {
        ResyncRow r(pszName, eRoutine, vecBytes);
        r.vecKept = vecKept;
        r.ulInitSsrc = ulInitSsrc;
        r.ulSsrc = ulSsrc == 0 ? ulInitSsrc : ulSsrc;
        r.ulMode = ulMode == 0 ? (eRoutine == Routine::StreamBuf  ? 1u
                                  : eRoutine == Routine::NoDollar ? 3u
                                                                  : 2u)
                               : ulMode;
        v.push_back(r);
    };

    // Mode 1: scan for '$' followed by channel 0, from offset 1 on.
    Bytes vecOdd{0x24, 0x01, 0x00, 0x08, 0x81, 0xC9, 0x00, 0x01, 0x00,
                 0x00, 0x00, 0x07, 0x24, 0x00, 0x00, 0x02, 0x41, 0x42};
    add("StreamBufKeepsFromNextChannelZero", Routine::StreamBuf, vecOdd, tail(vecOdd, 12));
    // Offset 0 holds the start the parser rejected; a frame behind one stray
    // byte is found at offset 1.
    add("StreamBufFindsPairAtOffsetOne", Routine::StreamBuf,
        {0x41, 0x24, 0x00, 0x03, 0x41, 0x42, 0x43}, {0x24, 0x00, 0x03, 0x41, 0x42, 0x43});
    add("StreamBufIgnoresOtherChannels", Routine::StreamBuf,
        {0x11, 0x22, 0x24, 0x02, 0x00, 0x01, 0x58, 0x24, 0x01}, {});
    add("StreamBufFindsPairInLastTwoBytes", Routine::StreamBuf, {0x11, 0x22, 0x33, 0x24, 0x00},
        {0x24, 0x00});
    // A '$' as the last byte may begin a frame whose channel has not arrived:
    // it is kept at the buffer start itself (not behind a stray byte the
    // parser would read as a frame start), and the next scan examines it.
    add("StreamBufKeepsTrailingLoneDollar", Routine::StreamBuf, {0x11, 0x22, 0x33, 0x44, 0x24},
        {0x24});
    add("StreamBufDropsTrailingNonDollar", Routine::StreamBuf, {0x11, 0x22, 0x33, 0x44, 0x25},
        {});
    add("StreamBufEmptyUnchanged", Routine::StreamBuf, {}, {});
    add("StreamBufOneByteUnchanged", Routine::StreamBuf, {0x24}, {0x24});
    add("StreamBufTwoBytesDropped", Routine::StreamBuf, {0x24, 0x00}, {});
    add("StreamBufThreeBytesKeepPairAtOffsetOne", Routine::StreamBuf, {0x11, 0x24, 0x00},
        {0x24, 0x00});
    add("StreamBufThreeBytesDropped", Routine::StreamBuf, {0x11, 0x22, 0x00}, {});

    // Mode 3: scan for a length-prefixed RTP packet of the locked SSRC.
    // FF FF 00 0C 80 60 00 02 00 00 00 20 12 34 56 78
    Bytes vecLocked = Bytes{0xFF, 0xFF} + prefixedFrame(rtpPacket(2, 0x20, kSsrc, 12));
    add("NoDollarKeepsFrameOfLockedSsrc", Routine::NoDollar, vecLocked, tail(vecLocked, 2),
        kSsrc);
    // The last two bytes could be the length of a packet still to come.
    add("NoDollarKeepsOnlyLastTwoForOtherSsrc", Routine::NoDollar, vecLocked, tail(vecLocked, 14),
        0x12345679);
    Bytes vecTwo = Bytes{0xEE, 0xEE, 0xEE} + rtpFrame(1, kSsrcB) + rtpFrame(2, kSsrcA);
    add("NoDollarPassesOverOtherSsrc", Routine::NoDollar, vecTwo, tail(vecTwo, 17), kSsrcA);
    Bytes vecDollarRtp = dollarFrame(rtpPacket(5, 0x10, kSsrc, 12), 0);
    add("NoDollarTakesDollarHeaderAsLength", Routine::NoDollar, vecDollarRtp,
        tail(vecDollarRtp, 2), kSsrc);
    Bytes vecEleven = tail(vecLocked, 5);
    // Few bytes are scanned like many: the rejected start is dropped (left in
    // place it would be rejected and reported again at every call).
    add("NoDollarElevenBytesKeepLastTwo", Routine::NoDollar, vecEleven, tail(vecEleven, 9),
        kSsrc);
    add("NoDollarTwelveBytesKeepLastTwo", Routine::NoDollar, tail(vecLocked, 4),
        tail(vecLocked, 14), kSsrc);
    add("NoDollarFifteenBytesFindFrameAtOffsetOne", Routine::NoDollar, tail(vecLocked, 1),
        tail(vecLocked, 2), kSsrc);
    add("NoDollarFifteenBytesKeepLastTwo", Routine::NoDollar, tail(vecLocked, 1),
        tail(vecLocked, 14), 0x12345679);
    // A packet of the locked SSRC whose SSRC has partly arrived is kept for
    // the next scan at the buffer start itself; one whose arrived SSRC bytes
    // differ is not. A length whose 0x80 is still to come is kept.
    Bytes vecPartly = Bytes{0xEE, 0xEE, 0xEE} + Bytes(vecLocked.begin() + 2, vecLocked.end() - 1);
    add("NoDollarKeepsPartlyArrivedPacketOfLockedSsrc", Routine::NoDollar, vecPartly,
        tail(vecPartly, 3), kSsrc);
    add("NoDollarDropsPartlyArrivedPacketOfOtherSsrc", Routine::NoDollar, vecPartly,
        tail(vecPartly, 14), 0x12340000);
    Bytes vecLengthOnly = Bytes(14, 0xEE) + Bytes{0x00, 0x0C};
    add("NoDollarKeepsTrailingLengthWhose0x80IsToCome", Routine::NoDollar, vecLengthOnly,
        {0x00, 0x0C}, kSsrc);

    // Mode 2: re-detection keeps every byte and may choose mode 1 or 3.
    // Before anything is recognised (as in these rows) a candidate counts
    // once the frame start behind its frame confirms it: a program stream
    // joined mid-pack may hold '$' 00 or repeated RTP-like bytes anywhere.
    const Bytes vecNextStart{0x00, 0x0C, 0x80};
    Bytes vecThree = Bytes{0xFF, 0xFF} + rtpFrame(1, kSsrc) + rtpFrame(2, kSsrc) + rtpFrame(3, kSsrc) +
                     vecNextStart;
    add("TypeLocksSsrcAtThirdVote", Routine::Type, vecThree, vecThree, 0, 3, kSsrc);
    // The third packet begins where the second, counted, ends, with its
    // SSRC: the start that packet announced, which needs no start behind.
    Bytes vecChained(vecThree.begin(), vecThree.end() - 1);
    add("TypeChainedThirdVoteCounts", Routine::Type, vecChained, vecChained, 0, 3, kSsrc);
    // Of another SSRC, the third packet needs the start behind it.
    Bytes vecTwoVotes = Bytes{0xFF, 0xFF} + rtpFrame(1, kSsrc) + rtpFrame(2, kSsrc) + rtpFrame(3, kSsrcB) +
                        Bytes{0x00, 0x0C};
    add("TypeUnconfirmedThirdVoteDoesNotCount", Routine::Type, vecTwoVotes, vecTwoVotes);
    Bytes vecAlternating = Bytes{0xFF, 0xFF} + rtpFrame(1, kSsrcA) + rtpFrame(2, kSsrcB) +
                           rtpFrame(3, kSsrcA) + rtpFrame(4, kSsrcB) + rtpFrame(5, kSsrcA) +
                           vecNextStart;
    add("TypeStreamsVoteSeparately", Routine::Type, vecAlternating, vecAlternating, 0, 3, kSsrcA);
    // The '$' candidate at offset 2 is confirmed by the two '$' starts behind
    // it (at 8 and 12).
    Bytes vecDollar14{0xFF, 0xFF, 0x24, 0x00, 0x00, 0x02, 0x41, 0x42, 0x24, 0x02, 0x00, 0x00, 0x24, 0x00};
    add("TypeDollarChoosesModeOne", Routine::Type, vecDollar14, vecDollar14, 0, 1);
    Bytes vecUnconfirmed = Bytes{0xFF, 0xFF, 0x24, 0x00, 0x00, 0x02, 0x41, 0x42, 0x25, 0x02} +
                           plainBytes(4, 1);
    add("TypeDollarNotConfirmedWaits", Routine::Type, vecUnconfirmed, vecUnconfirmed);
    Bytes vecDollar13(vecDollar14.begin(), vecDollar14.end() - 1);
    add("TypeThirteenBytesUnchanged", Routine::Type, vecDollar13, vecDollar13);
    Bytes vecOffsetOne =
        Bytes{0xFF, 0x24, 0x00, 0x00, 0x01, 0x41, 0x24, 0x00, 0x00, 0x00, 0x24, 0x00} + plainBytes(11, 2);
    add("TypeSeesPairAtOffsetOne", Routine::Type, vecOffsetOne, vecOffsetOne, 0, 1);
    // Two votes for A, then at offset 30 both a '$' 00 and an RTP candidate
    // (byte 32 is 0x80) that gives A its third vote: '$' is tested first but
    // is not confirmed (its frame ends beyond the buffer); the RTP packet
    // begins where A's second ends, so it counts and locks A. Of another
    // SSRC it would need the start behind it too, and nothing is decided.
    for (uint32_t ulTieSsrc : {kSsrcA, kSsrcB}) {
        Bytes vecTie = Bytes{0xFF, 0xFF} + rtpFrame(1, kSsrcA) + rtpFrame(2, kSsrcA) +
                       Bytes{0x24, 0x00, 0x80, 0x60} + plainBytes(6, 3) +
                       Bytes{(uint8_t)(ulTieSsrc >> 24), (uint8_t)(ulTieSsrc >> 16), (uint8_t)(ulTieSsrc >> 8),
                             (uint8_t)ulTieSsrc};
        if (ulTieSsrc == kSsrcA) {
            add("TypeChainedVoteBeatsUnconfirmedDollarAtSameOffset", Routine::Type, vecTie, vecTie, 0, 3, kSsrcA);
        } else {
            add("TypeUnconfirmedDollarAndVoteAtSameOffsetWait", Routine::Type, vecTie, vecTie);
        }
    }
    Bytes vecVotesFirst = vecThree + Bytes{0x24, 0x00} + plainBytes(12, 4);
    add("TypeThirdVoteBeforeDollar", Routine::Type, vecVotesFirst, vecVotesFirst, 0, 3, kSsrc);
    Bytes vecDollarAfterVotes = Bytes{0xFF, 0xFF} + rtpFrame(1, kSsrcA) + rtpFrame(2, kSsrcA) +
                                Bytes{0x24, 0x00} + rtpFrame(3, kSsrcA) +
                                Bytes{0x24, 0x00, 0x00, 0x00, 0x24, 0x00};
    add("TypeFirstDecisionWins", Routine::Type, vecDollarAfterVotes, vecDollarAfterVotes, 0, 1);
    add("TypeOneByteUnchanged", Routine::Type, {0x24}, {0x24});
    return v;
}

class ResyncTable : public ::testing::TestWithParam<ResyncRow> {};

TEST_P(ResyncTable, KeepsExpectedBytes) {
    const ResyncRow& r = GetParam();
    ParserSource ps;
    ParserDriver drv(ps.src);
    CTcpNetSourceTestPeer& peer = drv.peer();
    uint32_t ulInitMode =
        r.eRoutine == Routine::StreamBuf ? 1u : r.eRoutine == Routine::NoDollar ? 3u : 2u;
    peer.setResyncMode(ulInitMode);
    peer.setLockedSsrc(r.ulInitSsrc);
    if (!r.vecBytes.empty()) {
        ASSERT_EQ(peer.feed(r.vecBytes.data(), (uint32_t)r.vecBytes.size()), r.vecBytes.size());
    }

    LogCapture log;
    switch (r.eRoutine) {
        case Routine::StreamBuf: peer.resetParserStreamBuf(); break;
        case Routine::Type: peer.resetParserType(); break;
        case Routine::NoDollar: peer.resetParserNoDollarStreamBuf(); break;
    }
    EXPECT_TRUE(log.entries().empty());
    EXPECT_TRUE(drv.bufferedBytes() == r.vecKept)
        << drv.bufferedBytes().size() << " bytes kept, expected " << r.vecKept.size();
    EXPECT_EQ(peer.freeLen(), kBufSize - r.vecKept.size());
    if (r.vecKept.size() != r.vecBytes.size()) {
        EXPECT_EQ(peer.startAddr(), peer.bufStart());
    }
    drv.checkInvariants();
    EXPECT_EQ(peer.resyncMode(), r.ulMode);
    EXPECT_EQ(peer.lockedSsrc(), r.ulSsrc);
}

INSTANTIATE_TEST_SUITE_P(Examples, ResyncTable, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<ResyncRow>& info) {
                             return std::string(info.param.pszName);
                         });

// Kept bytes that start a '$' frame carrying an RTP packet of the locked
// SSRC are read by the parser as a length-prefixed frame: the same packet.
TEST(Resync, DollarFrameKeptInModeThreeIsDeliveredAsPrefixedFrame) {
    ParserSource ps;
    ParserDriver drv(ps.src);
    drv.peer().setResyncMode(3);
    drv.peer().setLockedSsrc(kSsrc);
    Bytes vecRtp = rtpPacket(5, 0x10, kSsrc, 12);
    Bytes vecFrame = dollarFrame(vecRtp, 0);
    drv.peer().feed(vecFrame.data(), (uint32_t)vecFrame.size());
    drv.peer().resetParserNoDollarStreamBuf();
    LogCapture log;
    ASSERT_EQ(drv.parseOnce(), (uint32_t)ERR_OK);
    EXPECT_TRUE(drv.packets().back() == vecRtp);
    EXPECT_EQ(drv.peer().streamType(), 2u);
    EXPECT_TRUE(log.entries().empty());
}

// Without a parse buffer every routine logs its invalid-state message and
// changes nothing.
TEST(Resync, RoutinesWithoutBufferLogAndChangeNothing) {
    CTcpNetSource src(kPortId, "parser");
    CTcpNetSourceTestPeer peer(src);
    LogCapture log;
    peer.resetParserStreamBuf();
    peer.setResyncMode(2);
    peer.resetParserType();
    peer.resetParserNoDollarStreamBuf();
    EXPECT_EQ(capturedMsgs(log), (std::vector<Msg>{resyncBadState("resetParserStreamBuf"),
                                                    resyncBadState("resetParserType"),
                                                    resyncBadState("resetParserNo$StreamBuf")}));
    EXPECT_EQ(peer.bufStart(), nullptr);
    EXPECT_EQ(peer.startAddr(), nullptr);
    EXPECT_EQ(peer.endAddr(), nullptr);
    EXPECT_EQ(peer.freeLen(), 0u);
    EXPECT_EQ(peer.resyncMode(), 2u);
    EXPECT_EQ(peer.lockedSsrc(), 0u);
}

}  // namespace
