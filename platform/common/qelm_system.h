// The per-system back end beneath the exported QELM_ functions. The
// functions in platform/common/ hold what every system shares: the fault
// seam, the argument checks, the length clamps, the option table and the
// translation of poll events and address records. Each back end
// (platform/posix/, platform/win32/, platform/memnet/) implements only the
// calls below, on arguments already checked, and sets the last error in its
// system's numbering when a call fails.
#ifndef QELM_SYSTEM_H
#define QELM_SYSTEM_H

#include "qelm.h"

#include <stdint.h>

namespace qelm {
namespace sys {

// The socket options that QELM_getsockopt reads.
enum class Option { RecvBuf, Error, KeepAlive, KeepIdle, KeepInterval, KeepCount };

// The system's poll bits: what a request for readable or writable asks for,
// and which returned bits mean each condition.
struct PollBits {
    short sInRequest;
    short sOutRequest;
    short sInReturned;  // any of these: readable
    short sOutReturned;
    short sErr;
    short sHup;
    short sNval;
};
extern const PollBits kPollBits;

// The system's numbers for the refusals the shared checks report.
extern const int32_t kErrNoProtocolOption;  // an option that is not supported
extern const int32_t kErrFamilyUnsupported;  // a family or type that is not supported

int32_t lastError();
void setLastError(int32_t lError);
// False, with the last error set, when the socket service cannot start.
bool started();
void sleep(uint32_t ulMilliseconds);

// An IPv4 stream socket that child processes do not inherit.
QELM_SOCKET open(int32_t lProtocol);
int32_t setRecvBuf(QELM_SOCKET hSocket, int32_t lBytes);
// The option's value as the caller set it.
int32_t getOption(QELM_SOCKET hSocket, Option eOption, int32_t* plValue);
// Times and count already checked positive; a system's own upper limits are
// the back end's to refuse.
int32_t setKeepAlive(QELM_SOCKET hSocket, int32_t lIdleSec, int32_t lIntervalSec,
                     int32_t lProbes);
int32_t setNonBlocking(QELM_SOCKET hSocket, bool bOn);
int32_t bind(QELM_SOCKET hSocket, const QELM_sockaddr_in& stAddr);
int32_t listen(QELM_SOCKET hSocket, int32_t lBacklog);
// The peer's port and address (network order) in stPeer.
QELM_SOCKET accept(QELM_SOCKET hSocket, QELM_sockaddr_in& stPeer);
int32_t connect(QELM_SOCKET hSocket, const QELM_sockaddr_in& stAddr);
// One socket, events in the system's bits; what the system's poll returns,
// -1 on failure, with the returned events in sReturned.
int32_t poll(QELM_SOCKET hSocket, short sEvents, int32_t lTimeoutMs, short& sReturned);
// Lengths already clamped to what a 32-bit result can count.
int32_t recv(QELM_SOCKET hSocket, void* pBuf, int32_t lLen);
int32_t send(QELM_SOCKET hSocket, const void* pBuf, int32_t lLen);
int32_t close(QELM_SOCKET hSocket);

}  // namespace sys
}  // namespace qelm

#endif
