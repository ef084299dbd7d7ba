// Fuzz target: a whole source driven through CISourceFilter, as a host drives
// it, against a peer on 127.0.0.1 that runs in a thread of this process and
// whose bytes, chunking, closes, resets and reconnects come from the input.
// Checked at every call: no crash, no overrun of the host's packet area (an
// allocation of exactly the capacity), delivered lengths within the capacity,
// delivered bytes taken in order from what the peer sent, the parse buffer's
// invariants; at the end: what the peer received is well framed (NAT probe,
// then the host's payloads in order), and no descriptor is left open.
//
// The two sides take turns so that a run does not depend on timing: the peer
// does its next step only once the source has received everything sent so
// far and the host has done what the peer asked of it, and the host reads
// only while there is something to read or to connect to. Waits for the
// product's own polls (15 ms receiving, 50 ms connecting) are then rare: the
// peer connects or sends before the host's call needs it. Closes and resets
// cost the product's 15 ms back-off per failed receive, so inputs with them
// run at tens per second, the others at hundreds. A run ends once the peer
// has finished and the source has received all it sent: frames still
// buffered then are not read out, as that would cost a poll per input (the
// parser target drives the parser to the end of its bytes).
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
//                0xD0-0xDF  reset (close with SO_LINGER 0); likewise
//                0xE0-0xEF  the host sends a payload (length from a table)
//                0xF0-0xF7  the host asks for the bit rate and the names
//                0xF8-0xFF  the fault of byte 4 is armed now (rather than
//                           before the open), between two reads
//              Without a receive-failure limit the source never reconnects,
//              so a close or reset there is the peer's last step.
//   rest       the stream, at most 4096 bytes; what the steps leave is sent
//              in one piece at the end
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/ioctl.h>

#include "fuzz_model.h"
#include "fuzz_support.h"
#include "loopback.h"
#include "qelm_fault.h"
#include "qw_tcp_source.h"
#include "source_test_peer.h"

namespace {

using qwtest::Bytes;
using qwtest::Fd;

constexpr uint32_t kPortID = 29;
constexpr size_t kMaxStream = 4096;
constexpr uint32_t kMaxCalls = 20000;
constexpr uint32_t kBufSize = CTcpNetSource::kParserBufSize;
// Only a safety net against a stuck harness: a wait that lasts this long
// gives up the input's remaining steps (it is not a finding; libFuzzer's
// own -timeout reports a call that never returns).
constexpr auto kSafetyWait = std::chrono::seconds(5);
constexpr int kPollSliceMs = 5;

const uint32_t kHostSendLens[16] = {0, 1, 2, 4, 24, 100, 512, 1400,
                                    1499, 1500, 1501, 4000, 65535, 7, 13, 1000};

enum StepKind { STEP_SEND, STEP_CLOSE, STEP_RESET, STEP_HOST_SEND, STEP_HOST_INFO, STEP_ARM_FAULT };

struct Step {
    StepKind eKind;
    uint32_t ulArg;  // bytes to send, or the host payload's table index
};

struct HostOp {
    StepKind eKind;
    uint32_t ulArg;
};

// State the two sides share, under one mutex.
struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t ullReceived = 0;  // bytes the source has received (host side)
    uint64_t ullSent = 0;      // bytes the peer has sent
    uint64_t ullCloses = 0;    // closes and resets the peer has made
    bool bNeedsSource = false; // the peer waits for the source to connect
    bool bPeerDone = false;
    bool bStop = false;        // the host has finished: the peer leaves
    std::deque<HostOp> deqHostOps;
    uint64_t ullHostPosted = 0, ullHostDone = 0;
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

// The peer: a thread that runs the steps, keeping every byte the source
// sends it, one record per connection.
class Peer {
public:
    Peer(const Config& c, Shared& sh, qwtest::Listener* pListener, uint16_t usSourcePort)
        : m_c(c), m_sh(sh), m_pListener(pListener), m_usSourcePort(usSourcePort) {}

    void run() {
        size_t ulPos = 0;
        bool bEnded = false;
        for (const Step& st : m_c.vecSteps) {
            if (!waitTurn()) { bEnded = true; break; }
            drain();
            if (st.eKind == STEP_SEND) {
                size_t ulN = std::min<size_t>(st.ulArg, m_c.ulStreamLen - ulPos);
                if (ulN > 0 && ensureConnected()) ulPos += sendBytes(m_c.pcStream + ulPos, ulN);
            } else if (st.eKind == STEP_CLOSE || st.eKind == STEP_RESET) {
                if (m_fd.valid()) {
                    drain();
                    if (st.eKind == STEP_RESET) m_fd.resetAbort();
                    else m_fd.reset();
                    if (m_c.ulFailLimit == 0) { bEnded = true; break; }  // no reconnect follows
                    std::lock_guard<std::mutex> g(m_sh.mutex);
                    ++m_sh.ullCloses;  // the source has an end of stream to read
                }
            } else {
                std::lock_guard<std::mutex> g(m_sh.mutex);
                m_sh.deqHostOps.push_back(HostOp{st.eKind, st.ulArg});
                ++m_sh.ullHostPosted;
            }
            m_sh.cv.notify_all();
        }
        if (!bEnded && ulPos < m_c.ulStreamLen && waitTurn()) {
            if (ensureConnected()) sendBytes(m_c.pcStream + ulPos, m_c.ulStreamLen - ulPos);
        }
        {
            std::lock_guard<std::mutex> g(m_sh.mutex);
            m_sh.bPeerDone = true;
        }
        m_sh.cv.notify_all();
        // Stay connected until the host has finished, then leave with a
        // reset, so that neither side keeps the connection in TIME_WAIT.
        {
            std::unique_lock<std::mutex> lk(m_sh.mutex);
            m_sh.cv.wait_for(lk, kSafetyWait, [&] { return m_sh.bStop; });
        }
        drain();
        m_fd.resetAbort();
    }

    const std::vector<Bytes>& connections() const { return m_vecConns; }

private:
    // The peer's turn: the source has received every byte sent and the host
    // has done what it was asked.
    bool waitTurn() {
        std::unique_lock<std::mutex> lk(m_sh.mutex);
        bool bOk = m_sh.cv.wait_for(lk, kSafetyWait, [&] {
            return m_sh.bStop ||
                   (m_sh.ullReceived >= m_sh.ullSent && m_sh.ullHostDone == m_sh.ullHostPosted);
        });
        return bOk && !m_sh.bStop;
    }

    bool stopped() {
        std::lock_guard<std::mutex> g(m_sh.mutex);
        return m_sh.bStop;
    }

    void setNeedsSource(bool b) {
        {
            std::lock_guard<std::mutex> g(m_sh.mutex);
            m_sh.bNeedsSource = b;
        }
        m_sh.cv.notify_all();
    }

    bool ensureConnected() {
        if (m_fd.valid()) return true;
        auto deadline = std::chrono::steady_clock::now() + kSafetyWait;
        if (m_c.bServer) {
            Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            sockaddr_in a = qwtest::makeAddr("127.0.0.1", m_usSourcePort);
            if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
                errno != EINPROGRESS) {
                return false;
            }
            for (;;) {
                pollfd p{fd.get(), POLLOUT, 0};
                int r = ::poll(&p, 1, kPollSliceMs);
                if (r > 0) break;
                if (r < 0 || stopped() || std::chrono::steady_clock::now() > deadline) return false;
            }
            int lErr = 0;
            socklen_t len = sizeof lErr;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &lErr, &len);
            if (lErr != 0) return false;
            m_fd = std::move(fd);
        } else {
            setNeedsSource(true);
            for (;;) {
                pollfd p{m_pListener->fd(), POLLIN, 0};
                int r = ::poll(&p, 1, kPollSliceMs);
                if (r > 0) {
                    m_fd = Fd(::accept4(m_pListener->fd(), nullptr, nullptr,
                                        SOCK_CLOEXEC | SOCK_NONBLOCK));
                    if (m_fd.valid()) break;
                }
                if (r < 0 || stopped() || std::chrono::steady_clock::now() > deadline) {
                    setNeedsSource(false);
                    return false;
                }
            }
            setNeedsSource(false);
        }
        // Each send goes out at once as its own segment: the chunking is the
        // input's, not Nagle's (which would also hold a small send back until
        // the source's delayed acknowledgement).
        int lOne = 1;
        ::setsockopt(m_fd.get(), IPPROTO_TCP, TCP_NODELAY, &lOne, sizeof lOne);
        m_vecConns.emplace_back();
        return true;
    }

    // Sends what it can. The bytes are counted as sent before they go, so
    // that the host never sees more received than sent; what did not go out
    // is taken back afterwards.
    size_t sendBytes(const uint8_t* p, size_t n) {
        {
            std::lock_guard<std::mutex> g(m_sh.mutex);
            m_sh.ullSent += n;
        }
        size_t ulDone = 0;
        auto deadline = std::chrono::steady_clock::now() + kSafetyWait;
        while (ulDone < n) {
            ssize_t k = ::send(m_fd.get(), p + ulDone, n - ulDone, MSG_NOSIGNAL);
            if (k > 0) {
                ulDone += (size_t)k;
                continue;
            }
            if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
                drain();
                pollfd pf{m_fd.get(), POLLOUT, 0};
                ::poll(&pf, 1, kPollSliceMs);
                if (stopped() || std::chrono::steady_clock::now() > deadline) break;
                continue;
            }
            break;  // the source has gone
        }
        {
            std::lock_guard<std::mutex> g(m_sh.mutex);
            m_sh.ullSent -= n - ulDone;
        }
        m_sh.cv.notify_all();
        return ulDone;
    }

    // Keeps what the source has sent so far on this connection.
    void drain() {
        if (!m_fd.valid()) return;
        uint8_t buf[4096];
        for (;;) {
            ssize_t k = ::recv(m_fd.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (k <= 0) break;
            m_vecConns.back().insert(m_vecConns.back().end(), buf, buf + k);
        }
    }

    const Config& m_c;
    Shared& m_sh;
    qwtest::Listener* m_pListener;
    uint16_t m_usSourcePort;
    Fd m_fd;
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
    return qwtest::localPort(cp.socket());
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

void runInput(const Config& c) {
    qwfuzz::quietLog(c.bVerbose);
    auto tStart = std::chrono::steady_clock::now();
    const char* pszEnd = "calls";
    uint32_t ulCalls = 0, ulPackets = 0;

    std::unique_ptr<qwtest::Listener> pListener;
    std::unique_ptr<CTcpNetSource> pObj(new CTcpNetSource(kPortID, "fuzz_source"));
    CISourceFilter* pSrc = pObj.get();
    CTcpNetSourceTestPeer tp(*pObj);

    FUZZ_CHECK(pSrc->initSource(c.bServer ? PROTOCOL_TCP_SERVER : PROTOCOL_TCP_CLIENT) == ERR_OK);
    if (c.bServer) {
        static const char* const kRemotes[4] = {"", "127.0.0.1", "0.0.0.0", "127.0.0.2"};
        pSrc->setLocalAddr("", 0);
        pSrc->setRemoteAddr(kRemotes[c.ulRemoteSel], 0);
    } else {
        pListener.reset(new qwtest::Listener(0, "127.0.0.1", 4));
        pSrc->setLocalAddr("0.0.0.0", 0);
        pSrc->setRemoteAddr(c.ulRemoteSel == 3 ? "no.such.host" : "127.0.0.1", pListener->port());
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
        // again and must have left no descriptor open.
        FUZZ_CHECK((c.bFault && !c.bFaultLater) || (!c.bServer && c.ulRemoteSel == 3));
        FUZZ_CHECK(ulOpen == ERR_OPEN_SOURCE_FAIL || ulOpen == ERR_NO_MEMORY);
        QELM_fault_reset();
        pSrc->closeDestSource();
        CISourceFilter* pLast = pObj.release();
        delete pLast;
        return;
    }
    uint16_t usSourcePort = c.bServer ? boundPort(*pObj) : 0;

    Shared sh;
    Peer objPeer(c, sh, pListener.get(), usSourcePort);
    std::thread thPeer([&] { objPeer.run(); });

    std::unique_ptr<uint8_t[]> pcArea(new uint8_t[c.ulCapacity]);
    Bytes sentStream(c.pcStream, c.pcStream + c.ulStreamLen);
    size_t ulCursor = 0;  // delivered bytes come from the stream in order
    std::vector<Bytes> vecHostSent;
    bool bAnySendFailed = false;
    uint64_t ullLastCloses = 0;
    uint32_t ulIdle = 0;
    // Reads in a row that bring nothing before the host gives up: enough for
    // a reconnect's failed receives and attempts, and for a fault's calls.
    uint32_t ulIdleLimit = c.ulFailLimit + 4;
    if (c.bFault) ulIdleLimit += c.lFaultCount > 0 ? (uint32_t)c.lFaultCount : 2U;

    for (; ulCalls < kMaxCalls; ++ulCalls) {
        // Whatever the peer asked of the host.
        for (;;) {
            HostOp op;
            {
                std::lock_guard<std::mutex> g(sh.mutex);
                if (sh.deqHostOps.empty()) break;
                op = sh.deqHostOps.front();
                sh.deqHostOps.pop_front();
            }
            if (op.eKind == STEP_HOST_SEND) {
                // A payload of exactly its length, so that a read past it is
                // seen; the 13-byte entry passes a null address instead.
                uint32_t ulLen = kHostSendLens[op.ulArg];
                bool bNull = ulLen == 13;
                bool bValid = !bNull && ulLen >= 1 && ulLen <= 1500;
                std::unique_ptr<uint8_t[]> pcPayload(new uint8_t[ulLen ? ulLen : 1]);
                for (uint32_t i = 0; i < ulLen; ++i) {
                    pcPayload[i] = (uint8_t)(vecHostSent.size() * 7 + i);
                }
                if (bValid) vecHostSent.emplace_back(pcPayload.get(), pcPayload.get() + ulLen);
                uint32_t ulResult = pSrc->sendDataPacket(bNull ? nullptr : pcPayload.get(), ulLen, 0);
                if (!bValid) {
                    FUZZ_CHECK(ulResult == ERR_INVALID_PARAM);
                } else {
                    FUZZ_CHECK(ulResult == ERR_OK || ulResult == ERR_SEND_FAIL ||
                               (ulResult == ERR_NO_MEMORY && c.bFault &&
                                c.eFault == QELM_FAULT_MALLOC));
                    if (ulResult != ERR_OK) bAnySendFailed = true;
                }
            } else if (op.eKind == STEP_ARM_FAULT) {
                if (c.bFault) QELM_fault_inject(c.eFault, c.lFaultError, c.lFaultCount);
            } else {
                uint32_t ulRate = 0xFFFFFFFFU;
                FUZZ_CHECK(static_cast<CIGetSourceInfo*>(pObj.get())->getBitRate(&ulRate) == ERR_OK);
                FUZZ_CHECK(static_cast<CIGetSourceInfo*>(pObj.get())->getBitRate(nullptr) == ERR_OK);
                FUZZ_CHECK(pSrc->getFilterName() == "fuzz_source");
                (void)pSrc->getExtInfo();
                (void)pSrc->getExtParam(1);
                pSrc->setExtParam1(1);
                pSrc->setExtParam2(2);
                pSrc->setExtParam3(3);
            }
            {
                std::lock_guard<std::mutex> g(sh.mutex);
                ++sh.ullHostDone;
            }
            sh.cv.notify_all();
        }

        {
            // Read only when there is something to read or to connect to:
            // bytes not yet received, an end of stream, a peer waiting for
            // the source to connect. Otherwise wait for the peer's next step,
            // so that no read waits out its poll for nothing.
            std::unique_lock<std::mutex> lk(sh.mutex);
            if (sh.bPeerDone && sh.ullReceived >= sh.ullSent && sh.deqHostOps.empty()) {
                pszEnd = "done";
                break;
            }
            if (sh.ullReceived >= sh.ullSent) {
                sh.cv.wait_for(lk, kSafetyWait, [&] {
                    return sh.ullCloses != ullLastCloses || sh.bNeedsSource || sh.bPeerDone ||
                           !sh.deqHostOps.empty() || sh.ullReceived < sh.ullSent;
                });
                if (!sh.deqHostOps.empty()) continue;
                if (sh.bPeerDone && sh.ullReceived >= sh.ullSent) { pszEnd = "done"; break; }
            }
            ullLastCloses = sh.ullCloses;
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
            std::fprintf(stderr, "  call %u: result %u, received %llu, length %u, at %lld us\n",
                         ulCalls, ulResult, (unsigned long long)ullGot, objPacket.getDataLen(),
                         (long long)std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - tStart).count());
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
        {
            std::lock_guard<std::mutex> g(sh.mutex);
            sh.ullReceived += ullGot;
            FUZZ_CHECK(sh.ullReceived <= sh.ullSent);
        }
        sh.cv.notify_all();
        ulIdle = (ulResult == ERR_OK || ullGot > 0) ? 0 : ulIdle + 1;
    }

    {
        std::lock_guard<std::mutex> g(sh.mutex);
        sh.bStop = true;
    }
    sh.cv.notify_all();
    thPeer.join();
    QELM_fault_reset();
    // A failed send of the source (the probe's result is not seen here) may
    // leave a frame cut short or missing.
    if (c.bFault && c.eFault == QELM_FAULT_SEND) bAnySendFailed = true;
    checkPeerReceived(c, objPeer.connections(), vecHostSent, bAnySendFailed);
    if (traceOn()) {
        long long llUs = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - tStart).count();
        std::fprintf(stderr,
                     "fuzz_source: %s steps=%zu calls=%u packets=%u received=%llu sent=%llu "
                     "connections=%zu end=%s %lld us\n",
                     c.bServer ? "server" : "client", c.vecSteps.size(), ulCalls, ulPackets,
                     (unsigned long long)sh.ullReceived, (unsigned long long)sh.ullSent,
                     objPeer.connections().size(), pszEnd, llUs);
    }

    // Close: reads fail, a second close does nothing, the object goes.
    pSrc->closeDestSource();
    CMediaPacket objPacket(pcArea.get(), c.ulCapacity);
    FUZZ_CHECK(pSrc->readDataPacket(&objPacket) == ERR_READ_FAIL);
    pSrc->closeDestSource();
    CISourceFilter* pLast = pObj.release();
    delete pLast;  // through the interface's virtual destructor, as the registry does
    pListener.reset();
}

}  // namespace

// Oracle mode: one connection, no faults, a capacity above every frame. The
// peer sends the recipe's stream piece by piece (at most kModelPieces, the
// rest whole), each only once the source has taken the last from the
// kernel, so that the pieces are receive boundaries; at the end the host
// reads until nothing more comes.
constexpr size_t kModelPieces = 200;

int unreadOn(QELM_SOCKET hSocket) {
    int iCount = -1;
    return ::ioctl(hSocket, FIONREAD, &iCount) == 0 ? iCount : -1;
}

void runModelInput(const uint8_t* pData, size_t ulSize) {
    bool bServer = (pData[0] & 1) != 0;
    qwfuzz::ModelInput in = qwfuzz::modelInput(pData + 1, ulSize - 1);
    qwfuzz::quietLog(false);
    std::unique_ptr<qwtest::Listener> pListener;
    std::unique_ptr<CTcpNetSource> pObj(new CTcpNetSource(kPortID, "fuzz_source"));
    CISourceFilter* pSrc = pObj.get();
    CTcpNetSourceTestPeer tp(*pObj);
    CTcpConnectObjTestPeer cp(tp.connection());
    FUZZ_CHECK(pSrc->initSource(bServer ? PROTOCOL_TCP_SERVER : PROTOCOL_TCP_CLIENT) == ERR_OK);
    if (bServer) {
        pSrc->setLocalAddr("127.0.0.1", 0);
        pSrc->setRemoteAddr("", 0);
    } else {
        pListener.reset(new qwtest::Listener(0, "127.0.0.1", 4));
        pSrc->setLocalAddr("0.0.0.0", 0);
        pSrc->setRemoteAddr("127.0.0.1", pListener->port());
    }
    static_cast<CISourceNat*>(pObj.get())->setNatInfo(0, "nat");
    QELM_fault_reset();
    FUZZ_CHECK(pSrc->openDestSource() == ERR_OK);

    std::vector<uint8_t> vecArea(65536);
    std::vector<qwtest::Bytes> vecGot;
    bool bConnecting = true;
    auto read = [&] {
        CMediaPacket objPacket(vecArea.data(), (uint32_t)vecArea.size());
        uint32_t ulResult = pSrc->readDataPacket(&objPacket);
        // A connect attempt may fail on a loaded machine (its poll times
        // out); it is tried again. Once connected, every read succeeds or
        // waits.
        FUZZ_CHECK(ulResult == ERR_OK || ulResult == ERR_TIMEOUT ||
                   (bConnecting && ulResult == ERR_READ_FAIL));
        if (ulResult == ERR_OK) {
            vecGot.emplace_back(vecArea.begin(), vecArea.begin() + objPacket.getDataLen());
        }
        checkBuffer(tp);
        return ulResult;
    };
    qwtest::Fd objPeer;
    if (bServer) objPeer = qwtest::connectTo(boundPort(*pObj));
    auto tDeadline = std::chrono::steady_clock::now() + kSafetyWait;
    while (cp.connected() == 0) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < tDeadline);
        read();
    }
    bConnecting = false;
    if (!bServer) objPeer = pListener->accept();
    FUZZ_CHECK(objPeer.valid());
    QELM_SOCKET hData = bServer ? cp.recvSocket() : cp.socket();

    const qwtest::Bytes& wire = in.stream.wire();
    size_t ulPos = 0;
    for (size_t ulPiece = 0; ulPos < wire.size(); ++ulPiece) {
        size_t ulLen = ulPiece + 1 < kModelPieces ? qwfuzz::pieceFrom(in, ulPos) : wire.size() - ulPos;
        FUZZ_CHECK(qwtest::sendAll(objPeer.get(), wire.data() + ulPos, ulLen));
        ulPos += ulLen;
        // Until the source has received the piece and given what it could.
        tDeadline = std::chrono::steady_clock::now() + kSafetyWait;
        while (!(read() == ERR_TIMEOUT && unreadOn(hData) == 0)) {
            FUZZ_CHECK(std::chrono::steady_clock::now() < tDeadline);
        }
    }
    // Frames still buffered, and bytes still on their way: two reads in a
    // row that give nothing and receive nothing end it.
    for (int iIdle = 0; iIdle < 2;) {
        uint32_t ulBefore = tp.buffered();
        bool bMoved = read() == ERR_OK || tp.buffered() != ulBefore;
        iIdle = bMoved ? 0 : iIdle + 1;
    }
    qwfuzz::checkModel(in, vecGot);
    pSrc->closeDestSource();
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qwfuzz::installLogSink(kPortID);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t ulSize) {
    int lFdsBefore = qwtest::countOpenFds();
    if (ulSize > 0 && (pData[0] & 0x80) != 0) {
        runModelInput(pData, ulSize);
    } else {
        runInput(parseInput(pData, ulSize));
    }
    // Every socket of the source, the peer and the listener is closed again.
    FUZZ_CHECK(qwtest::countOpenFds() == lFdsBefore);
    return 0;
}
