/* Fault injection for the system-service library, for tests only: makes the
 * next calls of one operation fail with a chosen error, where loopback cannot
 * provoke the failure, and counts the calls made. */
#ifndef QELM_FAULT_H
#define QELM_FAULT_H

#include <stdint.h>

#include "qw_dll.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum QELM_FaultPoint {
    QELM_FAULT_SOCKET,
    QELM_FAULT_SETSOCKOPT,
    QELM_FAULT_GETSOCKOPT,
    QELM_FAULT_IOCTL,
    QELM_FAULT_BIND,
    QELM_FAULT_LISTEN,
    QELM_FAULT_ACCEPT,
    QELM_FAULT_CONNECT,
    QELM_FAULT_POLL,
    QELM_FAULT_RECV,
    QELM_FAULT_SEND,
    QELM_FAULT_MALLOC,
    QELM_FAULT_KEEPALIVE,
    QELM_FAULT_MSLEEP, /* counted only: a sleep cannot fail, an armed fault is ignored */
    QELM_FAULT_POINT_COUNT
} QELM_FaultPoint;

/* The next lCount calls of the operation fail with lError as the last error
 * (lCount < 0: every call until cleared). A failing call returns what the
 * operation returns on failure (-1, or null for the allocator). */
QELM_API void QELM_fault_inject(QELM_FaultPoint ePoint, int32_t lError, int32_t lCount);
/* Every send hands at most ulMaxBytes to the system (0: no limit). */
QELM_API void QELM_fault_limit_send(uint32_t ulMaxBytes);
/* Clears every injected fault and zeroes the call counters. */
QELM_API void QELM_fault_reset(void);
/* Calls of the operation made since the last reset, failed ones included. */
QELM_API uint32_t QELM_fault_calls(QELM_FaultPoint ePoint);

#ifdef __cplusplus
}
#endif

#endif
