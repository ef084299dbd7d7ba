// Fuzz target: a whole source driven through CISourceFilter, as a host drives
// it, against a peer over the in-memory network (qelm_memnet.h) whose bytes,
// chunking, closes, resets and reconnects come from the input. Checked at
// every call: no crash, no overrun of the host's packet area (an allocation
// of exactly the capacity), delivered lengths within the capacity, delivered
// bytes taken in order from what the peer sent, the parse buffer's
// invariants; at the end: what the peer received is well framed (NAT probe,
// then the host's payloads in order), every socket is closed again and none
// was used after its close.
//
// Host and peer take turns on one thread: the peer does its next step once
// the source has received everything sent so far, and the host reads once
// between any two steps and until nothing moves. A poll that finds nothing
// returns at once and a sleep is only counted, so a run costs no waiting and
// its course does not depend on timing.
//
// Input layout (missing bytes read as 0):
//
//   byte 0     flags
//                bit 7     oracle mode: the rest of the input is a recipe of
//                          intact frames and clean garbage (fuzz_model.h),
//                          sent cut as it says; the host must get exactly
//                          the frames (see runModelInput). Bit 0 the role.
//                bit 0     role: 0 TCP client (the peer listens), 1 TCP server
//                bits 1-2  NAT mode (a probe goes out on each connection in mode 1)
//                bit 3     format every log level (1 up), not only level 4
//                bits 4-5  remote IP. Server role: "", "127.0.0.1", "0.0.0.0",
//                          "127.0.0.2" (every peer refused). Client role:
//                          "127.0.0.1" for 0 to 2, "no.such.host" for 3
//                bit 6     a NAT code of 20 characters (cut to 16) instead of 3
//   bytes 1-2  capacity - 1, big-endian, modulo 2048
//   byte 3     reconnection: bits 0-1 receive-failure limit (0: none),
//              bits 2-4 connect-attempt budget (0: no limit)
//   byte 4     a fault of the system-service library (its test seam), for
//              v >= 0x80: operation (v & 0x0F) % 14 in QELM_FaultPoint
//              order fails for its next ((v >> 4) & 7) calls (0: every call),
//              armed before the open unless a step arms it later
//   byte 5     bits 0-2 the fault's error number, from a table of errors
//              the operation can really give; bits 3-7 n: with n > 0, every
//              send of the source hands at most n bytes to the system
//   byte 6     low 6 bits: number of steps
//   1 each     steps of the peer:
//                0x00-0x7F  send v + 1 stream bytes
//                0x80-0xBF  send (v - 0x7F) * 64 stream bytes
//                0xC0-0xCF  close; the next send makes a new connection
//                0xD0-0xDF  reset; likewise
//                0xE0-0xEF  the host sends a payload (length from a table)
//                0xF0-0xF7  the host asks for the bit rate and the names
//                0xF8-0xFF  the fault of byte 4 is armed now (rather than
//                           before the open), between two reads
//              Without a receive-failure limit the source never reconnects,
//              so a close or reset there is the peer's last step.
//   rest       the stream, at most 4096 bytes; what the steps leave is sent
//              in one piece at the end
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_model.h"
#include "fuzz_support.h"
#include "qelm_fault.h"
#include "qelm_memnet.h"
#include "qw_tcp_source.h"
#include "source_test_peer.h"

namespace {

using qwtest::Bytes;

constexpr uint32_t kPortID = 29;
constexpr size_t kMaxStream = 4096;
constexpr uint32_t kMaxCalls = 20000;
constexpr uint32_t kBufSize = CTcpNetSource::kParserBufSize;
const uint32_t kHostSendLens[16] = {0, 1, 2, 4, 24, 100, 512, 1400,
                                    1499, 1500, 1501, 4000, 65535, 7, 13, 1000};

enum StepKind { STEP_SEND, STEP_CLOSE, STEP_RESET, STEP_HOST_SEND, STEP_HOST_INFO, STEP_ARM_FAULT };

struct Step {
    StepKind eKind;
    uint32_t ulArg;  // bytes to send, or the host payload's table index
};

struct Config {
    bool bServer;
    uint32_t ulNatMode;
    bool bVerbose;
    uint32_t ulRemoteSel;
    bool bLongNatCode;
    uint32_t ulCapacity;
    uint32_t ulFailLimit;
    uint32_t ulMaxConnect;
    bool bFault;
    bool bFaultLater;  // armed by a step, not before the open
    QELM_FaultPoint eFault;
    int32_t lFaultCount;
    int32_t lFaultError;
    uint32_t ulSendLimit;
    std::vector<Step> vecSteps;
    const uint8_t* pcStream;
    size_t ulStreamLen;
};

Config parseInput(const uint8_t* pData, size_t ulSize) {
    qwfuzz::Reader rd(pData, ulSize);
    Config c;
    uint8_t ucFlags = rd.u8();
    c.bServer = (ucFlags & 1) != 0;
    c.ulNatMode = (ucFlags >> 1) & 3;
    c.bVerbose = (ucFlags & 0x08) != 0;
    c.ulRemoteSel = (ucFlags >> 4) & 3;
    c.bLongNatCode = (ucFlags & 0x40) != 0;
    c.ulCapacity = (rd.u16() % 2048U) + 1U;
    uint8_t ucRecon = rd.u8();
    c.ulFailLimit = ucRecon & 3;
    c.ulMaxConnect = (ucRecon >> 2) & 7;
    // Errors each operation can give for real, so that a finding is one a
    // system could provoke.
    static const int32_t kErrors[QELM_FAULT_POINT_COUNT][8] = {
        /* SOCKET */ {EMFILE, ENFILE, ENOBUFS, ENOMEM, EMFILE, ENFILE, ENOBUFS, ENOMEM},
        /* SETSOCKOPT */ {ENOBUFS, ENOMEM, EINVAL, ENOBUFS, ENOMEM, EINVAL, ENOBUFS, ENOMEM},
        /* GETSOCKOPT */ {ENOBUFS, ENOMEM, EINVAL, ENOBUFS, ENOMEM, EINVAL, ENOBUFS, ENOMEM},
        /* IOCTL */ {ENOBUFS, EINVAL, ENOMEM, ENOBUFS, EINVAL, ENOMEM, ENOBUFS, EINVAL},
        /* BIND */ {EADDRINUSE, EACCES, ENOBUFS, EADDRINUSE, EACCES, ENOBUFS, EADDRINUSE, EACCES},
        /* LISTEN */ {EADDRINUSE, ENOBUFS, EADDRINUSE, ENOBUFS, EADDRINUSE, ENOBUFS, EADDRINUSE, ENOBUFS},
        /* ACCEPT */ {EAGAIN, EINTR, ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM, EPROTO},
        // Not EINTR: an interrupted connect goes on in the background, which
        // the seam (failing without connecting) cannot imitate.
        /* CONNECT */ {ECONNREFUSED, ETIMEDOUT, ENETUNREACH, EADDRNOTAVAIL, EAGAIN, ECONNREFUSED, EHOSTUNREACH, ETIMEDOUT},
        /* POLL */ {EINTR, ENOMEM, EINTR, ENOMEM, EINTR, ENOMEM, EINTR, ENOMEM},
        /* RECV */ {EAGAIN, EINTR, ECONNRESET, ETIMEDOUT, ENOMEM, EAGAIN, EINTR, ECONNRESET},
        /* SEND */ {EAGAIN, EINTR, ECONNRESET, EPIPE, ENOBUFS, EAGAIN, EINTR, EPIPE},
        /* MALLOC */ {ENOMEM, ENOMEM, ENOMEM, ENOMEM, ENOMEM, ENOMEM, ENOMEM, ENOMEM},
        /* KEEPALIVE */ {ENOPROTOOPT, EINVAL, ENOBUFS, ENOMEM, ENOPROTOOPT, EINVAL, ENOBUFS, ENOMEM},
        /* MSLEEP (counted only) */ {0, 0, 0, 0, 0, 0, 0, 0},
    };
    static_assert(QELM_FAULT_POINT_COUNT == 14, "one row of errors per fault point");
    uint8_t ucFault = rd.u8();
    uint8_t ucFault2 = rd.u8();
    c.bFault = ucFault >= 0x80;
    c.eFault = (QELM_FaultPoint)((ucFault & 0x0F) % QELM_FAULT_POINT_COUNT);
    uint32_t ulCount = (ucFault >> 4) & 7;
    c.lFaultCount = ulCount == 0 ? -1 : (int32_t)ulCount;
    c.lFaultError = kErrors[c.eFault][ucFault2 & 7];
    c.ulSendLimit = ucFault2 >> 3;
    uint32_t ulSteps = rd.u8() & 0x3F;
    for (uint32_t i = 0; i < ulSteps; ++i) {
        uint8_t v = rd.u8();
        if (v < 0x80) c.vecSteps.push_back({STEP_SEND, v + 1U});
        else if (v < 0xC0) c.vecSteps.push_back({STEP_SEND, (v - 0x7FU) * 64U});
        else if (v < 0xD0) c.vecSteps.push_back({STEP_CLOSE, 0});
        else if (v < 0xE0) c.vecSteps.push_back({STEP_RESET, 0});
        else if (v < 0xF0) c.vecSteps.push_back({STEP_HOST_SEND, v & 0x0FU});
        else if (v < 0xF8) c.vecSteps.push_back({STEP_HOST_INFO, 0});
        else c.vecSteps.push_back({STEP_ARM_FAULT, 0});
    }
    c.bFaultLater = false;
    for (const Step& st : c.vecSteps) {
        if (st.eKind == STEP_ARM_FAULT) c.bFaultLater = c.bFault;
    }
    c.pcStream = rd.rest();
    c.ulStreamLen = std::min(rd.restLen(), kMaxStream);
    return c;
}

std::string natCode(const Config& c) { return c.bLongNatCode ? "0123456789abcdefWXYZ" : "nat"; }

const uint32_t kPeerAddr = 0x0100007FU;  // 127.0.0.1 in network order

// The peer's end of one connection at a time, keeping every byte the source
// sends it, one record per connection.
class Peer {
public:
    explicit Peer(bool bServer)
        : m_bServer(bServer), m_hListener(bServer ? QELM_INVALID_SOCKET : QELM_memnet_listen(0, 4)) {}
    ~Peer() {
        drain();
        if (m_h != QELM_INVALID_SOCKET) QELM_memnet_close(m_h, 1);
        if (m_hListener != QELM_INVALID_SOCKET) QELM_memnet_close(m_hListener, 1);
    }

    // Client role: where the source connects to; server role: where the
    // source listens, once it is open.
    uint16_t listenPort() const { return QELM_memnet_local_port(m_hListener); }
    void setSourcePort(uint16_t usPort) { m_usSourcePort = usPort; }

    // The peer's turn: the source has received every byte sent.
    bool mayStep() const { return m_h == QELM_INVALID_SOCKET || QELM_memnet_unread(m_h) == 0; }

    // A connection to send on: connects (server role) or takes the source's
    // (client role). False while there is none yet.
    bool ensureConnected() {
        if (m_h != QELM_INVALID_SOCKET && QELM_memnet_other_gone(m_h) != 0) {
            drain();  // the source closed it (a refused peer, say)
            QELM_memnet_close(m_h, 0);
            m_h = QELM_INVALID_SOCKET;
        }
        if (m_h != QELM_INVALID_SOCKET) return true;
        m_h = m_bServer ? QELM_memnet_connect(kPeerAddr, m_usSourcePort)
                        : QELM_memnet_accept(m_hListener);
        if (m_h == QELM_INVALID_SOCKET) return false;
        m_vecConns.emplace_back();
        return true;
    }

    // Sends as much as the source's receive room takes.
    size_t send(const uint8_t* p, size_t n) {
        int32_t lSent = QELM_memnet_send(m_h, p, (uint32_t)n);
        return lSent > 0 ? (size_t)lSent : 0;
    }

    void close(bool bReset) {
        drain();
        if (m_h != QELM_INVALID_SOCKET) QELM_memnet_close(m_h, bReset ? 1 : 0);
        m_h = QELM_INVALID_SOCKET;
    }

    bool connected() const { return m_h != QELM_INVALID_SOCKET; }

    // Keeps what the source has sent so far on this connection.
    void drain() {
        if (m_h == QELM_INVALID_SOCKET) return;
        uint8_t buf[4096];
        for (int32_t k; (k = QELM_memnet_recv(m_h, buf, sizeof buf)) > 0;) {
            m_vecConns.back().insert(m_vecConns.back().end(), buf, buf + k);
        }
    }

    const std::vector<Bytes>& connections() const { return m_vecConns; }

private:
    bool m_bServer;
    uint16_t m_usSourcePort = 0;
    QELM_SOCKET m_hListener;
    QELM_SOCKET m_h = QELM_INVALID_SOCKET;
    std::vector<Bytes> m_vecConns;
};

// What the peer received on each connection: '$' frames on channel 0 of 1 to
// 1500 bytes; with NAT mode 1 the probe first; the others the host's
// payloads, in the order the host sent them. The last frame may be cut
// short (the peer stopped reading).
void checkPeerReceived(const Config& c, const std::vector<Bytes>& vecConns,
                       const std::vector<Bytes>& vecHostSent, bool bAnySendFailed) {
    Bytes probe = {0xFF, 0xFD, 0x00, 0x18, 0x00, 0x01};
    std::string strCode = natCode(c);
    for (size_t i = 0; i < 16; ++i) probe.push_back(i < strCode.size() ? (uint8_t)strCode[i] : 0);
    probe.push_back(0);
    probe.push_back(0);

    size_t ulHostIdx = 0;
    for (const Bytes& b : vecConns) {
        size_t ulPos = 0;
        bool bFirst = true;
        while (ulPos < b.size()) {
            FUZZ_CHECK(b[ulPos] == 0x24);
            if (ulPos + 1 < b.size()) FUZZ_CHECK(b[ulPos + 1] == 0);
            if (b.size() - ulPos < 4) break;
            uint32_t ulLen = ((uint32_t)b[ulPos + 2] << 8) | b[ulPos + 3];
            FUZZ_CHECK(ulLen >= 1 && ulLen <= 1500);
            size_t ulHave = std::min<size_t>(ulLen, b.size() - ulPos - 4);
            const uint8_t* pcPayload = b.data() + ulPos + 4;
            if (bFirst && c.ulNatMode == 1) {
                bool bProbe = ulLen == probe.size() &&
                              std::memcmp(pcPayload, probe.data(), ulHave) == 0;
                if (!bProbe && bAnySendFailed) return;
                FUZZ_CHECK(bProbe);
            } else {
                // The host's next payloads, in order (a payload that failed
                // to go out whole may be missing).
                bool bFound = false;
                while (ulHostIdx < vecHostSent.size()) {
                    const Bytes& h = vecHostSent[ulHostIdx++];
                    if (h.size() == ulLen && std::memcmp(h.data(), pcPayload, ulHave) == 0) {
                        bFound = true;
                        break;
                    }
                }
                if (!bFound && bAnySendFailed) return;  // a cut frame: framing is lost
                FUZZ_CHECK(bFound);
            }
            bFirst = false;
            if (ulHave < ulLen) break;
            ulPos += 4 + ulLen;
        }
    }
}

void checkBuffer(CTcpNetSourceTestPeer& tp) {
    uint8_t* pcBuf = tp.bufStart();
    FUZZ_CHECK(pcBuf != nullptr);
    FUZZ_CHECK(pcBuf <= tp.startAddr() && tp.startAddr() <= tp.endAddr());
    FUZZ_CHECK(tp.endAddr() <= pcBuf + kBufSize);
    FUZZ_CHECK(tp.freeLen() == kBufSize - tp.buffered());
    FUZZ_CHECK(tp.readLen() >= CTcpNetSource::kDefaultReadLen && tp.readLen() < kBufSize);
}

uint16_t boundPort(CTcpNetSource& src) {
    CTcpNetSourceTestPeer tp(src);
    CTcpConnectObjTestPeer cp(tp.connection());
    return QELM_memnet_local_port(cp.socket());
}

// QW_FUZZ_TRACE=1 prints one line per input: how the run went and why it ended.
// QW_FUZZ_TRACE=2 also one line per read.
bool traceOn() {
    static const bool bOn = std::getenv("QW_FUZZ_TRACE") != nullptr;
    return bOn;
}
bool traceCalls() {
    static const bool bOn = traceOn() && std::atoi(std::getenv("QW_FUZZ_TRACE")) >= 2;
    return bOn;
}

// After the source is gone and the peer has closed: no socket left open, none
// used after its close.
void checkSockets() {
    FUZZ_CHECK(QELM_memnet_open_sockets() == 0);
    FUZZ_CHECK(QELM_memnet_bad_handles() == 0);
}

// The host's side of a step: a payload sent, or the rate and names asked for.
class Host {
public:
    Host(const Config& c, CTcpNetSource& obj) : m_c(c), m_obj(obj) {}

    void sendPayload(uint32_t ulIdx) {
        // A payload of exactly its length, so that a read past it is seen;
        // the 13-byte entry passes a null address instead.
        uint32_t ulLen = kHostSendLens[ulIdx];
        bool bNull = ulLen == 13;
        bool bValid = !bNull && ulLen >= 1 && ulLen <= 1500;
        std::unique_ptr<uint8_t[]> pcPayload(new uint8_t[ulLen ? ulLen : 1]);
        for (uint32_t i = 0; i < ulLen; ++i) pcPayload[i] = (uint8_t)(m_vecSent.size() * 7 + i);
        if (bValid) m_vecSent.emplace_back(pcPayload.get(), pcPayload.get() + ulLen);
        CISourceFilter* pSrc = &m_obj;
        uint32_t ulResult = pSrc->sendDataPacket(bNull ? nullptr : pcPayload.get(), ulLen, 0);
        if (!bValid) {
            FUZZ_CHECK(ulResult == ERR_INVALID_PARAM);
            return;
        }
        FUZZ_CHECK(ulResult == ERR_OK || ulResult == ERR_SEND_FAIL ||
                   (ulResult == ERR_NO_MEMORY && m_c.bFault && m_c.eFault == QELM_FAULT_MALLOC));
        if (ulResult != ERR_OK) m_bAnySendFailed = true;
    }

    void info() {
        CISourceFilter* pSrc = &m_obj;
        CIGetSourceInfo* pInfo = &m_obj;
        uint32_t ulRate = 0xFFFFFFFFU;
        FUZZ_CHECK(pInfo->getBitRate(&ulRate) == ERR_OK);
        FUZZ_CHECK(pInfo->getBitRate(nullptr) == ERR_OK);
        FUZZ_CHECK(pSrc->getFilterName() == "fuzz_source");
        (void)pSrc->getExtInfo();
        (void)pSrc->getExtParam(1);
        pSrc->setExtParam1(1);
        pSrc->setExtParam2(2);
        pSrc->setExtParam3(3);
    }

    const std::vector<Bytes>& sent() const { return m_vecSent; }
    bool anySendFailed() const { return m_bAnySendFailed; }

private:
    const Config& m_c;
    CTcpNetSource& m_obj;
    std::vector<Bytes> m_vecSent;
    bool m_bAnySendFailed = false;
};

void runInput(const Config& c) {
    qwfuzz::quietLog(c.bVerbose);
    const char* pszEnd = "calls";
    uint32_t ulCalls = 0, ulPackets = 0;

    std::unique_ptr<Peer> pPeer(new Peer(c.bServer));
    std::unique_ptr<CTcpNetSource> pObj(new CTcpNetSource(kPortID, "fuzz_source"));
    CISourceFilter* pSrc = pObj.get();
    CTcpNetSourceTestPeer tp(*pObj);

    FUZZ_CHECK(pSrc->initSource(c.bServer ? PROTOCOL_TCP_SERVER : PROTOCOL_TCP_CLIENT) == ERR_OK);
    if (c.bServer) {
        static const char* const kRemotes[4] = {"", "127.0.0.1", "0.0.0.0", "127.0.0.2"};
        pSrc->setLocalAddr("", 0);
        pSrc->setRemoteAddr(kRemotes[c.ulRemoteSel], 0);
    } else {
        pSrc->setLocalAddr("0.0.0.0", 0);
        pSrc->setRemoteAddr(c.ulRemoteSel == 3 ? "no.such.host" : "127.0.0.1", pPeer->listenPort());
    }
    pSrc->setReconnectParam(c.ulFailLimit, c.ulMaxConnect);
    static_cast<CISourceNat*>(pObj.get())->setNatInfo(c.ulNatMode, natCode(c));
    {
        // Refused before any parsing or receiving.
        CMediaPacket objNull(nullptr, 100);
        FUZZ_CHECK(pSrc->readDataPacket(&objNull) == ERR_INVALID_PARAM);
    }
    QELM_fault_reset();
    if (c.bFault && !c.bFaultLater) QELM_fault_inject(c.eFault, c.lFaultError, c.lFaultCount);
    if (c.ulSendLimit != 0) QELM_fault_limit_send(c.ulSendLimit);
    uint32_t ulOpen = pSrc->openDestSource();
    if (ulOpen != ERR_OK) {
        // Only a fault in the setup, or a client-role remote IP that is not
        // an address, can make the open fail; the source is then closed
        // again and must have left no socket open.
        FUZZ_CHECK((c.bFault && !c.bFaultLater) || (!c.bServer && c.ulRemoteSel == 3));
        FUZZ_CHECK(ulOpen == ERR_OPEN_SOURCE_FAIL || ulOpen == ERR_NO_MEMORY);
        QELM_fault_reset();
        pSrc->closeDestSource();
        CISourceFilter* pLast = pObj.release();
        delete pLast;
        pPeer.reset();
        checkSockets();
        return;
    }
    if (c.bServer) pPeer->setSourcePort(boundPort(*pObj));

    Host objHost(c, *pObj);
    std::unique_ptr<uint8_t[]> pcArea(new uint8_t[c.ulCapacity]);
    Bytes sentStream(c.pcStream, c.pcStream + c.ulStreamLen);
    size_t ulCursor = 0;  // delivered bytes come from the stream in order
    size_t ulSent = 0;    // stream bytes the peer has sent
    size_t ulStep = 0;
    size_t ulStepLeft = 0;  // bytes of the current send step still to go
    bool bStepsEnded = false;
    uint32_t ulIdle = 0;
    // Reads in a row in which neither side moves before the host gives up:
    // enough for a reconnect's failed receives and attempts, and for a
    // fault's calls.
    uint32_t ulIdleLimit = 2 * c.ulFailLimit + 8;
    if (c.bFault) ulIdleLimit += c.lFaultCount > 0 ? (uint32_t)c.lFaultCount : 2U;

    for (; ulCalls < kMaxCalls; ++ulCalls) {
        pPeer->drain();
        bool bPeerMoved = false;
        if (pPeer->mayStep() && !bStepsEnded) {
            bPeerMoved = true;
            if (ulStepLeft == 0 && ulStep < c.vecSteps.size()) {
                const Step& st = c.vecSteps[ulStep++];
                if (st.eKind == STEP_SEND) {
                    ulStepLeft = std::min<size_t>(st.ulArg, c.ulStreamLen - ulSent);
                } else if (st.eKind == STEP_CLOSE || st.eKind == STEP_RESET) {
                    if (pPeer->connected()) {
                        pPeer->close(st.eKind == STEP_RESET);
                        if (c.ulFailLimit == 0) bStepsEnded = true;  // no reconnect follows
                    }
                } else if (st.eKind == STEP_HOST_SEND) {
                    objHost.sendPayload(st.ulArg);
                } else if (st.eKind == STEP_HOST_INFO) {
                    objHost.info();
                } else if (c.bFault) {
                    QELM_fault_inject(c.eFault, c.lFaultError, c.lFaultCount);
                }
            } else if (ulStepLeft == 0) {
                ulStepLeft = c.ulStreamLen - ulSent;  // the rest in one piece
                bStepsEnded = ulStepLeft == 0;
            }
            if (ulStepLeft > 0) {
                size_t ulNow = pPeer->ensureConnected() ? pPeer->send(c.pcStream + ulSent, ulStepLeft) : 0;
                ulSent += ulNow;
                ulStepLeft -= ulNow;
                bPeerMoved = ulNow > 0;
            }
        }

        if (bStepsEnded && pPeer->mayStep() && ulIdle >= 2) {
            pszEnd = "done";  // all sent and received; the frames buffered read out
            break;
        }
        if (ulIdle >= ulIdleLimit) {  // the source will not take more
            pszEnd = "idle";
            break;
        }

        CMediaPacket objPacket(pcArea.get(), c.ulCapacity);
        uint64_t ullRecvBefore = tp.recvBytes();
        uint32_t ulResult = pSrc->readDataPacket(&objPacket);
        uint64_t ullGot = tp.recvBytes() - ullRecvBefore;
        if (traceCalls()) {
            std::fprintf(stderr, "  call %u: result %u, received %llu, length %u, waited %llu ms\n",
                         ulCalls, ulResult, (unsigned long long)ullGot, objPacket.getDataLen(),
                         (unsigned long long)QELM_memnet_waited_ms());
        }

        checkBuffer(tp);
        FUZZ_CHECK(ulResult == ERR_OK || ulResult == ERR_TIMEOUT || ulResult == ERR_READ_FAIL);
        if (ulResult == ERR_OK) {
            uint32_t ulLen = objPacket.getDataLen();
            FUZZ_CHECK(ulLen <= c.ulCapacity);
            ++ulPackets;
            if (ulLen > 0) {
                auto it = std::search(sentStream.begin() + (long)ulCursor, sentStream.end(),
                                      pcArea.get(), pcArea.get() + ulLen);
                FUZZ_CHECK(it != sentStream.end());
                ulCursor = (size_t)(it - sentStream.begin()) + ulLen;
            }
        } else {
            FUZZ_CHECK(objPacket.getDataLen() == c.ulCapacity);
        }
        FUZZ_CHECK(tp.recvBytes() <= ulSent);
        ulIdle = (ulResult == ERR_OK || ullGot > 0 || bPeerMoved) ? 0 : ulIdle + 1;
    }

    pPeer->drain();
    QELM_fault_reset();
    // A failed send of the source (the probe's result is not seen here) may
    // leave a frame cut short or missing; so may a failed allocation, as the
    // send buffer is allocated by the first send, which may be the probe's.
    bool bAnySendFailed = objHost.anySendFailed() ||
                          (c.bFault && (c.eFault == QELM_FAULT_SEND || c.eFault == QELM_FAULT_MALLOC));
    checkPeerReceived(c, pPeer->connections(), objHost.sent(), bAnySendFailed);
    if (traceOn()) {
        std::fprintf(stderr,
                     "fuzz_source: %s steps=%zu calls=%u packets=%u received=%llu sent=%zu "
                     "connections=%zu end=%s waited=%llu ms\n",
                     c.bServer ? "server" : "client", c.vecSteps.size(), ulCalls, ulPackets,
                     (unsigned long long)tp.recvBytes(), ulSent, pPeer->connections().size(),
                     pszEnd, (unsigned long long)QELM_memnet_waited_ms());
    }

    // Close: reads fail, a second close does nothing, the object goes.
    pSrc->closeDestSource();
    CMediaPacket objPacket(pcArea.get(), c.ulCapacity);
    FUZZ_CHECK(pSrc->readDataPacket(&objPacket) == ERR_READ_FAIL);
    pSrc->closeDestSource();
    CISourceFilter* pLast = pObj.release();
    delete pLast;  // through the interface's virtual destructor, as the registry does
    pPeer.reset();
    checkSockets();
}

// Oracle mode: no faults, a capacity above every frame. The peer sends the
// recipe's stream piece by piece, each only once the source has taken the
// last, so that the pieces are receive boundaries. Where the recipe begins a
// new connection, the peer closes its end once the source has read out what
// it can, and the source reconnects (after one failed receive). The host
// reads until it has every frame (a program stream: every byte), then once
// more; or, short of that, until reads with everything received move
// nothing, which with no waiting says that nothing more will come. The
// stream is sent at the recipe's cuts and again in other pieces, through a
// new source each time: both must give the same packets.
std::vector<qwtest::Bytes> runModelCut(const qwfuzz::Model& model, bool bServer,
                                       qwfuzz::Model::Cut eCut) {
    const std::vector<size_t>& vecConnStarts = model.connectionStarts();
    QELM_memnet_reset();
    std::unique_ptr<Peer> pPeer(new Peer(bServer));
    std::unique_ptr<CTcpNetSource> pObj(new CTcpNetSource(kPortID, "fuzz_source"));
    CISourceFilter* pSrc = pObj.get();
    CTcpNetSourceTestPeer tp(*pObj);
    CTcpConnectObjTestPeer cp(tp.connection());
    FUZZ_CHECK(pSrc->initSource(bServer ? PROTOCOL_TCP_SERVER : PROTOCOL_TCP_CLIENT) == ERR_OK);
    if (bServer) {
        pSrc->setLocalAddr("127.0.0.1", 0);
        pSrc->setRemoteAddr("", 0);
    } else {
        pSrc->setLocalAddr("0.0.0.0", 0);
        pSrc->setRemoteAddr("127.0.0.1", pPeer->listenPort());
    }
    static_cast<CISourceNat*>(pObj.get())->setNatInfo(0, "nat");
    if (vecConnStarts.size() > 1) pSrc->setReconnectParam(1, 0);
    QELM_fault_reset();
    FUZZ_CHECK(pSrc->openDestSource() == ERR_OK);
    if (bServer) pPeer->setSourcePort(boundPort(*pObj));

    std::vector<uint8_t> vecArea(65536);
    std::vector<qwtest::Bytes> vecGot;
    size_t ulGotBytes = 0;
    auto read = [&] {
        CMediaPacket objPacket(vecArea.data(), (uint32_t)vecArea.size());
        uint32_t ulResult = pSrc->readDataPacket(&objPacket);
        FUZZ_CHECK(ulResult == ERR_OK || ulResult == ERR_TIMEOUT);
        if (ulResult == ERR_OK) {
            vecGot.emplace_back(vecArea.begin(), vecArea.begin() + objPacket.getDataLen());
            ulGotBytes += objPacket.getDataLen();
        }
        checkBuffer(tp);
        return ulResult;
    };
    // The connection: made without waiting, so in a few reads.
    if (bServer) FUZZ_CHECK(pPeer->ensureConnected());
    for (int i = 0; cp.connected() == 0; ++i) {
        FUZZ_CHECK(i < 4);
        read();
    }
    FUZZ_CHECK(pPeer->ensureConnected());

    // Reads until two in a row move nothing: all that was sent is parsed.
    auto readOut = [&] {
        for (int iIdle = 0; iIdle < 2;) {
            uint32_t ulBefore = tp.buffered();
            bool bMoved = read() == ERR_OK || tp.buffered() != ulBefore;
            iIdle = bMoved ? 0 : iIdle + 1;
        }
    };
    const qwtest::Bytes& wire = model.wire();
    for (size_t ulPos = 0; ulPos < wire.size();) {
        if (ulPos > 0 && std::binary_search(vecConnStarts.begin(), vecConnStarts.end(), ulPos)) {
            readOut();
            pPeer->close(false);
            uint32_t ulConnects = cp.connectTimes();
            for (int i = 0; !(pPeer->ensureConnected() && cp.connected() != 0 && cp.connectTimes() != ulConnects);
                 ++i) {
                FUZZ_CHECK(i < 16);  // a failed receive, the reconnect, the accept
                read();
            }
        }
        size_t ulPiece = model.pieceFrom(ulPos, eCut);
        while (ulPiece > 0) {
            size_t ulNow = pPeer->send(wire.data() + ulPos, ulPiece);
            ulPos += ulNow;
            ulPiece -= ulNow;
            // Until the source has received what was sent and given what it could.
            for (uint32_t i = 0; !(read() == ERR_TIMEOUT && pPeer->mayStep()); ++i) {
                FUZZ_CHECK(i <= wire.size());
            }
        }
    }
    bool bProgram = model.isProgram();
    size_t ulExpected = model.expectedCount();
    for (int iIdle = 0; iIdle < 2;) {
        bool bAll = bProgram ? ulGotBytes >= ulExpected : vecGot.size() >= ulExpected;
        uint32_t ulBefore = tp.buffered();
        bool bMoved = read() == ERR_OK || tp.buffered() != ulBefore;
        if (bAll) break;  // and the read after the last frame gave nothing more, or fails the check
        iIdle = bMoved ? 0 : iIdle + 1;
    }
    pSrc->closeDestSource();
    pObj.reset();
    pPeer.reset();
    checkSockets();
    return vecGot;
}

void runModelInput(const uint8_t* pData, size_t ulSize) {
    bool bServer = (pData[0] & 1) != 0;
    qwfuzz::Model model(pData + 1, ulSize - 1);
    qwfuzz::quietLog(false);
    std::vector<qwtest::Bytes> vecRecipeCut = runModelCut(model, bServer, qwfuzz::Model::Cut::Recipe);
    model.check(vecRecipeCut);
    model.checkSameCuts(vecRecipeCut, runModelCut(model, bServer, qwfuzz::Model::Cut::Other));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qwfuzz::installLogSink(kPortID);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t ulSize) {
    QELM_memnet_reset();
    if (ulSize > 0 && (pData[0] & 0x80) != 0) {
        runModelInput(pData, ulSize);
    } else {
        runInput(parseInput(pData, ulSize));
    }
    return 0;
}
