// The in-memory network (qelm_memnet.h): the back end of the QELM_ socket
// operations and the sleep, on sockets that live in this process. Results
// and last errors follow what Linux gives for non-blocking TCP sockets on
// 127.0.0.1: a connect is in progress at first and completes at once when
// something listens (refused, a poll shows it ready and the pending error is
// ECONNREFUSED); a receive of an empty queue would block, of a closed one
// gives 0, of a reset one ECONNRESET once and then 0; a send to a closed or
// reset end fails with EPIPE or ECONNRESET; closing with bytes unread
// resets the other end.
#include "qelm_memnet.h"
#include "qelm_system.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

// The last error is errno in the C library's numbering, which the callers'
// named conditions must share; so this back end is built where errno is
// the system's socket error, not on Windows.
static_assert(QELM_ERR_INTERRUPTED == EINTR && QELM_ERR_WOULD_BLOCK == EAGAIN &&
                  QELM_ERR_INVALID == EINVAL && QELM_ERR_ALREADY == EALREADY &&
                  QELM_ERR_IN_PROGRESS == EINPROGRESS && QELM_ERR_ALREADY_CONNECTED == EISCONN &&
                  QELM_ERR_NO_MEMORY == ENOMEM,
              "the callers' error numbers are errno's");

namespace {

constexpr QELM_SOCKET kFirstHandle = 1000;
constexpr int32_t kDefaultRecvBuf = 131072;
constexpr uint16_t kFirstFreePort = 40000;

struct Sock {
    bool bOpen = true;
    bool bBound = false;
    uint16_t usPort = 0;
    uint32_t ulAddr = 0;             // local address, network order
    bool bListening = false;
    uint32_t ulBacklogMax = 0;
    std::deque<QELM_SOCKET> deqBacklog;  // established, not yet accepted
    QELM_SOCKET hOther = QELM_INVALID_SOCKET;
    bool bConnecting = false;        // a connect was started
    bool bEstablished = false;
    bool bConnectReported = false;   // a later connect said 0 once
    int32_t lPendingError = 0;
    std::vector<uint8_t> vecRx;      // received, not yet taken
    size_t ulRxPos = 0;
    bool bFin = false;               // the other end closed
    bool bReset = false;             // the other end reset
    bool bResetReported = false;
    int32_t lRecvBuf = kDefaultRecvBuf;
    int32_t alKeepAlive[4] = {0, 0, 0, 0};  // on, idle, interval, probes

    size_t unread() const { return vecRx.size() - ulRxPos; }
};

struct Net {
    std::mutex mutex;
    std::vector<Sock> vecSocks;
    uint32_t ulBadHandles = 0;
    uint64_t ullWaitedMs = 0;
    uint16_t usNextPort = kFirstFreePort;
};

Net& net() {
    static Net* pNet = new Net();
    return *pNet;
}

Sock* find(Net& n, QELM_SOCKET h) {
    if (h < kFirstHandle || (size_t)(h - kFirstHandle) >= n.vecSocks.size()) return nullptr;
    Sock* p = &n.vecSocks[(size_t)(h - kFirstHandle)];
    return p->bOpen ? p : nullptr;
}

// A handle of the library's side that is no open socket: counted, EBADF.
Sock* findOwn(Net& n, QELM_SOCKET h) {
    Sock* p = find(n, h);
    if (p == nullptr) {
        ++n.ulBadHandles;
        errno = EBADF;
    }
    return p;
}

// Runs fnCall(n, p) under the network's lock on an open socket of the
// library's side; rFail when hSocket is none (counted, EBADF).
template <typename R, typename F>
R withOwn(QELM_SOCKET hSocket, R rFail, F fnCall) {
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    Sock* p = findOwn(n, hSocket);
    return p == nullptr ? rFail : fnCall(n, p);
}

QELM_SOCKET newSock(Net& n) {
    n.vecSocks.emplace_back();
    return kFirstHandle + (QELM_SOCKET)(n.vecSocks.size() - 1);
}

bool portTaken(Net& n, uint16_t usPort, bool bByListener) {
    for (const Sock& s : n.vecSocks) {
        if (s.bOpen && s.bBound && s.usPort == usPort && (!bByListener || s.bListening)) return true;
    }
    return false;
}

uint16_t freePort(Net& n) {
    while (portTaken(n, n.usNextPort, false)) ++n.usNextPort;
    return n.usNextPort++;
}

Sock* listenerOn(Net& n, uint16_t usPort) {
    for (Sock& s : n.vecSocks) {
        if (s.bOpen && s.bListening && s.usPort == usPort) return &s;
    }
    return nullptr;
}

// Both ends of a connection to a listener, the accepting end in its backlog;
// the connecting end's handle, or -1 when nothing listens or it is full.
QELM_SOCKET establish(Net& n, QELM_SOCKET hFrom, uint16_t usPort) {
    Sock* pListener = listenerOn(n, usPort);
    if (pListener == nullptr || pListener->deqBacklog.size() > pListener->ulBacklogMax) {
        return QELM_INVALID_SOCKET;
    }
    uint32_t ulListenAddr = pListener->ulAddr;
    QELM_SOCKET hAccepted = newSock(n);  // may move the vector: look up again below
    Sock& stAccepted = n.vecSocks[(size_t)(hAccepted - kFirstHandle)];
    stAccepted.bBound = true;
    stAccepted.usPort = usPort;
    stAccepted.ulAddr = ulListenAddr;
    stAccepted.bEstablished = true;
    stAccepted.hOther = hFrom;
    Sock& stFrom = n.vecSocks[(size_t)(hFrom - kFirstHandle)];
    stFrom.bEstablished = true;
    stFrom.hOther = hAccepted;
    listenerOn(n, usPort)->deqBacklog.push_back(hAccepted);
    return hFrom;
}

// The other end learns of a close: bytes left unread make it a reset.
void closeSock(Net& n, QELM_SOCKET h, bool bReset) {
    Sock* p = find(n, h);
    if (p == nullptr) return;
    bReset = bReset || p->unread() > 0;
    std::deque<QELM_SOCKET> deqBacklog;
    deqBacklog.swap(p->deqBacklog);
    QELM_SOCKET hOther = p->hOther;
    *p = Sock();
    p->bOpen = false;
    if (Sock* pOther = find(n, hOther)) {
        (bReset ? pOther->bReset : pOther->bFin) = true;
        pOther->hOther = QELM_INVALID_SOCKET;
    }
    for (QELM_SOCKET hWaiting : deqBacklog) closeSock(n, hWaiting, true);
}

// Bytes from p into the receive queue of the other end, as many as its room takes.
int32_t deliver(Net& n, Sock& stFrom, const void* pBuf, uint32_t ulLen) {
    Sock* pTo = find(n, stFrom.hOther);
    if (pTo == nullptr) return -1;
    size_t ulRoom = (size_t)pTo->lRecvBuf > pTo->unread() ? (size_t)pTo->lRecvBuf - pTo->unread() : 0;
    size_t ulTake = ulLen < ulRoom ? ulLen : ulRoom;
    if (pTo->ulRxPos > 0 && pTo->ulRxPos == pTo->vecRx.size()) {
        pTo->vecRx.clear();
        pTo->ulRxPos = 0;
    }
    const uint8_t* pc = static_cast<const uint8_t*>(pBuf);
    pTo->vecRx.insert(pTo->vecRx.end(), pc, pc + ulTake);
    return (int32_t)ulTake;
}

size_t take(Sock& s, void* pBuf, uint32_t ulLen) {
    size_t ulTake = ulLen < s.unread() ? ulLen : s.unread();
    if (ulTake == 0) return 0;
    std::memcpy(pBuf, s.vecRx.data() + s.ulRxPos, ulTake);
    s.ulRxPos += ulTake;
    return ulTake;
}

bool readable(const Sock& s) {
    if (s.bListening) return !s.deqBacklog.empty();
    return s.unread() > 0 || s.bFin || s.bReset || s.lPendingError != 0;
}

}  // namespace

namespace qelm {
namespace sys {

// Events are this network's own: the callers' bits.
const PollBits kPollBits = {QELM_POLLIN,  QELM_POLLOUT, QELM_POLLIN,  QELM_POLLOUT,
                            QELM_POLLERR, QELM_POLLHUP, QELM_POLLNVAL};
const int32_t kErrNoProtocolOption = ENOPROTOOPT;
const int32_t kErrFamilyUnsupported = EAFNOSUPPORT;

int32_t lastError() { return errno; }
void setLastError(int32_t lError) { errno = lError; }
bool started() { return true; }

void sleep(uint32_t ulMilliseconds) {
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    n.ullWaitedMs += ulMilliseconds;
}

QELM_SOCKET open(int32_t lProtocol) {
    (void)lProtocol;
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    return newSock(n);
}

int32_t setRecvBuf(QELM_SOCKET hSocket, int32_t lBytes) {
    return withOwn(hSocket, int32_t(-1), [&](Net&, Sock* p) -> int32_t {
        p->lRecvBuf = lBytes;
        return 0;
    });
}

int32_t getOption(QELM_SOCKET hSocket, Option eOption, int32_t* plValue) {
    return withOwn(hSocket, int32_t(-1), [&](Net&, Sock* p) -> int32_t {
        switch (eOption) {
            case Option::RecvBuf: *plValue = p->lRecvBuf; break;
            case Option::Error:
                *plValue = p->lPendingError;
                p->lPendingError = 0;
                break;
            case Option::KeepAlive: *plValue = p->alKeepAlive[0]; break;
            case Option::KeepIdle: *plValue = p->alKeepAlive[1]; break;
            case Option::KeepInterval: *plValue = p->alKeepAlive[2]; break;
            case Option::KeepCount: *plValue = p->alKeepAlive[3]; break;
        }
        return 0;
    });
}

int32_t setKeepAlive(QELM_SOCKET hSocket, int32_t lIdleSec, int32_t lIntervalSec,
                     int32_t lProbes) {
    return withOwn(hSocket, int32_t(-1), [&](Net&, Sock* p) -> int32_t {
        const int32_t alValues[4] = {1, lIdleSec, lIntervalSec, lProbes};
        std::memcpy(p->alKeepAlive, alValues, sizeof alValues);
        return 0;
    });
}

int32_t setNonBlocking(QELM_SOCKET hSocket, bool bOn) {
    (void)bOn;  // every socket here is non-blocking
    return withOwn(hSocket, int32_t(-1), [](Net&, Sock*) -> int32_t { return 0; });
}

int32_t bind(QELM_SOCKET hSocket, const QELM_sockaddr_in& stAddr) {
    return withOwn(hSocket, int32_t(-1), [&](Net& n, Sock* p) -> int32_t {
        uint16_t usPort = QELM_ntohs(stAddr.sin_port);
        if (p->bBound) {
            errno = EINVAL;
            return -1;
        }
        // As with SO_REUSEADDR: only a listening socket holds its port.
        if (usPort != 0 && portTaken(n, usPort, true)) {
            errno = EADDRINUSE;
            return -1;
        }
        p->bBound = true;
        p->usPort = usPort != 0 ? usPort : freePort(n);
        p->ulAddr = stAddr.sin_addr;
        return 0;
    });
}

int32_t listen(QELM_SOCKET hSocket, int32_t lBacklog) {
    return withOwn(hSocket, int32_t(-1), [&](Net& n, Sock* p) -> int32_t {
        if (!p->bBound) p->usPort = freePort(n);
        if (listenerOn(n, p->usPort) != nullptr && !p->bListening) {
            errno = EADDRINUSE;
            return -1;
        }
        p->bBound = true;
        p->bListening = true;
        p->ulBacklogMax = lBacklog > 0 ? (uint32_t)lBacklog : 0;
        return 0;
    });
}

QELM_SOCKET accept(QELM_SOCKET hSocket, QELM_sockaddr_in& stPeer) {
    return withOwn(hSocket, QELM_SOCKET(QELM_INVALID_SOCKET), [&](Net& n, Sock* p) -> QELM_SOCKET {
        if (!p->bListening) {
            errno = EINVAL;
            return QELM_INVALID_SOCKET;
        }
        if (p->deqBacklog.empty()) {
            errno = EAGAIN;
            return QELM_INVALID_SOCKET;
        }
        QELM_SOCKET hNew = p->deqBacklog.front();
        p->deqBacklog.pop_front();
        if (const Sock* pFrom = find(n, n.vecSocks[(size_t)(hNew - kFirstHandle)].hOther)) {
            stPeer.sin_port = QELM_htons(pFrom->usPort);
            stPeer.sin_addr = pFrom->ulAddr;
        }
        return hNew;
    });
}

int32_t connect(QELM_SOCKET hSocket, const QELM_sockaddr_in& stAddr) {
    return withOwn(hSocket, int32_t(-1), [&](Net& n, Sock* p) -> int32_t {
        if (p->bEstablished || p->bFin || p->bReset) {
            if (!p->bConnectReported) {
                p->bConnectReported = true;
                return 0;  // the connect in progress has completed
            }
            errno = EISCONN;
            return -1;
        }
        if (p->bConnecting && p->lPendingError == 0) {
            errno = EALREADY;
            return -1;
        }
        if (!p->bBound) {
            p->bBound = true;
            p->usPort = freePort(n);
            p->ulAddr = QELM_htonl(0x7F000001U);
        }
        p->bConnecting = true;
        p->lPendingError = 0;
        if (establish(n, hSocket, QELM_ntohs(stAddr.sin_port)) == QELM_INVALID_SOCKET) {
            Sock* pRefused = find(n, hSocket);
            pRefused->lPendingError = ECONNREFUSED;  // a poll shows it; a new connect may follow
            pRefused->bConnecting = false;
        }
        errno = EINPROGRESS;
        return -1;
    });
}

int32_t poll(QELM_SOCKET hSocket, short sEvents, int32_t lTimeoutMs, short& sReturned) {
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    sReturned = 0;
    Sock* p = findOwn(n, hSocket);
    if (p == nullptr) {
        sReturned = QELM_POLLNVAL;
        return 1;
    }
    if ((sEvents & QELM_POLLIN) != 0 && readable(*p)) sReturned |= QELM_POLLIN;
    if ((sEvents & QELM_POLLOUT) != 0 && p->bEstablished && find(n, p->hOther) != nullptr) {
        sReturned |= QELM_POLLOUT;
    }
    if (p->bReset || p->lPendingError != 0) sReturned |= QELM_POLLERR | QELM_POLLHUP;
    if (sReturned == 0) {
        if (lTimeoutMs > 0) n.ullWaitedMs += (uint64_t)lTimeoutMs;
        return 0;
    }
    return 1;
}

int32_t recv(QELM_SOCKET hSocket, void* pBuf, int32_t lLen) {
    return withOwn(hSocket, int32_t(-1), [&](Net&, Sock* p) -> int32_t {
        if (!p->bEstablished && !p->bFin && !p->bReset) {
            errno = ENOTCONN;
            return -1;
        }
        if (p->unread() > 0) return (int32_t)take(*p, pBuf, (uint32_t)lLen);
        if (p->bReset && !p->bResetReported) {
            p->bResetReported = true;
            errno = ECONNRESET;
            return -1;
        }
        if (p->bFin || p->bReset) return 0;
        errno = EAGAIN;
        return -1;
    });
}

int32_t send(QELM_SOCKET hSocket, const void* pBuf, int32_t lLen) {
    return withOwn(hSocket, int32_t(-1), [&](Net& n, Sock* p) -> int32_t {
        if (p->bReset) {
            errno = p->bResetReported ? EPIPE : ECONNRESET;
            p->bResetReported = true;
            return -1;
        }
        if (!p->bEstablished) {
            errno = ENOTCONN;
            return -1;
        }
        int32_t lSent = deliver(n, *p, pBuf, (uint32_t)lLen);
        if (lSent < 0) {
            errno = EPIPE;  // the other end has closed
            return -1;
        }
        if (lSent == 0 && lLen > 0) {
            errno = EAGAIN;
            return -1;
        }
        return lSent;
    });
}

int32_t close(QELM_SOCKET hSocket) {
    return withOwn(hSocket, int32_t(-1), [&](Net& n, Sock*) -> int32_t {
        closeSock(n, hSocket, false);
        return 0;
    });
}

}  // namespace sys
}  // namespace qelm

extern "C" {

void QELM_memnet_reset(void) {
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    n.vecSocks.clear();
    n.ulBadHandles = 0;
    n.ullWaitedMs = 0;
    n.usNextPort = kFirstFreePort;
}

uint32_t QELM_memnet_open_sockets(void) {
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    uint32_t ulOpen = 0;
    for (const Sock& s : n.vecSocks) ulOpen += s.bOpen ? 1U : 0U;
    return ulOpen;
}

uint32_t QELM_memnet_bad_handles(void) {
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    return n.ulBadHandles;
}

uint64_t QELM_memnet_waited_ms(void) {
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    return n.ullWaitedMs;
}

uint16_t QELM_memnet_local_port(QELM_SOCKET hSocket) {
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    const Sock* p = find(n, hSocket);
    return p != nullptr && p->bBound ? p->usPort : 0;
}

QELM_SOCKET QELM_memnet_listen(uint16_t usPort, uint32_t ulBacklog) {
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    if (usPort != 0 && portTaken(n, usPort, false)) return QELM_INVALID_SOCKET;
    uint16_t usBound = usPort != 0 ? usPort : freePort(n);
    QELM_SOCKET h = newSock(n);
    Sock& s = n.vecSocks[(size_t)(h - kFirstHandle)];
    s.bBound = true;
    s.usPort = usBound;
    s.bListening = true;
    s.ulBacklogMax = ulBacklog;
    return h;
}

QELM_SOCKET QELM_memnet_accept(QELM_SOCKET hListener) {
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    Sock* p = find(n, hListener);
    if (p == nullptr || p->deqBacklog.empty()) return QELM_INVALID_SOCKET;
    QELM_SOCKET h = p->deqBacklog.front();
    p->deqBacklog.pop_front();
    return h;
}

QELM_SOCKET QELM_memnet_connect(uint32_t ulFromAddr, uint16_t usPort) {
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    QELM_SOCKET h = newSock(n);
    Sock& s = n.vecSocks[(size_t)(h - kFirstHandle)];
    s.bBound = true;
    s.usPort = freePort(n);
    s.ulAddr = ulFromAddr;
    if (establish(n, h, usPort) == QELM_INVALID_SOCKET) {
        n.vecSocks[(size_t)(h - kFirstHandle)].bOpen = false;
        return QELM_INVALID_SOCKET;
    }
    return h;
}

int32_t QELM_memnet_send(QELM_SOCKET hSocket, const void* pBuf, uint32_t ulLen) {
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    Sock* p = find(n, hSocket);
    if (p == nullptr || p->bReset || p->bFin) return -1;
    return deliver(n, *p, pBuf, ulLen);
}

int32_t QELM_memnet_recv(QELM_SOCKET hSocket, void* pBuf, uint32_t ulLen) {
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    Sock* p = find(n, hSocket);
    return p == nullptr ? 0 : (int32_t)take(*p, pBuf, ulLen);
}

uint32_t QELM_memnet_unread(QELM_SOCKET hSocket) {
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    const Sock* p = find(n, hSocket);
    const Sock* pOther = p != nullptr ? find(n, p->hOther) : nullptr;
    return pOther != nullptr ? (uint32_t)pOther->unread() : 0;
}

int32_t QELM_memnet_other_gone(QELM_SOCKET hSocket) {
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    const Sock* p = find(n, hSocket);
    return p == nullptr || find(n, p->hOther) == nullptr ? 1 : 0;
}

void QELM_memnet_close(QELM_SOCKET hSocket, int32_t bReset) {
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    closeSock(n, hSocket, bReset != 0);
}

}  // extern "C"
