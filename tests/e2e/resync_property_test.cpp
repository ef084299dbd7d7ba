// Resynchronisation properties over the whole read path: the plug-in loaded
// with dlopen, in both roles, reading a peer on 127.0.0.1 that sends streams
// of intact frames with real media payloads and garbage bursts in the three
// framings (stream_model.h), beginning with a frame, with stray bytes of any
// value or inside a frame. Each stream is sent whole, cut at random (seeded)
// and cut at every offset near a burst; a cut is the end of the bytes
// buffered, as the peer sends the next piece only once the plug-in has taken
// the last from the kernel and a read has found no complete frame. The host
// must get every frame sent, from the first after each burst, intact, in
// order, and nothing else (but what the model excuses); a program stream
// byte for byte from its first pack. Each burst is reported at level 3, and
// only as often as it spans receives. A close and an open at a held state
// leave nothing of the old stream behind.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <tuple>

#include "e2e_support.h"
#include "log_capture.h"
#include "model_report.h"
#include "stream_model.h"

using namespace qwtest;

namespace {

std::vector<size_t> randomCuts(size_t nSize, uint32_t ulSeed, size_t nMaxGap) {
    std::mt19937 gen(ulSeed);
    std::vector<size_t> v;
    for (size_t at = 1 + gen() % nMaxGap; at < nSize; at += 1 + gen() % nMaxGap) v.push_back(at);
    return v;
}

// Bytes the peer's socket still holds unsent or unacknowledged.
int unsentBytes(int iFd) {
    int iCount = 0;
    return ::ioctl(iFd, SIOCOUTQ, &iCount) == 0 ? iCount : -1;
}

using Param = std::tuple<Role, ModelFraming>;

class ReadPathProperty : public ::testing::TestWithParam<Param> {
protected:
    Role role() const { return std::get<0>(GetParam()); }
    ModelFraming framing() const { return std::get<1>(GetParam()); }

    // The plug-in has taken every byte sent and its last read found no
    // complete frame: nothing more can come of what was sent.
    static bool taken(Link& stLink, Pump& objPump) {
        return objPump.lastResult() == ERR_TIMEOUT && unsentBytes(stLink.objPeer.get()) == 0 &&
               stLink.unread() == 0;
    }

    // Sends the bytes [nFrom, nTo) of the wire, piece by piece at the cuts,
    // each taken before the next; "" or what went wrong.
    static std::string sendPieces(Link& stLink, Pump& objPump, const Bytes& wire, size_t nFrom,
                                  size_t nTo, const std::vector<size_t>& vecCuts) {
        std::vector<size_t> vecEnds;
        for (size_t n : vecCuts) {
            if (n > nFrom && n < nTo) vecEnds.push_back(n);
        }
        vecEnds.push_back(nTo);
        size_t nAt = nFrom;
        for (size_t nEnd : vecEnds) {
            if (!sendAll(stLink.objPeer.get(), wire.data() + nAt, nEnd - nAt)) return "send failed";
            nAt = nEnd;
            if (!objPump.until([&] { return taken(stLink, objPump); })) {
                return "the plug-in did not take the piece ending at " + std::to_string(nEnd);
            }
        }
        return "";
    }

    // Opens the source and makes the peer's connection to it.
    static std::string openAndConnect(PeerSide& objPeer, Source& objSource, Pump& objPump,
                                      Link* pLink) {
        if (objSource.open(objPeer.setup()) != ERR_OK) return "open failed";
        *pLink = objPeer.connect(objPump);
        if (!pLink->objPeer.valid()) return "no connection";
        if (!objPump.until([&] { return pLink->pluginFd() >= 0; })) return "plug-in end not found";
        return "";
    }

    // Opens a source, connects, sends the stream (whole when vecCuts is
    // empty, else piece by piece at the cuts), reads until the host has all
    // it can get, and returns what is wrong ("" when nothing).
    std::string run(const ModelStream& s, const std::vector<size_t>& vecCuts,
                    ModelExcused* pExcused = nullptr) {
        PeerSide objPeer(role());
        Source objSource;
        std::vector<Bytes> vecGot;
        Pump objPump(objSource);
        objPump.onPacket([&](const Bytes& b) { vecGot.push_back(b); });
        Link stLink;
        std::string strWrong = openAndConnect(objPeer, objSource, objPump, &stLink);
        if (!strWrong.empty()) return strWrong;
        strWrong = sendPieces(stLink, objPump, s.wire(), 0, s.wire().size(), vecCuts);
        if (!strWrong.empty()) return strWrong;
        return s.check(vecGot, true, pExcused);
    }

    // The first stream up to nClose, then closeDestSource, openDestSource
    // and a second peer sending objNext: what is wrong with either ("" when
    // nothing).
    std::string runCloseOpen(const ModelStream& s, size_t nClose, const ModelStream& objNext,
                             ModelExcused* pExcused) {
        PeerSide objPeer(role());
        Source objSource;
        std::vector<Bytes> vecGot;
        Pump objPump(objSource);
        objPump.onPacket([&](const Bytes& b) { vecGot.push_back(b); });
        Link stFirst, stSecond;
        std::string strWrong = openAndConnect(objPeer, objSource, objPump, &stFirst);
        if (!strWrong.empty()) return strWrong;
        strWrong = sendPieces(stFirst, objPump, s.wire(), 0, nClose, {});
        if (strWrong.empty()) strWrong = s.check(vecGot, false, pExcused);
        if (!strWrong.empty()) return "first sender: " + strWrong;
        objSource->closeDestSource();
        if (!waitPeerClosed(stFirst.objPeer.get())) return "the close left the first connection open";
        vecGot.clear();
        strWrong = openAndConnect(objPeer, objSource, objPump, &stSecond);
        if (!strWrong.empty()) return "second open: " + strWrong;
        strWrong = sendPieces(stSecond, objPump, objNext.wire(), 0, objNext.wire().size(),
                              randomCuts(objNext.wire().size(), (uint32_t)nClose, 700));
        if (strWrong.empty()) strWrong = objNext.check(vecGot, true);
        return strWrong.empty() ? "" : "second sender: " + strWrong;
    }
};

std::string paramName(const ::testing::TestParamInfo<Param>& info) {
    return std::string(roleName(std::get<0>(info.param))) + modelFramingName(std::get<1>(info.param));
}

// Every record is the parser's framing-error record (level 3, code 1) or its
// note of a framing switch (level 4, code 1); each burst gives at least one
// error record, and no more than the two receives a short burst can span.
TEST_P(ReadPathProperty, WholeStreamsAndRecordsPerBurst) {
    for (uint32_t ulSeed = 1; ulSeed <= 3; ++ulSeed) {
        SCOPED_TRACE("seed " + std::to_string(ulSeed));
        ModelStream s = randomModelStream(framing(), ulSeed, 80, ulSeed == 3 ? 20000 : 1500, 300,
                                          kAllPayloadKinds[(ulSeed + 2 * (int)role()) % 7]);
        LogCapture objLog(QW_LOG_WARNING);
        ASSERT_EQ(run(s, {}), "") << payloadKindName(s.payloads()) << " payloads";
        size_t nErrors = 0;
        for (const LogEntry& e : objLog.matching("[CTcpNetSource::parserStreamData]")) {
            if (e.text.find("receive error stream packet.[$ + 0]") != std::string::npos) {
                EXPECT_EQ(e.level, 3) << e.text;
                EXPECT_EQ(e.code, 1u) << e.text;
                ++nErrors;
            } else {
                EXPECT_NE(e.text.find("Stream may have sth wrong with it, pre-recognize as [3]"),
                          std::string::npos)
                    << e.text;
                EXPECT_EQ(e.level, 4) << e.text;
                EXPECT_EQ(e.code, 1u) << e.text;
            }
        }
        size_t nBursts = 0;  // bursts back to back count as one
        for (size_t i = 0; i < s.bursts().size(); ++i) {
            if (i == 0 || s.bursts()[i].first != s.bursts()[i - 1].second) ++nBursts;
        }
        EXPECT_GE(nErrors, nBursts);
        EXPECT_LE(nErrors, 2 * nBursts);
    }
}

// Each piece costs a receive that waits out its poll, so the streams with
// small pieces are short ones.
TEST_P(ReadPathProperty, CutAtRandom) {
    LogCapture objLog(QW_LOG_ERROR);
    struct Case {
        int iItems;
        size_t nMaxFrame, nMaxGap;
    };
    const Case aCases[] = {{20, 300, 40},    {30, 600, 200},   {60, 1500, 1500},
                           {40, 20000, 6000}, {30, 1500, 3000}, {30, 3000, 5000}};
    ModelExcused stExcused;
    uint32_t ulSeed = 100 + 10 * (uint32_t)role();
    for (const Case& c : aCases) {
        ++ulSeed;
        // Leading bytes make a stream a buffer's length longer (stream_model.h):
        // only where the pieces are large.
        ModelStream s = randomModelStream(
            framing(), ulSeed, c.iItems, c.nMaxFrame, 300, kAllPayloadKinds[ulSeed % 7],
            c.nMaxGap >= 1500 ? randomModelStart(framing(), ulSeed) : ModelStart());
        ASSERT_EQ(run(s, randomCuts(s.wire().size(), ulSeed, c.nMaxGap), &stExcused), "")
            << "seed " << ulSeed << ", gaps up to " << c.nMaxGap << ", "
            << modelStartName(s.start()) << " (" << s.leadEnd() << " leading bytes), "
            << payloadKindName(s.payloads()) << " payloads";
    }
    reportExcused(stExcused, sizeof aCases / sizeof aCases[0]);
}

// A receive ending at each offset from 14 bytes before the first and the
// second burst to 14 bytes after them.
TEST_P(ReadPathProperty, CutAtEveryOffsetNearABurst) {
    LogCapture objLog(QW_LOG_ERROR);
    ModelStream s(framing(), 7, PayloadKind::Hostile);
    if (framing() == ModelFraming::Program) {
        s.burst(40);
        s.frame(3000);
    } else {
        for (int i = 0; i < 3; ++i) s.frame(300 + 100 * i);
        s.burst(40);
        for (int i = 0; i < 6; ++i) s.frame(200 + 50 * i);
        s.burst(25);
        for (int i = 0; i < 4; ++i) s.frame(700);
    }
    s.finish();
    size_t nRuns = 0;
    for (const auto& stBurst : s.bursts()) {
        size_t nFrom = stBurst.first > 14 ? stBurst.first - 14 : 1;
        for (size_t nCut = nFrom; nCut <= stBurst.second + 14; ++nCut) {
            ASSERT_EQ(run(s, {nCut}), "") << "cut at " << nCut << ", burst " << stBurst.first << "-"
                                          << stBurst.second;
            ++nRuns;
        }
    }
    EXPECT_GE(nRuns, 28 * s.bursts().size());
}

// Frames of the lengths where the framings meet or a byte of the length
// turns over: all RFC 4571 lengths of 0x2400-0x24FE, both sides of each
// 256-byte boundary, and the longest, with bursts between, cut at random.
TEST_P(ReadPathProperty, LengthsArriveIntact) {
    if (framing() == ModelFraming::Program) GTEST_SKIP() << "a program stream has no frames";
    LogCapture objLog(QW_LOG_ERROR);
    std::vector<size_t> vecLens;
    for (size_t n = 0x2400; n <= 0x24FE; ++n) vecLens.push_back(n);
    for (size_t n = 256; n <= 65280; n += 256) {
        vecLens.push_back(n - 1);
        vecLens.push_back(n);
    }
    size_t nMax = framing() == ModelFraming::Dollar ? ModelStream::kMaxDollarPayload
                                                    : ModelStream::kMaxPacket;
    for (size_t n : {(size_t)0, (size_t)1, (size_t)12, nMax - 1, nMax}) vecLens.push_back(n);
    for (size_t nBatch = 0; nBatch < vecLens.size(); nBatch += 200) {
        ModelStream s(framing(), (uint32_t)nBatch);
        s.burst(50);
        for (int k = 0; k < 3; ++k) s.frame(100);
        for (size_t i = nBatch; i < vecLens.size() && i < nBatch + 200; ++i) {
            s.frame(vecLens[i]);
            if (i % 7 == 0) s.burst(3 + i % 29);
        }
        s.finish();
        ASSERT_EQ(run(s, randomCuts(s.wire().size(), (uint32_t)nBatch + 1, 20000)), "")
            << "lengths from " << vecLens[nBatch];
    }
}

// A frame start cut by the end of a receive right behind a stray byte that
// could itself begin a frame: a '$' (garbage 41 42 43 24 before a '$' frame
// of 515 bytes, scanned in mode 1) or a 00 (before a 384-byte packet, length
// 01 80, of the locked SSRC in mode 3). Kept together, the stray byte and the
// frame start read as a made-up packet (02 03 on channel 0x24; the 1-byte
// packet 80) and the real frame is lost. Cut at each of the frame's first 16
// bytes.
TEST_P(ReadPathProperty, StrayByteBeforeACutFrameStartIsNotReadAsAFrame) {
    if (framing() == ModelFraming::Program) GTEST_SKIP() << "a program stream has no frames";
    LogCapture objLog(QW_LOG_ERROR);
    const bool bDollar = framing() == ModelFraming::Dollar;
    ModelStream s(framing(), 21);
    s.burst(30);  // re-detection chooses the scan of mode 1 or 3
    for (int i = 0; i < 4; ++i) s.frame(100);
    s.burst(20);
    s.raw(bDollar ? Bytes{0x41, 0x42, 0x43, 0x24} : Bytes{0x00});
    size_t nFrame = s.size();
    s.frame(bDollar ? 515 - 4 : 384);
    ASSERT_EQ(s.wire()[nFrame + 1], bDollar ? 0x00 : 0x80);
    for (int i = 0; i < 3; ++i) s.frame(200);
    s.finish();
    for (size_t nCut = nFrame + 1; nCut <= nFrame + 16; ++nCut) {
        ASSERT_EQ(run(s, {nCut}), "") << "cut at byte " << nCut - nFrame << " of the frame";
    }
}

// A close and an open at held states of every kind: inside the stray bytes
// a stream begins with (re-detection under way) and just behind them, in
// and around a burst (a cut frame start held for the scan in force, a kept
// tail), inside a frame, and in a program stream's pass-through. A second
// sender (another SSRC, beginning with a frame) then gets every frame
// through: the close took every byte of the first stream and its held
// start with it.
TEST_P(ReadPathProperty, CloseAndOpenAtHeldStates) {
    LogCapture objLog(QW_LOG_ERROR);
    ModelStream s(framing(), 31, PayloadKind::Mixed, ModelStart{ModelStart::Strays, 700});
    for (int i = 0; i < 4; ++i) s.frame(300 + 40 * i);
    s.burst(40);
    for (int i = 0; i < 4; ++i) s.frame(500);
    s.finish();
    ModelStream objNext(framing(), 32, PayloadKind::Mixed, ModelStart(), 0xC0FFEE01u);
    for (int i = 0; i < 6; ++i) objNext.frame(300);
    objNext.finish();
    std::vector<size_t> vecCloses{1, 350, s.leadEnd() - 1, s.leadEnd() + 1, s.leadEnd() + 3,
                                  s.leadEnd() + 200};
    if (!s.bursts().empty()) {
        size_t nBurstEnd = s.bursts()[0].second;
        for (size_t d : {0, 1, 2, 3, 5, 14}) vecCloses.push_back(nBurstEnd + d);
        vecCloses.push_back(s.bursts()[0].first + 20);
    }
    vecCloses.push_back(s.wire().size() - 3);
    ModelExcused stExcused;
    for (size_t nClose : vecCloses) {
        ASSERT_EQ(runCloseOpen(s, nClose, objNext, &stExcused), "") << "closed at " << nClose;
    }
    reportExcused(stExcused, vecCloses.size());
}

INSTANTIATE_TEST_SUITE_P(
    RolesAndFramings, ReadPathProperty,
    ::testing::Combine(::testing::Values(Role::Client, Role::Server),
                       ::testing::Values(ModelFraming::Dollar, ModelFraming::Prefixed,
                                         ModelFraming::Program)),
    paramName);

}  // namespace
