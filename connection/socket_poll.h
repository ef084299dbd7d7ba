// One poll of one socket for the readable bit (on a listening socket: a
// connection waiting), the only event the connection asks for.
#ifndef QW_SOCKET_POLL_H
#define QW_SOCKET_POLL_H

#include "qelm.h"

// Negative on failure, 0 on time-out, positive when ready; the returned
// events go to *psRevents when it is not null.
inline int32_t pollReadable(QELM_SOCKET hSocket, int32_t lTimeoutMs, int16_t* psRevents = nullptr) {
    QELM_pollfd stPoll;
    stPoll.fd = hSocket;
    stPoll.events = QELM_POLLIN;
    stPoll.revents = 0;
    int32_t lResult = QELM_poll(&stPoll, 1, lTimeoutMs);
    if (psRevents != nullptr) {
        *psRevents = stPoll.revents;
    }
    return lResult;
}

#endif
