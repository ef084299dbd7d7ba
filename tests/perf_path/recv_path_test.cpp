// The receive tried before the poll (after a receive that filled its whole
// request) must change nothing a caller can see: for every call the result,
// the length, the bytes taken from the socket and every log record (level,
// code, file, text) are those of the design's sequence "15 ms poll, then one
// receive". The tests queue the peer's bytes in the kernel before the calls,
// so each outcome is fixed by the bytes waiting: a receive of R bytes takes
// min(waiting, R), and with nothing waiting the poll times out. No timing is
// asserted.
//
// "system error is %d" after a poll time-out prints the last error as it
// stood before the call (the poll does not fail). Each call is made with a
// marker value in errno, so a receive that would block and left its own
// error behind shows up in the text.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <deque>

#include "frames.h"
#include "log_capture.h"
#include "loopback.h"
#include "qelm_fault.h"
#include "source_test_peer.h"

using namespace qwtest;

namespace {

constexpr int kErrnoMarker = 4242;
constexpr uint32_t kPortID = 77;
const std::string kPrefix = "[PortID: 77]";

struct Expected {
    int level;
    unsigned long code;
    std::string file;
    std::string text;
};

std::string connText(const std::string& strMessage) {
    return "[CTcpConnectObj::recvDataPkt] " + kPrefix + " " + strMessage;
}
std::string readText(const std::string& strMessage) {
    return "[CTcpNetSource::readDataPacket] " + kPrefix + " " + strMessage;
}

const Expected kPollTimeout{1, ERR_TIMEOUT, "tcp_connect_obj",
                            connText("poll time out. system error is 4242.")};
const Expected kReadTimeout{1, ERR_TIMEOUT, "qw_tcp_source",
                            readText("timeout to read data packet from tcp socket.")};
const Expected kFirstData{2, 0, "qw_tcp_source", readText("already receive one packet.")};

Expected recvFailed(int lError) {
    return Expected{1, ERR_RECV_FAIL, "tcp_connect_obj",
                    connText("failed to receive packet.system error is " + std::to_string(lError) + ".")};
}

void expectRecords(const LogCapture& objLog, const std::vector<Expected>& vecWant, const std::string& strWhere) {
    std::vector<LogEntry> vecGot = objLog.entries();
    ASSERT_EQ(vecGot.size(), vecWant.size()) << strWhere;
    for (size_t i = 0; i < vecWant.size(); ++i) {
        EXPECT_EQ(vecGot[i].level, vecWant[i].level) << strWhere << ": " << vecGot[i].text;
        EXPECT_EQ(vecGot[i].code, vecWant[i].code) << strWhere << ": " << vecGot[i].text;
        EXPECT_EQ(vecGot[i].module, QW_LOG_MODULE_TCP_SOURCE) << strWhere;
        EXPECT_EQ(vecGot[i].file, vecWant[i].file) << strWhere;
        EXPECT_EQ(vecGot[i].text, vecWant[i].text) << strWhere;
    }
}

int unread(int fd) {
    int n = -1;
    ::ioctl(fd, FIONREAD, &n);
    return n;
}

bool waitUnread(int fd, int n) {
    return waitUntil([&] { return unread(fd) == n; });
}

Bytes patterned(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (uint8_t)(seed * 7u + i * 13u + (i >> 8));
    return b;
}

// ---- the connection on its own ------------------------------------------------

// A client-role connection to a listener on 127.0.0.1, connected, with the
// accepted peer.
class ConnectedObj : public ::testing::Test {
protected:
    void SetUp() override {
        QELM_fault_reset();
        ASSERT_EQ(m_objConn.createClientSocket("0.0.0.0", 0, "127.0.0.1", m_objListener.port()), ERR_OK);
        uint8_t acBuf[16];
        ASSERT_TRUE(waitUntil([&] {
            uint32_t ulLen = sizeof acBuf;
            return m_objConn.recvDataPkt(acBuf, &ulLen) == ERR_TCP_CONNECTED;
        }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0)));
        m_objPeer = m_objListener.accept();
        ASSERT_TRUE(m_objPeer.valid());
        m_fd = CTcpConnectObjTestPeer(m_objConn).recvSocket();
        m_objLog.clear();
    }

    // One call with a request of ulWant bytes, errno set to the marker. The
    // bytes received are appended to m_vecGot.
    uint32_t call(uint32_t ulWant, uint32_t* pulLen) {
        m_objLog.clear();
        m_vecBuf.assign(ulWant, 0);
        *pulLen = ulWant;
        errno = kErrnoMarker;
        uint32_t ulResult = m_objConn.recvDataPkt(m_vecBuf.data(), pulLen);
        if (ulResult == ERR_OK) m_vecGot.insert(m_vecGot.end(), m_vecBuf.begin(), m_vecBuf.begin() + *pulLen);
        return ulResult;
    }

    // A call that must find nothing: the poll times out, one level-1 record.
    void expectIdleCall(const std::string& strWhere) {
        uint32_t ulLen = 0;
        EXPECT_EQ(call(1400, &ulLen), ERR_TIMEOUT) << strWhere;
        EXPECT_EQ(ulLen, 1400u) << strWhere << ": the length is left unchanged";
        expectRecords(m_objLog, {kPollTimeout}, strWhere);
    }

    // Calls with requests of ulWant bytes until everything queued is taken:
    // each takes min(waiting, ulWant) and logs nothing.
    void drain(size_t ulQueued, uint32_t ulWant, const std::string& strWhere) {
        size_t ulLeft = ulQueued;
        int lCall = 0;
        while (ulLeft > 0) {
            uint32_t ulLen = 0;
            std::string strCall = strWhere + " call " + std::to_string(++lCall);
            ASSERT_EQ(call(ulWant, &ulLen), ERR_OK) << strCall;
            uint32_t ulExpect = ulLeft < ulWant ? (uint32_t)ulLeft : ulWant;
            ASSERT_EQ(ulLen, ulExpect) << strCall;
            expectRecords(m_objLog, {}, strCall);
            ulLeft -= ulLen;
            ASSERT_EQ(unread(m_fd), (int)ulLeft) << strCall;
        }
    }

    LogCapture m_objLog;
    Listener m_objListener;
    CTcpConnectObj m_objConn{kPortID};
    Fd m_objPeer;
    int m_fd = -1;
    std::vector<uint8_t> m_vecBuf;
    Bytes m_vecGot;
};

TEST_F(ConnectedObj, HighRateEveryReceiveTakesWhatIsWaitingUpToTheRequest) {
    Bytes vecSent = patterned(100000, 1);
    ASSERT_TRUE(sendAll(m_objPeer.get(), vecSent));
    ASSERT_TRUE(waitUnread(m_fd, (int)vecSent.size()));
    uint32_t ulPolls = QELM_fault_calls(QELM_FAULT_POLL), ulRecvs = QELM_fault_calls(QELM_FAULT_RECV);
    drain(vecSent.size(), 1400, "100000 bytes queued");  // 71 full receives, then 600 bytes
    EXPECT_EQ(m_vecGot, vecSent);
    // The path under test was taken: only the first call polled.
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_POLL) - ulPolls, 1u);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_RECV) - ulRecvs, 72u);
    for (int i = 0; i < 3; ++i) expectIdleCall("idle after the stream, call " + std::to_string(i + 1));
}

TEST_F(ConnectedObj, AfterAFullReceiveWithNothingLeftThePollTimesOutAsBefore) {
    // Ten full receives: the eleventh call tries the receive first, finds
    // nothing, and must then behave exactly as a call that polled at once.
    Bytes vecSent = patterned(14000, 2);
    ASSERT_TRUE(sendAll(m_objPeer.get(), vecSent));
    ASSERT_TRUE(waitUnread(m_fd, (int)vecSent.size()));
    drain(vecSent.size(), 1400, "14000 bytes queued");
    expectIdleCall("first call after the last full receive");
    expectIdleCall("second idle call");
    EXPECT_EQ(m_vecGot, vecSent);
}

TEST_F(ConnectedObj, LowRateOneChunkAtATime) {
    const size_t aulChunks[] = {1400, 1400, 700, 1400, 1, 1400, 2800, 1399};
    Bytes vecSent;
    uint32_t ulSeed = 10;
    for (size_t ulChunk : aulChunks) {
        Bytes vecChunk = patterned(ulChunk, ulSeed++);
        vecSent.insert(vecSent.end(), vecChunk.begin(), vecChunk.end());
        ASSERT_TRUE(sendAll(m_objPeer.get(), vecChunk));
        ASSERT_TRUE(waitUnread(m_fd, (int)vecChunk.size()));
        std::string strWhere = "chunk of " + std::to_string(ulChunk);
        drain(vecChunk.size(), 1400, strWhere);
        expectIdleCall(strWhere + ", then nothing");
    }
    EXPECT_EQ(m_vecGot, vecSent);
}

TEST_F(ConnectedObj, SlowStreamOfFullReceivesStopsTryingBeforeThePoll) {
    // Every chunk fills one receive and nothing follows it: a receive tried
    // before the poll would find nothing each time. The tries back off, and
    // the results and records stay those of poll-then-receive throughout.
    const int kChunks = 70;
    uint32_t ulRecvs = QELM_fault_calls(QELM_FAULT_RECV);
    Bytes vecSent;
    for (int i = 0; i < kChunks; ++i) {
        Bytes vecChunk = patterned(1400, 100 + (uint32_t)i);
        vecSent.insert(vecSent.end(), vecChunk.begin(), vecChunk.end());
        ASSERT_TRUE(sendAll(m_objPeer.get(), vecChunk));
        ASSERT_TRUE(waitUnread(m_fd, (int)vecChunk.size()));
        std::string strWhere = "slow chunk " + std::to_string(i + 1);
        drain(vecChunk.size(), 1400, strWhere);
        expectIdleCall(strWhere + ", then nothing");
        if (HasFailure()) return;
    }
    EXPECT_EQ(m_vecGot, vecSent);
    // One receive per chunk, and a few tries while backing off (after the
    // 1st, 3rd, 7th, 15th, 31st and 63rd chunk).
    EXPECT_LE(QELM_fault_calls(QELM_FAULT_RECV) - ulRecvs, (uint32_t)kChunks + 6);

    // A fast stream after it: every byte, records unchanged.
    Bytes vecFast = patterned(150000, 5);
    ASSERT_TRUE(sendAll(m_objPeer.get(), vecFast));
    ASSERT_TRUE(waitUnread(m_fd, (int)vecFast.size()));
    m_vecGot.clear();
    drain(vecFast.size(), 1400, "fast stream after the slow one");
    EXPECT_EQ(m_vecGot, vecFast);
    expectIdleCall("idle after the fast stream");
}

TEST_F(ConnectedObj, IdleConnectionEveryCallPollsAndTimesOut) {
    for (int i = 0; i < 5; ++i) expectIdleCall("idle call " + std::to_string(i + 1));
    EXPECT_EQ(CTcpConnectObjTestPeer(m_objConn).recvFailTimes(), 0u);
}

TEST_F(ConnectedObj, PeerClosingAfterFullReceivesIsAFailedReceiveAsBefore) {
    m_objConn.setReconnectParam(10, 0);
    Bytes vecSent = patterned(2800, 3);
    ASSERT_TRUE(sendAll(m_objPeer.get(), vecSent));
    ::shutdown(m_objPeer.get(), SHUT_WR);
    ASSERT_TRUE(waitUnread(m_fd, (int)vecSent.size()));
    ASSERT_TRUE(waitUntil([&] {
        pollfd p{m_fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLRDHUP) != 0;
    }));
    drain(vecSent.size(), 1400, "2800 bytes, then the end of the stream");
    for (uint32_t i = 1; i <= 3; ++i) {
        uint32_t ulLen = 0;
        std::string strWhere = "after the end, call " + std::to_string(i);
        EXPECT_EQ(call(1400, &ulLen), ERR_TIMEOUT) << strWhere;
        EXPECT_EQ(ulLen, 1400u) << strWhere;
        // A receive that returns 0 sets no error: the marker is printed.
        expectRecords(m_objLog, {recvFailed(kErrnoMarker)}, strWhere);
        EXPECT_EQ(CTcpConnectObjTestPeer(m_objConn).recvFailTimes(), i) << strWhere;
    }
    EXPECT_EQ(m_vecGot, vecSent);
}

TEST_F(ConnectedObj, PeerResetAfterAFullReceiveIsAFailedReceiveAsBefore) {
    m_objConn.setReconnectParam(10, 0);
    Bytes vecSent = patterned(1400, 4);
    ASSERT_TRUE(sendAll(m_objPeer.get(), vecSent));
    ASSERT_TRUE(waitUnread(m_fd, (int)vecSent.size()));
    drain(vecSent.size(), 1400, "one full receive");
    m_objPeer.resetAbort();
    ASSERT_TRUE(waitUntil([&] {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
    }));
    uint32_t ulLen = 0;
    EXPECT_EQ(call(1400, &ulLen), ERR_TIMEOUT);
    EXPECT_EQ(ulLen, 1400u);
    expectRecords(m_objLog, {recvFailed(ECONNRESET)}, "the call that meets the reset");
    EXPECT_EQ(CTcpConnectObjTestPeer(m_objConn).recvFailTimes(), 1u);
}

// ---- the read path, against the design's sequence ----------------------------------

enum class Kind { Dollar, Prefixed, ProgramStream };

// The read path and the parser as the design gives them, for clean streams:
// what each readDataPacket call returns, delivers and logs, given the bytes
// waiting in the kernel.
class ReadPathModel {
public:
    struct Outcome {
        uint32_t ulResult = ERR_TIMEOUT;
        Bytes vecPacket;
        std::vector<Expected> vecRecords;
    };

    Outcome call(std::deque<uint8_t>& dqKernel, uint32_t ulCapacity) {
        Outcome o;
        if (parse(ulCapacity, o)) return o;
        uint32_t ulFree = 65528u - (uint32_t)m_vecBuf.size();
        // One receive takes what the kernel holds, up to the free room; in
        // pass-through at most the largest frame seen.
        uint32_t ulWant = !m_bPs || ulFree < m_ulReadLen ? ulFree : m_ulReadLen;
        if (dqKernel.empty()) {
            o.vecRecords = {kPollTimeout, kReadTimeout};
            return o;
        }
        size_t ulTake = dqKernel.size() < ulWant ? dqKernel.size() : ulWant;
        m_vecBuf.insert(m_vecBuf.end(), dqKernel.begin(), dqKernel.begin() + (long)ulTake);
        dqKernel.erase(dqKernel.begin(), dqKernel.begin() + (long)ulTake);
        if (m_bFirst) {
            o.vecRecords.push_back(kFirstData);
            m_bFirst = false;
        }
        parse(ulCapacity, o);
        return o;
    }

private:
    bool parse(uint32_t ulCapacity, Outcome& o) {
        if (m_vecBuf.size() <= 4) return false;
        const uint8_t* p = m_vecBuf.data();
        if (!m_bPs && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBA) m_bPs = true;
        if (m_bPs) {
            size_t n = m_vecBuf.size() < ulCapacity ? m_vecBuf.size() : ulCapacity;
            deliver(0, n, o);
            return true;
        }
        size_t ulHead, ulLen;
        if (p[0] == 0x24 && (p[1] & 1) == 0) {
            ulHead = 4;
            ulLen = ((size_t)p[2] << 8) | p[3];
        } else if (p[2] == 0x80) {
            ulHead = 2;
            ulLen = ((size_t)p[0] << 8) | p[1];
        } else {
            ADD_FAILURE() << "the model covers clean streams only";
            m_vecBuf.clear();
            return false;
        }
        if (m_vecBuf.size() < ulHead + ulLen) return false;
        deliver(ulHead, ulLen, o);
        if (ulHead + ulLen > m_ulReadLen) m_ulReadLen = (uint32_t)(ulHead + ulLen);
        return true;
    }
    void deliver(size_t ulHead, size_t ulLen, Outcome& o) {
        o.ulResult = ERR_OK;
        o.vecPacket.assign(m_vecBuf.begin() + (long)ulHead, m_vecBuf.begin() + (long)(ulHead + ulLen));
        m_vecBuf.erase(m_vecBuf.begin(), m_vecBuf.begin() + (long)(ulHead + ulLen));
    }

    Bytes m_vecBuf;
    uint32_t m_ulReadLen = 1320;
    bool m_bPs = false;
    bool m_bFirst = true;
};

Bytes frameOf(Kind e, size_t ulPayload, uint16_t usSeq) {
    Bytes vecRtp = rtpPacket(usSeq, usSeq * 3000u, 0xC0FFEE, ulPayload);
    return e == Kind::Dollar ? dollarFrame(vecRtp) : prefixedFrame(vecRtp);
}

// Frames of sizes that make receives full, partial and spanning.
std::vector<Bytes> streamOf(Kind e) {
    std::vector<Bytes> vecOut;
    if (e == Kind::ProgramStream) {
        Bytes vecPs = patterned(60000, 9);
        Bytes vecStart = packStart();  // a pack header and the start code behind it
        std::copy(vecStart.begin(), vecStart.end(), vecPs.begin());
        for (size_t ulAt = 0; ulAt < vecPs.size(); ulAt += 1320 * 3 + 17) {
            size_t ulEnd = ulAt + 1320 * 3 + 17 < vecPs.size() ? ulAt + 1320 * 3 + 17 : vecPs.size();
            vecOut.emplace_back(vecPs.begin() + (long)ulAt, vecPs.begin() + (long)ulEnd);
        }
        return vecOut;
    }
    const size_t aulSizes[] = {1400, 1400, 1400, 200, 200, 12, 8000, 1400, 3000, 1316, 1318, 20000, 1400, 1400};
    uint16_t usSeq = 0;
    for (int lRound = 0; lRound < 2; ++lRound)
        for (size_t ul : aulSizes) vecOut.push_back(frameOf(e, ul, usSeq++));
    return vecOut;
}

class ReadPath : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        QELM_fault_reset();
        ASSERT_EQ(m_objSource.initSource(PROTOCOL_TCP_CLIENT), ERR_OK);
        m_objSource.setLocalAddr("0.0.0.0", 0);
        m_objSource.setRemoteAddr("127.0.0.1", m_objListener.port());
        ASSERT_EQ(m_objSource.openDestSource(), ERR_OK);
        CTcpNetSourceTestPeer objPeer(m_objSource);
        ASSERT_TRUE(waitUntil([&] {
            uint8_t acBuf[64];
            CMediaPacket objPacket(acBuf, sizeof acBuf);
            m_objSource.readDataPacket(&objPacket);
            return CTcpConnectObjTestPeer(objPeer.connection()).connected() == 1;
        }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0)));
        m_objPeer = m_objListener.accept();
        ASSERT_TRUE(m_objPeer.valid());
        m_fd = CTcpConnectObjTestPeer(objPeer.connection()).recvSocket();
        m_objLog.clear();
    }

    void send(const Bytes& b) {
        ASSERT_TRUE(sendAll(m_objPeer.get(), b));
        m_dqKernel.insert(m_dqKernel.end(), b.begin(), b.end());
        ASSERT_TRUE(waitUnread(m_fd, (int)m_dqKernel.size()));
    }

    // One readDataPacket next to the model's; returns the model's result.
    uint32_t compareCall(const std::string& strWhere) {
        ReadPathModel::Outcome o = m_objModel.call(m_dqKernel, kCapacity);
        m_objLog.clear();
        CMediaPacket objPacket(m_vecArea.data(), kCapacity);
        errno = kErrnoMarker;
        uint32_t ulResult = m_objSource.readDataPacket(&objPacket);
        EXPECT_EQ(ulResult, o.ulResult) << strWhere;
        if (ulResult == ERR_OK && o.ulResult == ERR_OK) {
            Bytes vecGot(m_vecArea.begin(), m_vecArea.begin() + objPacket.getDataLen());
            EXPECT_EQ(vecGot, o.vecPacket) << strWhere;
        }
        expectRecords(m_objLog, o.vecRecords, strWhere);
        EXPECT_EQ(unread(m_fd), (int)m_dqKernel.size()) << strWhere << ": bytes taken from the socket";
        return o.ulResult;
    }

    // Calls until the model is idle (nothing buffered to deliver, nothing
    // waiting), then two idle calls more.
    void callUntilIdle(const std::string& strWhere) {
        int lIdle = 0;
        for (int lCall = 1; lIdle < 3 && lCall < 100000; ++lCall) {
            bool bWasEmpty = m_dqKernel.empty();
            uint32_t ulResult = compareCall(strWhere + " call " + std::to_string(lCall));
            if (::testing::Test::HasFailure()) return;
            lIdle = ulResult != ERR_OK && bWasEmpty ? lIdle + 1 : 0;
        }
    }

    static constexpr uint32_t kCapacity = 65536;
    LogCapture m_objLog;
    Listener m_objListener;
    CTcpNetSource m_objSource{kPortID, "perf-path"};
    ReadPathModel m_objModel;
    Fd m_objPeer;
    int m_fd = -1;
    std::deque<uint8_t> m_dqKernel;
    std::vector<uint8_t> m_vecArea = std::vector<uint8_t>(kCapacity);
};

TEST_P(ReadPath, IdleThenHighRateThenIdle) {
    callUntilIdle("idle before any data");
    for (const Bytes& b : streamOf(GetParam())) send(b);
    callUntilIdle("whole stream queued");
    for (const Bytes& b : streamOf(GetParam())) send(b);
    callUntilIdle("the stream again");
}

TEST_P(ReadPath, LowRateOneFrameAtATime) {
    int lFrame = 0;
    for (const Bytes& b : streamOf(GetParam())) {
        send(b);
        callUntilIdle("frame " + std::to_string(++lFrame));
        if (HasFailure()) return;
    }
}

TEST_P(ReadPath, FramesSplitAcrossReceives) {
    // Each frame sent in two pieces, the cut moving through it.
    int lFrame = 0;
    for (const Bytes& b : streamOf(GetParam())) {
        size_t ulCut = (size_t)(++lFrame * 97) % b.size();
        send(Bytes(b.begin(), b.begin() + (long)ulCut));
        callUntilIdle("frame " + std::to_string(lFrame) + " head");
        send(Bytes(b.begin() + (long)ulCut, b.end()));
        callUntilIdle("frame " + std::to_string(lFrame) + " tail");
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Framings, ReadPath,
                         ::testing::Values(Kind::Dollar, Kind::Prefixed, Kind::ProgramStream),
                         [](const ::testing::TestParamInfo<Kind>& i) {
                             return i.param == Kind::Dollar ? std::string("Dollar")
                                    : i.param == Kind::Prefixed ? std::string("Rfc4571")
                                                                : std::string("ProgramStream");
                         });

}  // namespace
