// The exported socket functions, the same on every system: each counts its
// call at the fault seam, refuses the arguments no system takes, clamps
// lengths and translates options, poll events and address records, then
// hands the call to the back end (qelm_system.h).
#include "qelm.h"
#include "qelm_fault_state.h"
#include "qelm_system.h"

#include <cstring>

static_assert(sizeof(QELM_sockaddr_in) == 16, "the address record is 16 bytes");
static_assert(sizeof(QELM_pollfd) == 8, "the poll record is 8 bytes");

namespace {

using qelm::faultHit;
namespace sys = qelm::sys;

constexpr uint32_t kMaxCount = 0x7FFFFFFFU;  // the most a 32-bit result counts

int32_t fail(int32_t lError) {
    sys::setLastError(lError);
    return -1;
}

int32_t clampLength(uint32_t ulLen) { return ulLen > kMaxCount ? (int32_t)kMaxCount : (int32_t)ulLen; }

bool addressUsable(const QELM_sockaddr_in* pstAddr, int32_t lAddrLen) {
    return pstAddr != nullptr && lAddrLen == (int32_t)sizeof(QELM_sockaddr_in);
}

// The options that can be read, from the callers' Windows Sockets numbers.
bool readableOption(int32_t lLevel, int32_t lOption, sys::Option* peOption) {
    struct OptionName {
        int32_t lLevel, lOption;
        sys::Option eOption;
    };
    static const OptionName kOptions[] = {
        {QELM_SOL_SOCKET, QELM_SO_RCVBUF, sys::Option::RecvBuf},
        {QELM_SOL_SOCKET, QELM_SO_ERROR, sys::Option::Error},
        {QELM_SOL_SOCKET, QELM_SO_KEEPALIVE, sys::Option::KeepAlive},
        {QELM_IPPROTO_TCP, QELM_TCP_KEEPIDLE, sys::Option::KeepIdle},
        {QELM_IPPROTO_TCP, QELM_TCP_KEEPINTVL, sys::Option::KeepInterval},
        {QELM_IPPROTO_TCP, QELM_TCP_KEEPCNT, sys::Option::KeepCount},
    };
    for (const OptionName& stName : kOptions) {
        if (stName.lLevel == lLevel && stName.lOption == lOption) {
            *peOption = stName.eOption;
            return true;
        }
    }
    return false;
}

short toSystemEvents(int16_t sEvents) {
    const sys::PollBits& stBits = sys::kPollBits;
    short sSys = 0;
    if (sEvents & QELM_POLLIN) sSys |= stBits.sInRequest;
    if (sEvents & QELM_POLLOUT) sSys |= stBits.sOutRequest;
    return sSys;
}

int16_t fromSystemEvents(short sSys) {
    const sys::PollBits& stBits = sys::kPollBits;
    int16_t sEvents = 0;
    if (sSys & stBits.sInReturned) sEvents |= QELM_POLLIN;
    if (sSys & stBits.sOutReturned) sEvents |= QELM_POLLOUT;
    if (sSys & stBits.sErr) sEvents |= QELM_POLLERR;
    if (sSys & stBits.sHup) sEvents |= QELM_POLLHUP;
    if (sSys & stBits.sNval) sEvents |= QELM_POLLNVAL;
    return sEvents;
}

}  // namespace

extern "C" {

QELM_SOCKET QELM_socket(int32_t lFamily, int32_t lType, int32_t lProtocol) {
    if (faultHit(QELM_FAULT_SOCKET)) {
        return QELM_INVALID_SOCKET;
    }
    if (!sys::started()) {
        return QELM_INVALID_SOCKET;
    }
    if (lFamily != QELM_AF_INET || lType != QELM_SOCK_STREAM) {
        return fail(sys::kErrFamilyUnsupported);
    }
    return sys::open(lProtocol);
}

int32_t QELM_setsockopt(QELM_SOCKET hSocket, int32_t lLevel, int32_t lOption,
                        const void* pValue, int32_t lValueLen) {
    if (faultHit(QELM_FAULT_SETSOCKOPT)) {
        return -1;
    }
    // Only the receive buffer is ever set; keepalive has its own call.
    if (lLevel != QELM_SOL_SOCKET || lOption != QELM_SO_RCVBUF || pValue == nullptr ||
        lValueLen != 4) {
        return fail(sys::kErrNoProtocolOption);
    }
    int32_t lBytes;
    std::memcpy(&lBytes, pValue, sizeof lBytes);
    return sys::setRecvBuf(hSocket, lBytes);
}

int32_t QELM_getsockopt(QELM_SOCKET hSocket, int32_t lLevel, int32_t lOption,
                        void* pValue, int32_t* plValueLen) {
    if (faultHit(QELM_FAULT_GETSOCKOPT)) {
        return -1;
    }
    if (pValue == nullptr || plValueLen == nullptr || *plValueLen < 4) {
        return fail(QELM_ERR_INVALID);
    }
    sys::Option eOption;
    if (!readableOption(lLevel, lOption, &eOption)) {
        return fail(sys::kErrNoProtocolOption);
    }
    int32_t lValue = 0;
    if (sys::getOption(hSocket, eOption, &lValue) != 0) {
        return -1;
    }
    std::memcpy(pValue, &lValue, sizeof lValue);
    *plValueLen = sizeof lValue;
    return 0;
}

int32_t QELM_setkeepalive(QELM_SOCKET hSocket, int32_t lIdleSec, int32_t lIntervalSec,
                          int32_t lProbes) {
    if (faultHit(QELM_FAULT_KEEPALIVE)) {
        return -1;
    }
    if (lIdleSec <= 0 || lIntervalSec <= 0 || lProbes <= 0) {
        return fail(QELM_ERR_INVALID);
    }
    return sys::setKeepAlive(hSocket, lIdleSec, lIntervalSec, lProbes);
}

int32_t QELM_ioctl(QELM_SOCKET hSocket, uint32_t ulRequest, uint32_t* pulArg) {
    if (faultHit(QELM_FAULT_IOCTL)) {
        return -1;
    }
    if (ulRequest != QELM_FIONBIO || pulArg == nullptr) {
        return fail(QELM_ERR_INVALID);
    }
    return sys::setNonBlocking(hSocket, *pulArg != 0);
}

int32_t QELM_bind(QELM_SOCKET hSocket, const QELM_sockaddr_in* pstAddr, int32_t lAddrLen) {
    if (faultHit(QELM_FAULT_BIND)) {
        return -1;
    }
    if (!addressUsable(pstAddr, lAddrLen)) {
        return fail(QELM_ERR_INVALID);
    }
    return sys::bind(hSocket, *pstAddr);
}

int32_t QELM_listen(QELM_SOCKET hSocket, int32_t lBacklog) {
    if (faultHit(QELM_FAULT_LISTEN)) {
        return -1;
    }
    return sys::listen(hSocket, lBacklog);
}

QELM_SOCKET QELM_accept(QELM_SOCKET hSocket, QELM_sockaddr_in* pstAddr, int32_t* plAddrLen) {
    if (faultHit(QELM_FAULT_ACCEPT)) {
        return QELM_INVALID_SOCKET;
    }
    QELM_sockaddr_in stPeer;
    std::memset(&stPeer, 0, sizeof stPeer);
    QELM_SOCKET hNew = sys::accept(hSocket, stPeer);
    if (hNew == QELM_INVALID_SOCKET) {
        return QELM_INVALID_SOCKET;
    }
    // A record too small for the address is left as it is, as is the length.
    if (pstAddr != nullptr && plAddrLen != nullptr && *plAddrLen >= (int32_t)sizeof *pstAddr) {
        std::memset(pstAddr, 0, sizeof *pstAddr);
        pstAddr->sin_family = QELM_AF_INET;
        pstAddr->sin_port = stPeer.sin_port;
        pstAddr->sin_addr = stPeer.sin_addr;
        *plAddrLen = sizeof *pstAddr;
    }
    return hNew;
}

int32_t QELM_connect(QELM_SOCKET hSocket, const QELM_sockaddr_in* pstAddr, int32_t lAddrLen) {
    if (faultHit(QELM_FAULT_CONNECT)) {
        return -1;
    }
    if (!addressUsable(pstAddr, lAddrLen)) {
        return fail(QELM_ERR_INVALID);
    }
    return sys::connect(hSocket, *pstAddr);
}

int32_t QELM_poll(QELM_pollfd* pstFds, uint32_t ulCount, int32_t lTimeoutMs) {
    if (faultHit(QELM_FAULT_POLL)) {
        return -1;
    }
    // The callers poll one socket at a time; more would need a system's
    // limit on the count.
    if (pstFds == nullptr || ulCount != 1) {
        return fail(QELM_ERR_INVALID);
    }
    short sReturned = 0;
    int32_t lResult = sys::poll(pstFds->fd, toSystemEvents(pstFds->events), lTimeoutMs, sReturned);
    pstFds->revents = lResult > 0 ? fromSystemEvents(sReturned) : 0;
    return lResult < 0 ? -1 : lResult;
}

int32_t QELM_recv(QELM_SOCKET hSocket, void* pBuf, uint32_t ulLen, int32_t lFlags) {
    if (faultHit(QELM_FAULT_RECV)) {
        return -1;
    }
    (void)lFlags;
    return sys::recv(hSocket, pBuf, clampLength(ulLen));
}

int32_t QELM_send(QELM_SOCKET hSocket, const void* pBuf, uint32_t ulLen, int32_t lFlags) {
    if (faultHit(QELM_FAULT_SEND)) {
        return -1;
    }
    (void)lFlags;
    uint32_t ulLimit = qelm::sendLimit();
    if (ulLimit != 0 && ulLen > ulLimit) {
        ulLen = ulLimit;
    }
    return sys::send(hSocket, pBuf, clampLength(ulLen));
}

int32_t QELM_closesocket(QELM_SOCKET hSocket) { return sys::close(hSocket); }

int32_t QELM_getlasterr(void) { return sys::lastError(); }
void QELM_setlasterr(int32_t lError) { sys::setLastError(lError); }

void QELM_msleep(uint32_t ulMilliseconds) {
    int32_t lSaved = sys::lastError();  // a sleep is no failure: keep the last error
    (void)faultHit(QELM_FAULT_MSLEEP);  // counted for the tests
    sys::sleep(ulMilliseconds);
    sys::setLastError(lSaved);
}

}  // extern "C"
