// Regression rows for faults that the stream properties and the fuzz oracles
// found in the parser and its resynchronisation, each as the smallest stream
// of real-looking frames that shows it, at every cut that matters.
#include <gtest/gtest.h>

#include <random>

#include "log_capture.h"
#include "media_payloads.h"
#include "parser_harness.h"

using namespace qwtest;

namespace {

constexpr uint32_t kCapacity = 65536;
constexpr uint32_t kSsrc = 0x2A2B2C2D;

// A 188-byte MPEG-TS packet that begins a video PES with a PTS only, then an
// access unit delimiter, as TS muxers write: its "00 00 80 80 05" reads as an
// RTP header of SSRC 00 00 00 01 behind a 2-byte length.
Bytes tsPesStart(uint8_t ucCounter) {
    Bytes ts{0x47, 0x41, 0x00, (uint8_t)(0x10 | (ucCounter & 0x0F)), 0x00, 0x00, 0x01, 0xE0,
             0x00, 0x00, 0x80, 0x80, 0x05, 0x21, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
             0x00, 0x01, 0x09, 0xF0};
    while (ts.size() < 188) ts.push_back((uint8_t)(0x41 + (ts.size() * 7 + ucCounter) % 90));
    return ts;
}

// An RTP packet of MPEG-TS (PT 33) of about nLen bytes: whole TS packets,
// the last one cut to the length.
Bytes tsRtpPacket(uint16_t usSeq, size_t nLen) {
    Bytes p = rtpPacket(usSeq, 3000u * usSeq, kSsrc, 12, 33);
    for (uint8_t k = 0; p.size() < nLen; ++k) p = p + tsPesStart((uint8_t)(usSeq * 7 + k));
    p.resize(nLen);
    return p;
}

// An RTP packet of H.264 slice bytes (PT 96) of nLen bytes; no 24 and no 80
// in its payload, so that a test plants each RTP-like header it reads.
Bytes slicePacket(uint16_t usSeq, size_t nLen) {
    return rtpPacket(usSeq, 3000u * usSeq, kSsrc, 12) + Bytes{0x41, 0x9A} +
           plainBytes(nLen - 14, (uint8_t)usSeq);
}

// A stream longer than the buffer, received in pieces of nPiece bytes (0:
// as much as there is room for), each as large as the free space allows.
void feedAsReceived(ParserDriver& drv, const Bytes& wire, size_t nPiece) {
    std::vector<size_t> vecCuts;
    for (size_t n = nPiece; nPiece != 0 && n < wire.size(); n += nPiece) vecCuts.push_back(n);
    drv.receive(wire, vecCuts);
}

// A length of 0-11 cannot hold an RTP header: in a stream recognised as
// RFC 4571 such a start ("00 00 80" in the rest of a cut H.264 slice, say) is
// a framing error, reported once, and the packets behind it all arrive.
TEST(FoundFaults, ShortRfc4571LengthIsAFramingError) {
    for (uint8_t ucLen = 0; ucLen < 12; ++ucLen) {
        for (size_t nPiece : {0, 7}) {
            Bytes vecFirst = rtpPacket(1, 160, kSsrc, 40);
            std::vector<Bytes> vecBehind;
            Bytes wire = prefixedFrame(vecFirst);
            wire = wire + Bytes{0x00, ucLen, 0x80, 0x9A, 0x21, 0x65, 0x88, 0x84} + plainBytes(24, 3);
            for (uint16_t usSeq = 2; usSeq < 6; ++usSeq) {
                vecBehind.push_back(rtpPacket(usSeq, 160u * usSeq, kSsrc, 60 + usSeq));
                wire = wire + prefixedFrame(vecBehind.back());
            }
            ParserSource ps;
            ParserDriver drv(ps.src, kCapacity);
            LogCapture log;
            drv.arrive(wire, nPiece);
            std::vector<Bytes> vecWant{vecFirst};
            vecWant.insert(vecWant.end(), vecBehind.begin(), vecBehind.end());
            EXPECT_EQ(drv.packets(), vecWant) << "length " << (int)ucLen << ", pieces " << nPiece;
            std::vector<Msg> vecMsgs = capturedMsgs(log);
            ASSERT_FALSE(vecMsgs.empty());
            EXPECT_EQ(vecMsgs.front(), badLength(ucLen)) << "length " << (int)ucLen;
            EXPECT_EQ(drv.peer().lockedSsrc(), kSsrc);
        }
    }
}

// RTCP sender reports on an odd channel behind a burst, '$' stream in the
// default mode: a receive that ends inside a report whose NTP fraction holds
// 80 leaves bytes such as "7E 12 80 .." at the buffer start once the scan has
// discarded the report's first part. They continue what the scan discarded:
// no frame start of their own, and every frame behind arrives.
TEST(FoundFaults, BytesBehindAScanThatDiscardedAllContinueIt) {
    auto senderReport = [](uint8_t ucSeconds) {
        return Bytes{0x80, 0xC8, 0x00, 0x06, 0x2A, 0x2B, 0x2C, 0x2D, 0xE9, 0xA2, 0x7E, ucSeconds,
                     0x80, 0x00, 0x00, 0x00, 0x00, 0x01, 0x5F, 0x90, 0x00, 0x00, 0x00, 0x2A,
                     0x00, 0x00, 0x3A, 0x98, 0x81, 0xCA, 0x00, 0x03, 0x2A, 0x2B, 0x2C, 0x2D,
                     0x01, 0x04, 'c', 'a', 'm', '1', 0x00, 0x00};
    };
    std::vector<Bytes> vecFrames;
    Bytes wire;
    auto frame = [&](uint16_t usSeq, size_t nLen) {
        vecFrames.push_back(rtpPacket(usSeq, 3000u * usSeq, kSsrc, nLen));
        wire = wire + dollarFrame(vecFrames.back(), 0);
    };
    uint16_t usSeq = 1;
    for (int i = 0; i < 3; ++i) frame(usSeq++, 40);
    wire = wire + plainBytes(41, 5);
    for (int i = 0; i < 3; ++i) frame(usSeq++, 40);
    wire = wire + plainBytes(1, 6);
    size_t nReports = wire.size();
    wire = wire + dollarFrame(senderReport(0x12), 1) + dollarFrame(senderReport(0x13), 1);
    size_t nBig = wire.size();
    frame(usSeq++, 704);
    for (int i = 0; i < 6; ++i) frame(usSeq++, 40 + 13 * i);
    for (size_t nCut = nReports; nCut < nBig + 10; ++nCut) {
        for (size_t nNext = nCut + 1; nNext < nCut + 10; ++nNext) {
            ParserSource ps;
            ParserDriver drv(ps.src, kCapacity);
            LogCapture log(QW_LOG_ERROR);
            drv.receive(wire, {nCut, nNext});
            ASSERT_EQ(drv.packets(), vecFrames) << "cuts at " << nCut << " and " << nNext;
        }
    }
}

// RFC 4571 MPEG-TS in RTP, a packet, a burst, a long packet whose PES headers
// read as RTP headers, three packets, end of stream: the headers inside the
// long packet are payload, not votes, and every packet arrives by the end of
// the stream, however the long packet is cut.
TEST(FoundFaults, RtpHeadersInsideACountedPacketAreNoVotes) {
    std::vector<Bytes> vecPackets;
    Bytes wire;
    auto packet = [&](uint16_t usSeq, size_t nLen) {
        vecPackets.push_back(tsRtpPacket(usSeq, nLen));
        wire = wire + prefixedFrame(vecPackets.back());
    };
    packet(1, 40);
    wire = wire + plainBytes(181, 7);
    size_t nLong = wire.size();
    packet(2, 1283);
    for (uint16_t usSeq = 3; usSeq < 6; ++usSeq) packet(usSeq, 40);
    for (size_t nCut = nLong; nCut < nLong + 24; ++nCut) {
        ParserSource ps;
        ParserDriver drv(ps.src, kCapacity);
        LogCapture log(QW_LOG_ERROR);
        drv.receive(wire, {nCut, nCut + 1});
        EXPECT_EQ(drv.packets(), vecPackets) << "cut at " << nCut;
        EXPECT_EQ(drv.peer().lockedSsrc(), kSsrc) << "cut at " << nCut;
    }
}

// RFC 4571 behind a burst, the last three packets of the stream: bytes of
// the second's payload read as an RTP header ("00 LL 80 9A") whose length
// ends inside the third's payload, where another such header confirms it.
// Counted, it covers the third packet's start, which begins where the
// second, counted, ends: the third continues its SSRC's chain and votes, so
// the SSRC locks and every packet arrives by the end of the stream.
TEST(FoundFaults, PacketWhereTheLastCountedEndsVotesInsideAnother) {
    Bytes vecFirst = slicePacket(1, 60);
    Bytes vecHead = prefixedFrame(vecFirst) + plainBytes(97, 9);
    size_t nSecond = vecHead.size() + 42;
    size_t nThird = nSecond + 42;
    for (size_t nAt = nSecond + 16; nAt < nThird; nAt += 11) {
        for (size_t nEnd = nThird + 16; nEnd + 3 <= nThird + 42; ++nEnd) {
            std::vector<Bytes> vecPackets{vecFirst, slicePacket(2, 40), slicePacket(3, 40),
                                          slicePacket(4, 40)};
            Bytes vecFake{0x00, (uint8_t)(nEnd - nAt - 2), 0x80, 0x9A};
            std::copy(vecFake.begin(), vecFake.end(), vecPackets[2].begin() + (long)(nAt - nSecond - 2));
            Bytes vecConfirm{0x00, 0x30, 0x80};
            std::copy(vecConfirm.begin(), vecConfirm.end(), vecPackets[3].begin() + (long)(nEnd - nThird - 2));
            Bytes wire = vecHead;
            for (size_t k = 1; k < vecPackets.size(); ++k) wire = wire + prefixedFrame(vecPackets[k]);
            for (size_t nCut = nSecond; nCut < wire.size(); ++nCut) {
                ParserSource ps;
                ParserDriver drv(ps.src, kCapacity);
                LogCapture log(QW_LOG_ERROR);
                drv.receive(wire, {nCut, nCut + 1});
                ASSERT_EQ(drv.packets(), vecPackets) << "header at " << nAt << " ending at " << nEnd
                                                     << ", cut at " << nCut;
                EXPECT_EQ(drv.peer().lockedSsrc(), kSsrc);
            }
        }
    }
}

// RFC 4571: a short burst in front of a packet whose length's low byte is
// 80 (384, 640, 1152 bytes). The burst's last byte and that length read as
// an RTP header of a packet of kilobytes, counted as the first vote. The
// packets it covers each begin where the one before ends: the first votes
// once the second confirms it, the second and third go on with its SSRC's
// chain. The SSRC locks before the end of the stream, or before a buffer's
// worth of garbage behind them fills the buffer, and every packet arrives.
TEST(FoundFaults, PacketsInsideAStrayLengthVoteAlongTheirChain) {
    for (size_t nBurst : {3, 5}) {
        for (uint8_t ucLast : {0x41, 0x9B, 0xFE}) {
            for (size_t nFirst : {0x180, 0x280, 0x480}) {
                for (bool bGarbageBehind : {false, true}) {
                    std::vector<Bytes> vecPackets{slicePacket(1, 60), slicePacket(2, nFirst),
                                                  slicePacket(3, 500), slicePacket(4, 90)};
                    Bytes wire = prefixedFrame(vecPackets[0]) + plainBytes(nBurst - 1, 11) + Bytes{ucLast};
                    std::vector<size_t> vecStarts;
                    for (size_t k = 1; k < vecPackets.size(); ++k) {
                        vecStarts.push_back(wire.size());
                        wire = wire + prefixedFrame(vecPackets[k]);
                    }
                    if (bGarbageBehind) {
                        wire = wire + plainBytes(kBufSize, 5);
                        for (uint16_t usSeq = 5; usSeq < 8; ++usSeq) {
                            vecPackets.push_back(slicePacket(usSeq, 40 + usSeq));
                            wire = wire + prefixedFrame(vecPackets.back());
                        }
                    }
                    std::vector<size_t> vecCuts;
                    for (size_t n = vecStarts[0] - nBurst - 1; n < vecStarts[0] + 16; ++n) vecCuts.push_back(n);
                    for (size_t nStart : {vecStarts[1], vecStarts[2]}) {
                        for (size_t n = nStart - 4; n < nStart + 16; ++n) vecCuts.push_back(n);
                    }
                    for (size_t nCut : vecCuts) {
                        ParserSource ps;
                        ParserDriver drv(ps.src, kCapacity);
                        LogCapture log(QW_LOG_ERROR);
                        drv.receive(wire, {nCut, nCut + 1});
                        ASSERT_EQ(drv.packets(), vecPackets)
                            << "burst " << nBurst << " ending in " << (int)ucLast << ", first " << nFirst
                            << (bGarbageBehind ? ", garbage behind" : "") << ", cut at " << nCut;
                        EXPECT_EQ(drv.peer().lockedSsrc(), kSsrc);
                        EXPECT_EQ(drv.peer().resyncMode(), 3u);
                    }
                }
            }
        }
    }
}

// A '$' stream whose first bytes fill the buffer before anything is
// recognised (given up), then a frame that carries a pack header and a
// frame too long for the buffer to hold the two '$' starts that would
// confirm the first: the pack header lies inside a frame that nothing in the
// buffer can refute, so it is no program stream start. Nothing is passed
// through, no packet is made up, and the frames behind arrive.
TEST(FoundFaults, PackHeaderInAFrameNothingRefutesIsNoProgramStream) {
    for (uint32_t ulLead : {65528u + 1265u, 65528u + 3586u}) {
        for (size_t nPiece : {(size_t)0, (size_t)1320}) {
            Bytes wire(ulLead);
            for (uint32_t i = 0; i < ulLead; ++i) wire[i] = (uint8_t)(0x30 + (i * 7) % 0x40);
            Bytes vecPackFrame = packStart() + plainBytes(22, 1);
            std::vector<Bytes> vecFrames{vecPackFrame, plainBytes(65476, 2)};
            for (uint8_t k = 0; k < 6; ++k) vecFrames.push_back(plainBytes(40 + k, (uint8_t)(3 + k)));
            for (const Bytes& f : vecFrames) wire = wire + dollarFrame(f, 0);
            ParserSource ps;
            ParserDriver drv(ps.src, kCapacity);
            LogCapture log(QW_LOG_ERROR);
            feedAsReceived(drv, wire, nPiece);
            EXPECT_EQ(drv.peer().psStream(), 0u) << "leading " << ulLead << ", pieces " << nPiece;
            std::vector<Bytes> vecTail(vecFrames.begin() + 3, vecFrames.end());
            ASSERT_GE(drv.packets().size(), vecTail.size());
            for (const Bytes& p : drv.packets()) {
                EXPECT_NE(std::find(vecFrames.begin(), vecFrames.end(), p), vecFrames.end())
                    << "made-up packet of " << p.size() << " bytes, leading " << ulLead;
            }
            EXPECT_EQ(std::vector<Bytes>(drv.packets().end() - (long)vecTail.size(), drv.packets().end()),
                      vecTail);
        }
    }
}

// A program stream behind more unplaceable bytes than the buffer holds, its
// first pack header among the buffer's last bytes: the bytes that decide it
// (the rest of the header, its stuffing and the start code behind) lie
// beyond the full buffer. The give-up keeps the pack header, and the stream
// is passed through byte for byte from it, at every offset near the end and
// every stuffing length.
TEST(FoundFaults, PackHeaderCutByAFullBufferIsKept) {
    qwtest::MediaBytes objMedia(31);
    Bytes vecProgram(40000);
    objMedia.programStream(vecProgram.data(), vecProgram.size());
    for (uint8_t ucStuffing : {0, 3, 7}) {
        Bytes vecPack = packStart();
        vecPack[13] = (uint8_t)(0xF8 | ucStuffing);
        vecPack.insert(vecPack.begin() + 14, ucStuffing, 0xFF);
        vecPack.resize(vecPack.size() - 4);  // the program's own pack start code follows
        for (uint32_t ulFromEnd = 1; ulFromEnd <= 30; ++ulFromEnd) {
            uint32_t ulLead = kBufSize - ulFromEnd;
            Bytes wire = plainBytes(ulLead, 5) + vecPack + vecProgram;
            for (size_t nPiece : {(size_t)0, (size_t)1320}) {
                ParserSource ps;
                ParserDriver drv(ps.src, kCapacity);
                LogCapture log;
                feedAsReceived(drv, wire, nPiece);
                std::string strCase = "pack " + std::to_string(ulFromEnd) + " bytes before the end, " +
                                      std::to_string(ucStuffing) + " stuffing, pieces " +
                                      std::to_string(nPiece);
                EXPECT_EQ(drv.peer().psStream(), 1u) << strCase;
                Bytes vecAll = concat(drv.packets());
                Bytes vecWant(wire.begin() + ulLead, wire.end());
                ASSERT_LE(vecAll.size(), vecWant.size()) << strCase;
                EXPECT_LE(vecWant.size() - vecAll.size(), 4u) << strCase;
                EXPECT_TRUE(std::equal(vecAll.begin(), vecAll.end(), vecWant.begin())) << strCase;
                // Given up only when the buffer cuts the pack start, which
                // it then keeps (the last two bytes are kept in any case).
                bool bCut = ulFromEnd < vecPack.size() + 4;
                Msg stGiveUp{3, 1, parserHead() + " parse buffer full of bytes no framing can place, " +
                                       std::to_string(std::min(ulLead, kBufSize - 2)) + " bytes dropped."};
                size_t nGiveUps = 0;
                for (const Msg& m : capturedMsgs(log)) {
                    if (m.text.find("parse buffer full") == std::string::npos) continue;
                    ++nGiveUps;
                    EXPECT_EQ(m, stGiveUp) << strCase;
                }
                EXPECT_EQ(nGiveUps, bCut ? 1u : 0u) << strCase;
            }
        }
    }
}

}  // namespace

namespace {

// Where the packets delivered first differ from the frames sent, or a
// packet nobody sent ("" if the packets are a run of the frames, in order).
std::string runOfFrames(const std::vector<Bytes>& vecGot, const std::vector<Bytes>& vecSent) {
    if (vecGot.empty()) return "";
    auto it = std::find(vecSent.begin(), vecSent.end(), vecGot.front());
    if (it == vecSent.end()) return "made-up packet of " + std::to_string(vecGot.front().size()) + " bytes";
    for (size_t k = 0; k < vecGot.size(); ++k, ++it) {
        if (it == vecSent.end() || *it != vecGot[k]) return "packet " + std::to_string(k) + " out of the run";
    }
    return "";
}

// Feeds the wire to a fresh parser whole (iCut 0), in 1,400-byte receives
// (1) or in random receives of 1-70,000 bytes (2), and checks that the
// packets are a run of the frames sent, in order, and what one receive gives
// (*pvecWhole, set by the whole run). Returns the packets.
std::vector<Bytes> runInCut(const Bytes& wire, int iCut, std::mt19937& gen, const std::vector<Bytes>& vecSent,
                            std::vector<Bytes>* pvecWhole, const std::string& strCase) {
    std::vector<size_t> vecCuts;
    for (size_t n = 0; iCut != 0 && n < wire.size();) {
        n += iCut == 1 ? 1400 : 1 + gen() % 70000;
        vecCuts.push_back(n);
    }
    ParserSource ps;
    ParserDriver drv(ps.src, kCapacity);
    LogCapture log(QW_LOG_ERROR);
    drv.receive(wire, vecCuts);
    EXPECT_EQ(drv.peer().psStream(), 0u) << strCase;
    EXPECT_EQ(runOfFrames(drv.packets(), vecSent), "") << strCase;
    if (iCut == 0) *pvecWhole = drv.packets();
    EXPECT_TRUE(drv.packets() == *pvecWhole) << strCase << ": not what one receive gives";
    return drv.packets();
}

// A program stream carried in large RTP packets (a pack header at the start
// of each payload), behind stray bytes that hold a start code prefix: a pack
// header inside a packet whose confirmation lies beyond the buffer is
// payload, not a stream start. Nothing is passed through raw and nothing is
// made up; in RFC 4571 the packets reached by a chain of packets counted
// lock their SSRC, and every packet arrives. Whole, in 1,400-byte receives
// and in random receives of 1-70,000 bytes, with the same packets.
TEST(FoundFaults, PackHeaderInALongRtpPacketIsNoStreamStart) {
    struct Case {
        bool bDollar;
        size_t nPacket;
        bool bAllArrive;
    };
    // Longer packets still lose their covering start to a full buffer's
    // give-up (docs/reliability.md gives the bound).
    const Case aCases[] = {{false, 22012, true}, {false, 26012, true}, {false, 32012, true},
                           {true, 24000, false}, {true, 33000, false}};
    for (const Case& c : aCases) {
        qwtest::MediaBytes objMedia((uint32_t)c.nPacket);
        std::vector<Bytes> vecSent;
        Bytes wire{0x41, 0x42, 0x43, 0x00, 0x00, 0x01, 0xBA, 0x44, 0x00};
        for (uint16_t usSeq = 1; usSeq <= 8; ++usSeq) {
            Bytes p = rtpPacket(usSeq, 3600u * usSeq, kSsrc, 12) + objMedia.make(PayloadKind::PsPack, c.nPacket - 12);
            vecSent.push_back(p);
            wire = wire + (c.bDollar ? dollarFrame(p, 0) : prefixedFrame(p));
        }
        std::vector<Bytes> vecWhole;
        std::mt19937 gen((uint32_t)c.nPacket);
        for (int iCut = 0; iCut < 3; ++iCut) {
            std::string strCase = std::string(c.bDollar ? "'$'" : "RFC 4571") + " packets of " +
                                  std::to_string(c.nPacket) + ", cut " + std::to_string(iCut);
            std::vector<Bytes> vecGot = runInCut(wire, iCut, gen, vecSent, &vecWhole, strCase);
            if (c.bAllArrive) {
                EXPECT_EQ(vecGot.size(), vecSent.size()) << strCase;
            }
        }
    }
}

}  // namespace

namespace {

// Frames of 15,012 bytes whose payloads each hold 20 '$'-like or
// length-like starts of any length, behind 3 stray bytes: re-detection
// passes many candidates whose confirmation has not arrived, the real frame
// start among them with its confirmation a whole frame ahead. Every frame arrives, the
// same whole, in 1,400-byte receives and in random receives of 1-70,000
// bytes, in both framings and with fakes of either kind, at any positions.
TEST(FoundFaults, ManyPendingCandidatesDoNotHideTheFrameStart) {
    for (bool bDollar : {true, false}) {
        for (int iFake = 0; iFake < 2; ++iFake) {
            for (uint32_t ulSeed = 1; ulSeed <= 4; ++ulSeed) {
                std::mt19937 gen(ulSeed * 7 + (uint32_t)iFake);
                std::vector<Bytes> vecSent;
                Bytes wire{0x41, 0x7E, 0x9B};
                for (uint16_t usSeq = 1; usSeq <= 30; ++usSeq) {
                    Bytes p = slicePacket(usSeq, 15012);
                    // Seed 1: a cluster of short fakes ending at a 1,400-byte
                    // receive's end, all waiting at once; else anywhere.
                    size_t nHead = wire.size() + (bDollar ? 4 : 2);
                    size_t nCluster = ((nHead + 7000) / 1400) * 1400 - nHead - 20 * 5;
                    for (int k = 0; k < 20; ++k) {
                        size_t nAt = ulSeed == 1 ? nCluster + 5 * (size_t)k : 14 + gen() % (p.size() - 40);
                        uint8_t ucHigh = ulSeed == 1 ? 0x01 : (uint8_t)(gen() % 0xF0);
                        uint8_t ucLow = ulSeed == 1 ? 0x00 : (uint8_t)(12 + gen() % 200);
                        Bytes vecFake = iFake == 0 ? Bytes{0x24, 0x00, ucHigh, ucLow}
                                                   : Bytes{ucHigh, ucLow, 0x80, 0x60};
                        std::copy(vecFake.begin(), vecFake.end(), p.begin() + (long)nAt);
                    }
                    vecSent.push_back(p);
                    wire = wire + (bDollar ? dollarFrame(p, 0) : prefixedFrame(p));
                }
                std::vector<Bytes> vecWhole;
                for (int iCut = 0; iCut < 3; ++iCut) {
                    std::string strCase = std::string(bDollar ? "'$'" : "RFC 4571") +
                                          (iFake == 0 ? ", '$'-like" : ", length-like") + " fakes, seed " +
                                          std::to_string(ulSeed) + ", cut " + std::to_string(iCut);
                    EXPECT_EQ(runInCut(wire, iCut, gen, vecSent, &vecWhole, strCase).size(), vecSent.size())
                        << strCase;
                }
            }
        }
    }
}

// On one connection: RFC 4571 packets recognised from the first byte, stray
// bytes, then a '$' sender whose video (channel 0) and audio (channel 2)
// carry SSRCs of their own, as an RTSP server interleaves them, with bursts
// of garbage in front of video frames. Re-detection after RFC 4571 lets the
// '$' starts vote, so the recovery scans for '$' frames rather than for the
// RTP headers inside them, which would lock the audio SSRC and lose the
// video frame behind each burst: every frame of both channels arrives,
// the same whole, in 1,400-byte receives and in random receives of 1-70,000
// bytes.
TEST(FoundFaults, DollarSenderBehindRfc4571KeepsEveryChannel) {
    constexpr uint32_t kSsrcVideo = 0x1F2E3D4C;
    constexpr uint32_t kSsrcAudio = 0x6B5A4938;
    for (PayloadKind eKind : {PayloadKind::H264, PayloadKind::Hostile, PayloadKind::Ts}) {
        for (uint32_t ulSeed = 1; ulSeed <= 3; ++ulSeed) {
            std::mt19937 gen(ulSeed);
            MediaBytes objMedia(ulSeed);
            std::vector<Bytes> vecSent;
            Bytes wire;
            for (uint16_t usSeq = 1; usSeq <= 6; ++usSeq) {
                vecSent.push_back(rtpPacket(usSeq, 3000u * usSeq, kSsrc, 12) +
                                  objMedia.make(eKind, 200 + gen() % 1200));
                wire = wire + prefixedFrame(vecSent.back());
            }
            wire = wire + Bytes{0x41, 0x7E, 0x9B};
            for (uint16_t usSeq = 1; usSeq <= 40; ++usSeq) {
                // A video frame first, then three audio frames, so that RTP
                // votes would lock the audio SSRC; then the two alternate,
                // with bursts of garbage in front of video frames.
                bool bAudio = usSeq != 1 && (usSeq <= 4 || usSeq % 2 == 1);
                Bytes p = bAudio ? rtpPacket(usSeq, 160u * usSeq, kSsrcAudio, 12, 97) +
                                       objMedia.make(PayloadKind::Random, 160 + gen() % 100)
                                 : rtpPacket(usSeq, 3000u * usSeq, kSsrcVideo, 12) +
                                       objMedia.make(eKind, 300 + gen() % 1100);
                if (usSeq % 10 == 0) wire = wire + plainBytes(100 + gen() % 1000, (uint8_t)usSeq);
                vecSent.push_back(p);
                wire = wire + dollarFrame(p, bAudio ? 2 : 0);
            }
            std::vector<Bytes> vecWhole;
            for (int iCut = 0; iCut < 3; ++iCut) {
                std::string strCase = std::string(payloadKindName(eKind)) + ", seed " + std::to_string(ulSeed) +
                                      ", cut " + std::to_string(iCut);
                EXPECT_EQ(runInCut(wire, iCut, gen, vecSent, &vecWhole, strCase).size(), vecSent.size())
                    << strCase;
            }
        }
    }
}

}  // namespace

namespace {

// Stray bytes holding a short '$' 00 start that the starts behind it refute,
// then a '$' stream: re-detection chooses the '$' scan on the real frame's
// confirmed start, and the stream starts there, not at the refuted start
// before it (a 1- to 3-byte packet nobody sent). Before anything was
// recognised and after an RFC 4571 stream, at every offset of the fake in
// the stray bytes, in every cut.
TEST(FoundFaults, DollarScanStartsAtTheConfirmedFrameNotARefutedOneBeforeIt) {
    for (bool bAfterRfc4571 : {false, true}) {
        for (size_t nBefore = 1; nBefore <= 6; ++nBefore) {
            for (uint8_t ucFakeLen = 1; ucFakeLen <= 3; ++ucFakeLen) {
                Bytes wire = bAfterRfc4571 ? prefixedFrame(slicePacket(1, 200)) : Bytes{};
                Bytes vecStrays = repeatByte(0x3B, nBefore) + Bytes{0x24, 0x00, 0x00, ucFakeLen} +
                                  Bytes{0x41, 0x9A, 0x5C, 0x07, 0x6E};
                wire = wire + vecStrays;
                std::vector<Bytes> vecSent;
                if (bAfterRfc4571) vecSent.push_back(slicePacket(1, 200));
                for (uint16_t usSeq = 2; usSeq <= 12; ++usSeq) {
                    vecSent.push_back(slicePacket(usSeq, 300));
                    wire = wire + dollarFrame(vecSent.back(), 0);
                }
                std::mt19937 gen(nBefore * 7 + ucFakeLen);
                std::vector<Bytes> vecWhole;
                std::string strCase = std::string(bAfterRfc4571 ? "after RFC 4571" : "first bytes") +
                                      ", fake of " + std::to_string(ucFakeLen) + " behind " +
                                      std::to_string(nBefore) + " strays";
                for (int iCut = 0; iCut < 3; ++iCut) {
                    std::vector<Bytes> vecGot = runInCut(wire, iCut, gen, vecSent, &vecWhole, strCase);
                    // Whole or cut, only the first '$' frame may be lost to the strays.
                    EXPECT_GE(vecGot.size() + 1, vecSent.size()) << strCase << ", cut " << iCut;
                }
            }
        }
    }
}

}  // namespace
