// The in-memory network of the fuzz builds (qelm_memnet.h): the QELM_ socket
// operations and the sleep, on sockets that live in this process. Results
// and last errors follow what Linux gives for non-blocking TCP sockets on
// 127.0.0.1: a connect is in progress at first and completes at once when
// something listens (refused, a poll shows it ready and the pending error is
// ECONNREFUSED); a receive of an empty queue would block, of a closed one
// gives 0, of a reset one ECONNRESET once and then 0; a send to a closed or
// reset end fails with EPIPE or ECONNRESET; closing with bytes unread
// resets the other end.
#include "qelm.h"
#include "qelm_fault_state.h"
#include "qelm_memnet.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace {

using qelm::faultHit;

// Simulates TCP connections by moving bytes between socket records held in one process-wide table,
// so nothing here blocks or reaches a real network. A handle is kFirstHandle plus an index into
// that table, and slots are appended, not reused, until a reset. The QELM_ calls act for the
// library under test: they set errno, count bad handles and, mostly, can be made to fail by
// faultHit. The QELM_memnet_ calls act for the far end and the test, without faults or errno. Both
// take the one mutex and then use the helpers, which expect it to be held.
constexpr QELM_SOCKET kFirstHandle = 1000;
constexpr int32_t kDefaultRecvBuf = 131072;
constexpr uint16_t kFirstFreePort = 40000;

// One end of a connection, or a listener. The two ends refer to each other by handle, not by
// pointer, because the vector that holds them moves its elements when it grows.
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
    // Separates the first connect call after completion, which returns 0, from later ones, which
    // fail with EISCONN.
    bool bConnectReported = false;   // a later connect said 0 once
    int32_t lPendingError = 0;
    std::vector<uint8_t> vecRx;      // received, not yet taken
    // Index in vecRx of the next byte to take. Taking only moves this index; deliver empties the
    // vector once all of it has been taken, so unread() must be used for the amount waiting, not
    // vecRx.size().
    size_t ulRxPos = 0;
    bool bFin = false;               // the other end closed
    bool bReset = false;             // the other end reset
    // Shared by receive and send: whichever meets the reset first reports ECONNRESET, and after
    // that a receive gives 0 and a send EPIPE.
    bool bResetReported = false;
    int32_t lRecvBuf = kDefaultRecvBuf;
    int32_t alKeepAlive[4] = {0, 0, 0, 0};  // on, idle, interval, probes

    size_t unread() const { return vecRx.size() - ulRxPos; }
};

struct Net {
    std::mutex mutex;
    std::vector<Sock> vecSocks;
    uint32_t ulBadHandles = 0;
    // Time that polls and sleeps would have spent. It is only added up, so a test can check
    // waiting behaviour without real delay.
    uint64_t ullWaitedMs = 0;
    uint16_t usNextPort = kFirstFreePort;
};

// The table is allocated once and not freed, so socket calls made during static destruction still
// find it.
Net& net() {
    static Net* pNet = new Net();
    return *pNet;
}

// Null for a handle outside the table or a closed slot, so QELM_INVALID_SOCKET in hOther simply
// finds nothing. The pointer holds only until the next newSock, which may move the vector.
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

// Appending keeps an old handle from naming a newer socket: after 1000 is closed the next socket
// is still 1001 or higher, and a late use of 1000 is noticed as a bad handle.
QELM_SOCKET newSock(Net& n) {
    n.vecSocks.emplace_back();
    return kFirstHandle + (QELM_SOCKET)(n.vecSocks.size() - 1);
}

// With bByListener only listening sockets count. Without it any open bound socket does, including
// accepted ends, which carry their listener's port.
bool portTaken(Net& n, uint16_t usPort, bool bByListener) {
    for (const Sock& s : n.vecSocks) {
        if (s.bOpen && s.bBound && s.usPort == usPort && (!bByListener || s.bListening)) return true;
    }
    return false;
}

// Steps past ports in use and moves on after each grant, so two calls in a row on a fresh network
// give 40000 and then 40001, even if the first socket has closed in between.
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
    // The test is "greater than", so the queue takes one more than the maximum: with ulBacklogMax
    // 0 the first connection finds size 0 and enters, the second finds size 1 and is turned away.
    if (pListener == nullptr || pListener->deqBacklog.size() > pListener->ulBacklogMax) {
        return QELM_INVALID_SOCKET;
    }
    // Copied before newSock, since pListener may dangle once the vector has grown.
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
    // Searches for the listener again for the same reason. It is still there, because the lock has
    // been held since the first lookup.
    listenerOn(n, usPort)->deqBacklog.push_back(hAccepted);
    return hFrom;
}

// The other end learns of a close: bytes left unread make it a reset.
void closeSock(Net& n, QELM_SOCKET h, bool bReset) {
    Sock* p = find(n, h);
    if (p == nullptr) return;
    // Must be worked out before the slot is overwritten below, which drops the unread bytes.
    bReset = bReset || p->unread() > 0;
    std::deque<QELM_SOCKET> deqBacklog;
    // The waiting connections are moved out first, as resetting the slot would empty the queue and
    // leave their ends open with nobody to accept them.
    deqBacklog.swap(p->deqBacklog);
    // Saved because the assignment that follows clears it. That assignment also releases the port
    // and the buffers, while the slot itself stays in the table marked closed.
    QELM_SOCKET hOther = p->hOther;
    *p = Sock();
    p->bOpen = false;
    if (Sock* pOther = find(n, hOther)) {
        (bReset ? pOther->bReset : pOther->bFin) = true;
        // Unlinks the survivor, so later sends from it find no receiver. Its bEstablished stays
        // set and its own unread bytes remain available.
        pOther->hOther = QELM_INVALID_SOCKET;
    }
    // Connections never accepted are closed as resets, so each connecting end sees bReset rather
    // than an orderly end. The recursion touches existing slots only and adds none.
    for (QELM_SOCKET hWaiting : deqBacklog) closeSock(n, hWaiting, true);
}

// Bytes from p into the receive queue of the other end, as many as its room takes.
int32_t deliver(Net& n, Sock& stFrom, const void* pBuf, uint32_t ulLen) {
    Sock* pTo = find(n, stFrom.hOther);
    if (pTo == nullptr) return -1;
    // The comparison comes first because the subtraction is unsigned: a receive buffer set below
    // the amount already waiting would otherwise give a huge room. With 131072 allowed and 131000
    // unread, a send of 100 bytes delivers 72.
    size_t ulRoom = (size_t)pTo->lRecvBuf > pTo->unread() ? (size_t)pTo->lRecvBuf - pTo->unread() : 0;
    size_t ulTake = ulLen < ulRoom ? ulLen : ulRoom;
    // The queue is emptied only when everything in it has been taken, which avoids shifting bytes
    // on each receive. Until then the taken bytes stay in front of ulRxPos.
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
    // Leaves before memcpy, so an empty queue or a zero length never touches pBuf.
    if (ulTake == 0) return 0;
    std::memcpy(pBuf, s.vecRx.data() + s.ulRxPos, ulTake);
    s.ulRxPos += ulTake;
    return ulTake;
}

// For a listener this means a connection is waiting. For other sockets the end of the stream, a
// reset and a pending error count too, since a receive or an error query then has something to
// report.
bool readable(const Sock& s) {
    if (s.bListening) return !s.deqBacklog.empty();
    return s.unread() > 0 || s.bFin || s.bReset || s.lPendingError != 0;
}

}  // namespace

extern "C" {

QELM_SOCKET QELM_socket(int32_t lFamily, int32_t lType, int32_t lProtocol) {
    // The fault check comes before arguments and state are looked at, so an injected failure
    // leaves the network unchanged. The other calls that can fail by injection keep this order.
    if (faultHit(QELM_FAULT_SOCKET)) return QELM_INVALID_SOCKET;
    (void)lProtocol;
    if (lFamily != QELM_AF_INET || lType != QELM_SOCK_STREAM) {
        errno = EAFNOSUPPORT;
        return QELM_INVALID_SOCKET;
    }
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    return newSock(n);
}

int32_t QELM_setsockopt(QELM_SOCKET hSocket, int32_t lLevel, int32_t lOption, const void* pValue,
                        int32_t lValueLen) {
    if (faultHit(QELM_FAULT_SETSOCKOPT)) return -1;
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    Sock* p = findOwn(n, hSocket);
    if (p == nullptr) return -1;
    // The receive buffer size is the one option that can be set here; keep-alive goes through
    // QELM_setkeepalive.
    if (lLevel != QELM_SOL_SOCKET || lOption != QELM_SO_RCVBUF || pValue == nullptr ||
        lValueLen != 4) {
        errno = ENOPROTOOPT;
        return -1;
    }
    // Stored as given and read back unchanged. It limits what deliver accepts from now on; bytes
    // already queued stay.
    std::memcpy(&p->lRecvBuf, pValue, sizeof p->lRecvBuf);
    return 0;
}

int32_t QELM_getsockopt(QELM_SOCKET hSocket, int32_t lLevel, int32_t lOption, void* pValue,
                        int32_t* plValueLen) {
    if (faultHit(QELM_FAULT_GETSOCKOPT)) return -1;
    if (pValue == nullptr || plValueLen == nullptr || *plValueLen < 4) {
        errno = EINVAL;
        return -1;
    }
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    Sock* p = findOwn(n, hSocket);
    if (p == nullptr) return -1;
    int32_t lValue;
    if (lLevel == QELM_SOL_SOCKET && lOption == QELM_SO_RCVBUF) {
        lValue = p->lRecvBuf;
    } else if (lLevel == QELM_SOL_SOCKET && lOption == QELM_SO_ERROR) {
        lValue = p->lPendingError;
        // Reading the pending error clears it, as SO_ERROR does, so a second query gives 0 and
        // poll stops reporting the failure.
        p->lPendingError = 0;
    } else if (lLevel == QELM_SOL_SOCKET && lOption == QELM_SO_KEEPALIVE) {
        lValue = p->alKeepAlive[0];
    } else if (lLevel == QELM_IPPROTO_TCP && lOption == QELM_TCP_KEEPIDLE) {
        lValue = p->alKeepAlive[1];
    } else if (lLevel == QELM_IPPROTO_TCP && lOption == QELM_TCP_KEEPINTVL) {
        lValue = p->alKeepAlive[2];
    } else if (lLevel == QELM_IPPROTO_TCP && lOption == QELM_TCP_KEEPCNT) {
        lValue = p->alKeepAlive[3];
    } else {
        errno = ENOPROTOOPT;
        return -1;
    }
    std::memcpy(pValue, &lValue, sizeof lValue);
    *plValueLen = sizeof lValue;
    return 0;
}

int32_t QELM_setkeepalive(QELM_SOCKET hSocket, int32_t lIdleSec, int32_t lIntervalSec,
                          int32_t lProbes) {
    if (faultHit(QELM_FAULT_KEEPALIVE)) return -1;
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    Sock* p = findOwn(n, hSocket);
    if (p == nullptr) return -1;
    // All three values must be positive. A rejected call leaves the earlier settings as they were.
    if (lIdleSec <= 0 || lIntervalSec <= 0 || lProbes <= 0) {
        errno = EINVAL;
        return -1;
    }
    const int32_t alValues[4] = {1, lIdleSec, lIntervalSec, lProbes};
    std::memcpy(p->alKeepAlive, alValues, sizeof alValues);
    return 0;
}

int32_t QELM_ioctl(QELM_SOCKET hSocket, uint32_t ulRequest, uint32_t* pulArg) {
    if (faultHit(QELM_FAULT_IOCTL)) return -1;
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    // The handle is still checked, so that a call on a closed socket is counted and fails with
    // EBADF.
    if (findOwn(n, hSocket) == nullptr) return -1;
    if (ulRequest != QELM_FIONBIO || pulArg == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return 0;  // every socket here is non-blocking
}

int32_t QELM_bind(QELM_SOCKET hSocket, const QELM_sockaddr_in* pstAddr, int32_t lAddrLen) {
    if (faultHit(QELM_FAULT_BIND)) return -1;
    if (pstAddr == nullptr || lAddrLen != sizeof(QELM_sockaddr_in)) {
        errno = EINVAL;
        return -1;
    }
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    Sock* p = findOwn(n, hSocket);
    if (p == nullptr) return -1;
    uint16_t usPort = QELM_ntohs(pstAddr->sin_port);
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
    // Port 0 asks for a free one; the caller can learn which through QELM_memnet_local_port.
    p->usPort = usPort != 0 ? usPort : freePort(n);
    p->ulAddr = pstAddr->sin_addr;
    return 0;
}

int32_t QELM_listen(QELM_SOCKET hSocket, int32_t lBacklog) {
    if (faultHit(QELM_FAULT_LISTEN)) return -1;
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    Sock* p = findOwn(n, hSocket);
    if (p == nullptr) return -1;
    // Listening without a bind takes a free port, and ulAddr stays 0. bBound is set only after the
    // check below has passed.
    if (!p->bBound) p->usPort = freePort(n);
    // A socket that already listens passes, so a repeated listen merely changes its backlog
    // maximum.
    if (listenerOn(n, p->usPort) != nullptr && !p->bListening) {
        errno = EADDRINUSE;
        return -1;
    }
    p->bBound = true;
    p->bListening = true;
    p->ulBacklogMax = lBacklog > 0 ? (uint32_t)lBacklog : 0;
    return 0;
}

QELM_SOCKET QELM_accept(QELM_SOCKET hSocket, QELM_sockaddr_in* pstAddr, int32_t* plAddrLen) {
    if (faultHit(QELM_FAULT_ACCEPT)) return QELM_INVALID_SOCKET;
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    Sock* p = findOwn(n, hSocket);
    if (p == nullptr) return QELM_INVALID_SOCKET;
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
    if (pstAddr != nullptr && plAddrLen != nullptr && *plAddrLen >= (int32_t)sizeof *pstAddr) {
        std::memset(pstAddr, 0, sizeof *pstAddr);
        pstAddr->sin_family = QELM_AF_INET;
        // The connecting end may have closed while it waited in the queue. The connection is still
        // handed out, with port and address left at 0.
        if (const Sock* pFrom = find(n, n.vecSocks[(size_t)(hNew - kFirstHandle)].hOther)) {
            pstAddr->sin_port = QELM_htons(pFrom->usPort);
            pstAddr->sin_addr = pFrom->ulAddr;
        }
        *plAddrLen = sizeof *pstAddr;
    }
    return hNew;
}

int32_t QELM_connect(QELM_SOCKET hSocket, const QELM_sockaddr_in* pstAddr, int32_t lAddrLen) {
    if (faultHit(QELM_FAULT_CONNECT)) return -1;
    if (pstAddr == nullptr || lAddrLen != sizeof(QELM_sockaddr_in)) {
        errno = EINVAL;
        return -1;
    }
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    Sock* p = findOwn(n, hSocket);
    if (p == nullptr) return -1;
    // Also reached when the other end has already closed or reset, so a connect that completed is
    // reported as such even if the connection has ended since. After a success the calls give
    // EINPROGRESS, then 0, then EISCONN.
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
    // The outcome is settled here, but the call reports EINPROGRESS either way; the caller learns
    // it from a poll, the pending error or another connect.
    if (establish(n, hSocket, QELM_ntohs(pstAddr->sin_port)) == QELM_INVALID_SOCKET) {
        // Looked up again rather than reusing p, since establish can add a socket and move the
        // vector.
        Sock* pRefused = find(n, hSocket);
        pRefused->lPendingError = ECONNREFUSED;  // a poll shows it; a new connect may follow
        pRefused->bConnecting = false;
    }
    errno = EINPROGRESS;
    return -1;
}

int32_t QELM_poll(QELM_pollfd* pstFds, uint32_t ulCount, int32_t lTimeoutMs) {
    if (faultHit(QELM_FAULT_POLL)) return -1;
    // Exactly one descriptor is supported.
    if (pstFds == nullptr || ulCount != 1) {
        errno = EINVAL;
        return -1;
    }
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    pstFds->revents = 0;
    Sock* p = findOwn(n, pstFds->fd);
    if (p == nullptr) {
        // An unknown handle counts as a ready descriptor, hence the result 1 and not -1.
        pstFds->revents = QELM_POLLNVAL;
        return 1;
    }
    int16_t sEvents = 0;
    if ((pstFds->events & QELM_POLLIN) != 0 && readable(*p)) sEvents |= QELM_POLLIN;
    // Writable needs a living other end: after that end closes, a poll for output alone reports
    // nothing, while one for input shows the end of the stream.
    if ((pstFds->events & QELM_POLLOUT) != 0 && p->bEstablished && find(n, p->hOther) != nullptr) {
        sEvents |= QELM_POLLOUT;
    }
    // Errors are reported whether or not the caller asked for them, as poll does.
    if (p->bReset || p->lPendingError != 0) sEvents |= QELM_POLLERR | QELM_POLLHUP;
    if (sEvents == 0) {
        // Nothing can change while the lock is held, so the timeout is booked as waited and the
        // call returns at once. Negative timeouts add nothing.
        if (lTimeoutMs > 0) n.ullWaitedMs += (uint64_t)lTimeoutMs;
        return 0;
    }
    pstFds->revents = sEvents;
    return 1;
}

int32_t QELM_recv(QELM_SOCKET hSocket, void* pBuf, uint32_t ulLen, int32_t lFlags) {
    if (faultHit(QELM_FAULT_RECV)) return -1;
    (void)lFlags;
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    Sock* p = findOwn(n, hSocket);
    if (p == nullptr) return -1;
    if (!p->bEstablished && !p->bFin && !p->bReset) {
        errno = ENOTCONN;
        return -1;
    }
    // Keeps the count within the signed result, where a larger one could look like a failure.
    if (ulLen > 0x7FFFFFFFU) ulLen = 0x7FFFFFFFU;
    // Queued bytes come before any end or reset. With 3 bytes waiting on a reset connection, the
    // calls give 3, then -1 with ECONNRESET, then 0.
    if (p->unread() > 0) return (int32_t)take(*p, pBuf, ulLen);
    if (p->bReset && !p->bResetReported) {
        p->bResetReported = true;
        errno = ECONNRESET;
        return -1;
    }
    if (p->bFin || p->bReset) return 0;
    errno = EAGAIN;
    return -1;
}

int32_t QELM_send(QELM_SOCKET hSocket, const void* pBuf, uint32_t ulLen, int32_t lFlags) {
    if (faultHit(QELM_FAULT_SEND)) return -1;
    (void)lFlags;
    uint32_t ulLimit = qelm::sendLimit();
    // The limit forces short sends: with a limit of 4, a send of 10 bytes passes on at most 4 and
    // the caller must send the rest. A limit of 0 means none.
    if (ulLimit != 0 && ulLen > ulLimit) ulLen = ulLimit;
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    Sock* p = findOwn(n, hSocket);
    if (p == nullptr) return -1;
    if (p->bReset) {
        errno = p->bResetReported ? EPIPE : ECONNRESET;
        p->bResetReported = true;
        return -1;
    }
    if (!p->bEstablished) {
        errno = ENOTCONN;
        return -1;
    }
    int32_t lSent = deliver(n, *p, pBuf, ulLen);
    if (lSent < 0) {
        errno = EPIPE;  // the other end has closed
        return -1;
    }
    // A full queue at the other end is the would-block case; a send of zero bytes is a success
    // with result 0.
    if (lSent == 0 && ulLen > 0) {
        errno = EAGAIN;
        return -1;
    }
    return lSent;
}

int32_t QELM_closesocket(QELM_SOCKET hSocket) {
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    if (findOwn(n, hSocket) == nullptr) return -1;
    closeSock(n, hSocket, false);
    return 0;
}

void QELM_msleep(uint32_t ulMilliseconds) {
    int lSavedErrno = errno;  // a sleep is no failure: keep the last error
    (void)faultHit(QELM_FAULT_MSLEEP);
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    n.ullWaitedMs += ulMilliseconds;
    errno = lSavedErrno;
}

void QELM_memnet_reset(void) {
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    // Handles from before are void, and numbering starts again at 1000, so an old handle kept
    // across a reset may name a new socket.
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
    // 0 stands for both an unknown handle and an unbound socket.
    return p != nullptr && p->bBound ? p->usPort : 0;
}

QELM_SOCKET QELM_memnet_listen(uint16_t usPort, uint32_t ulBacklog) {
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    // Stricter than QELM_bind: any open bound socket on the port refuses it, including connections
    // accepted from an earlier listener.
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
    // An unknown listener and an empty queue give the same result, and neither is counted as a bad
    // handle.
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
        // The slot is marked closed rather than removed, so handles stay matched to their indexes.
        // It is indexed afresh because establish may have moved the vector.
        n.vecSocks[(size_t)(h - kFirstHandle)].bOpen = false;
        return QELM_INVALID_SOCKET;
    }
    return h;
}

int32_t QELM_memnet_send(QELM_SOCKET hSocket, const void* pBuf, uint32_t ulLen) {
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    Sock* p = find(n, hSocket);
    // Stops once the library's end has closed or reset. A full queue gives 0 here, where QELM_send
    // would fail with EAGAIN.
    if (p == nullptr || p->bReset || p->bFin) return -1;
    return deliver(n, *p, pBuf, ulLen);
}

int32_t QELM_memnet_recv(QELM_SOCKET hSocket, void* pBuf, uint32_t ulLen) {
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    Sock* p = find(n, hSocket);
    // 0 covers an unknown handle, an empty queue and an ended connection; QELM_memnet_other_gone
    // helps to tell them apart.
    return p == nullptr ? 0 : (int32_t)take(*p, pBuf, ulLen);
}

uint32_t QELM_memnet_unread(QELM_SOCKET hSocket) {
    Net& n = net();
    std::lock_guard<std::mutex> g(n.mutex);
    const Sock* p = find(n, hSocket);
    // Counts what this end has sent and the other end has not yet taken, not what waits to be
    // received here.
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
    // Even with bReset 0 the close becomes a reset if this end still has unread bytes. An unknown
    // handle is ignored.
    closeSock(n, hSocket, bReset != 0);
}

}  // extern "C"
