// A sender that changes: a camera restarted with a new SSRC and sequence,
// another sender of another framing on the next connection, joined inside a
// frame. What one connection taught the parser (the framing recognised, the
// recovery chosen, the SSRC locked) ends with it, so the next sender's frames
// all arrive whatever came before; on one connection a recovery that looks in
// vain for a buffer's worth of bytes starts again, and the new sender's
// packets take over. Every case is fed in 1,400-byte receives and in random
// receives of 1-70,000 bytes, and both must give the same packets.
#include <gtest/gtest.h>

#include <random>

#include "log_capture.h"
#include "parser_harness.h"
#include "stream_model.h"

using namespace qwtest;

namespace {

constexpr uint32_t kCapacity = 65536;
constexpr uint32_t kSsrcA = 0x5EED1234;
constexpr uint32_t kSsrcB = 0x7A11C0DE;

std::vector<size_t> randomCuts(size_t nSize, uint32_t ulSeed, size_t nMaxGap) {
    std::mt19937 gen(ulSeed);
    std::vector<size_t> v;
    for (size_t at = 1 + gen() % nMaxGap; at < nSize; at += 1 + gen() % nMaxGap) v.push_back(at);
    return v;
}

// The two cuts every case is fed in.
std::vector<size_t> cutsOf(int iCut, size_t nSize, uint32_t ulSeed) {
    if (iCut == 1) return randomCuts(nSize, ulSeed, 70000);
    std::vector<size_t> v;
    for (size_t n = 1400; n < nSize; n += 1400) v.push_back(n);
    return v;
}

const char* cutName(int iCut) { return iCut == 0 ? "1400-byte receives" : "random receives"; }

// The first packet of the stream that tears it: a frame of the framing,
// cut after nKeep of its bytes.
Bytes tornFrame(ModelFraming e, uint32_t ulSsrc, size_t nKeep) {
    Bytes vecPacket = rtpPacket(4000, 90000, ulSsrc, 3000);
    Bytes vecFrame = e == ModelFraming::Dollar ? dollarFrame(vecPacket, 0) : prefixedFrame(vecPacket);
    vecFrame.resize(nKeep);
    return vecFrame;
}

// A source opened in the server role, as a host opens it; closing and
// opening it again ends one connection's parse state as a reconnect does.
class SenderChange : public ::testing::Test {
protected:
    CTcpNetSource m_src{kPortId, "sender-change"};

    void open() {
        ASSERT_EQ(m_src.initSource(PROTOCOL_TCP_SERVER), (uint32_t)ERR_OK);
        m_src.setLocalAddr("127.0.0.1", 0);
        m_src.setRemoteAddr("", 0);
        ASSERT_EQ(m_src.openDestSource(), (uint32_t)ERR_OK);
    }
};

struct Change {
    ModelFraming eFirst, eNext;
};

std::string changeName(const Change& c) {
    return std::string(modelFramingName(c.eFirst)) + " then " + modelFramingName(c.eNext);
}

std::string caseName(const Change& c, uint32_t ulSeed, int iCut) {
    return changeName(c) + ", seed " + std::to_string(ulSeed) + ", " + cutName(iCut);
}

// A sender behind one stray byte: the recovery chooses its scan and, for
// RFC 4571, locks SSRC A.
ModelStream settledSender(ModelFraming e, uint32_t ulSeed, std::mt19937& gen) {
    ModelStream s(e, ulSeed, kAllPayloadKinds[ulSeed % 7], ModelStart{ModelStart::Strays, 1}, kSsrcA);
    for (int i = 0; i < 20; ++i) s.frame(12 + gen() % 1400);
    return s;
}

const Change kChanges[] = {
    {ModelFraming::Prefixed, ModelFraming::Dollar},
    {ModelFraming::Dollar, ModelFraming::Prefixed},
    {ModelFraming::Prefixed, ModelFraming::Prefixed},
    {ModelFraming::Dollar, ModelFraming::Dollar},
};

// The first sender begins with a stray byte (the recovery chooses its scan
// and, for RFC 4571, locks SSRC A) and is cut inside a frame; after the close
// and open the next one, SSRC B, is joined inside a frame. Every frame of the
// next sender arrives but what the oracle excuses in the frame it was joined
// in, and nothing made up, for camera-like packets and for 9,000-byte ones.
TEST_F(SenderChange, NextConnectionStartsAfresh) {
    LogCapture log(QW_LOG_ERROR);
    for (const Change& c : kChanges) {
        for (uint32_t ulSeed = 1; ulSeed <= 8; ++ulSeed) {
            std::mt19937 gen(ulSeed);
            ModelStream objFirst = settledSender(c.eFirst, ulSeed, gen);
            Bytes vecFirst = objFirst.wire() + tornFrame(c.eFirst, kSsrcA, 1 + gen() % 2000);
            size_t nJoin = 1 + gen() % 3000;
            ModelStream objNext(c.eNext, ulSeed + 100, kAllPayloadKinds[(ulSeed + 3) % 7],
                                ModelStart{ModelStart::InsideFrame, nJoin}, kSsrcB);
            size_t nMax = ulSeed % 2 == 0 ? 9000 : 1400;
            for (int i = 0; i < 60; ++i) objNext.frame(nMax - gen() % 200);
            objNext.finish();
            std::vector<Bytes> vecByCut[2];
            for (int iCut = 0; iCut < 2; ++iCut) {
                std::string strCase = caseName(c, ulSeed, iCut);
                ASSERT_NO_FATAL_FAILURE(open());
                ParserDriver drv(m_src, kCapacity);
                drv.receive(vecFirst, cutsOf(iCut, vecFirst.size(), ulSeed));
                ASSERT_EQ(objFirst.check(drv.packets(), false), "") << strCase;
                m_src.closeDestSource();
                ASSERT_NO_FATAL_FAILURE(open());
                drv.clearPackets();
                const Bytes& w = objNext.wire();
                drv.receive(w, cutsOf(iCut, w.size(), ulSeed + 7));
                ASSERT_EQ(objNext.check(drv.packets(), true), "") << strCase;
                vecByCut[iCut] = drv.packets();
                m_src.closeDestSource();
            }
            EXPECT_TRUE(vecByCut[0] == vecByCut[1]) << changeName(c) << ", seed " << ulSeed;
        }
    }
}

// On one connection: a sender the recovery has settled on (a stray byte in
// front; for RFC 4571, SSRC A locked), a torn frame, then a restarted sender
// (SSRC B, a new sequence), of the same or the other framing. The restarted
// sender's packets take over: at most a buffer's worth of its bytes (and the
// packets re-detection counts) is lost, every packet after that arrives in
// order, nothing is made up, and both cuts give the same packets.
// Disabled: the scan in force does not yet give up what it looks for on the
// same connection. Giving up after a buffer's worth of discarded bytes since
// the last frame let this pass, but also lost frames of a sender that never
// changed (RFC 4571 streams with many bursts, found by both fuzz targets), so
// it is not built in; run with --gtest_also_run_disabled_tests.
TEST_F(SenderChange, DISABLED_RestartedSenderTakesOverOnOneConnection) {
    LogCapture log(QW_LOG_ERROR);
    // A '$' sender first is left out: its scan locks nothing and meets '$' 00
    // in the next sender's payloads, reading what follows as a frame, as it
    // does behind any burst (the burst properties cover that).
    const Change aChanges[] = {
        {ModelFraming::Prefixed, ModelFraming::Prefixed},
        {ModelFraming::Prefixed, ModelFraming::Dollar},
    };
    for (const Change& c : aChanges) {
        for (uint32_t ulSeed = 1; ulSeed <= 8; ++ulSeed) {
            std::mt19937 gen(ulSeed);
            ModelStream objFirst = settledSender(c.eFirst, ulSeed, gen);
            ModelStream objNext(c.eNext, ulSeed + 200, kAllPayloadKinds[(ulSeed + 5) % 7],
                                ModelStart(), kSsrcB);
            for (int i = 0; i < 120; ++i) objNext.frame(1400 - gen() % 300);
            size_t nTorn = objFirst.wire().size();
            Bytes vecWire = objFirst.wire() + tornFrame(c.eFirst, kSsrcA, 5 + gen() % 2000);
            vecWire = vecWire + objNext.wire();
            // Every packet of the next sender that begins a buffer's worth
            // and four packets behind the tear arrives.
            size_t nMustFrom = 0;
            while (nMustFrom < objNext.frames().size() &&
                   objNext.frameStarts()[nMustFrom] < ModelStream::kParseBuffer + 4 * 1404) {
                ++nMustFrom;
            }
            std::vector<Bytes> vecByCut[2];
            for (int iCut = 0; iCut < 2; ++iCut) {
                std::string strCase = caseName(c, ulSeed, iCut);
                ASSERT_NO_FATAL_FAILURE(open());
                ParserDriver drv(m_src, kCapacity);
                drv.receive(vecWire, cutsOf(iCut, vecWire.size(), ulSeed));
                const std::vector<Bytes>& vecGot = drv.packets();
                size_t nFirst = objFirst.frames().size();
                ASSERT_GE(vecGot.size(), nFirst) << strCase;
                ASSERT_EQ(objFirst.check(std::vector<Bytes>(vecGot.begin(), vecGot.begin() + (long)nFirst), true), "")
                    << strCase;
                // The rest: a run of the next sender's packets, in order, up
                // to its last.
                std::vector<Bytes> vecRest(vecGot.begin() + (long)nFirst, vecGot.end());
                const std::vector<Bytes>& vecNext = objNext.frames();
                // The torn frame's header announces a frame that the restarted
                // sender's first bytes complete: that one packet is no loss of
                // the parser's.
                size_t nHead = c.eFirst == ModelFraming::Dollar ? 4 : 2;
                Bytes vecTornRead(vecWire.begin() + (long)(nTorn + nHead),
                                  vecWire.begin() + (long)std::min(vecWire.size(), nTorn + nHead + 3000));
                if (!vecRest.empty() && vecRest.front() == vecTornRead) vecRest.erase(vecRest.begin());
                ASSERT_FALSE(vecRest.empty()) << strCase << ": the restarted sender is never heard";
                auto it = std::find(vecNext.begin(), vecNext.end(), vecRest.front());
                ASSERT_NE(it, vecNext.end()) << strCase << ": made-up packet of " << vecRest.front().size() << " bytes";
                size_t nFrom = (size_t)(it - vecNext.begin());
                EXPECT_LE(nFrom, nMustFrom) << strCase;
                EXPECT_TRUE(std::vector<Bytes>(it, vecNext.end()) == vecRest)
                    << strCase << ": " << vecRest.size() << " packets from " << nFrom << " of "
                    << vecNext.size();
                vecByCut[iCut] = vecGot;
                m_src.closeDestSource();
            }
            EXPECT_TRUE(vecByCut[0] == vecByCut[1]) << changeName(c) << ", seed " << ulSeed;
        }
    }
}

}  // namespace
