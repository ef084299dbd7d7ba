/* An in-memory network in place of the system's TCP sockets, for the fuzz
 * targets and the platform suite: the system-service library built with
 * this back end (platform/memnet/) instead of the system's. The exported
 * QELM_ functions, their checks and the fault seam are the same code as in
 * the product (platform/common/); the sockets beneath are in-memory ones
 * with the results and last errors a non-blocking TCP socket on 127.0.0.1
 * gives on Linux. A poll that finds nothing ready returns 0 at once, and a
 * sleep is counted, not slept, so a run does not depend on timing.
 *
 * The peer's side is driven with the functions below, which the fault seam
 * does not touch. Handles of both sides come from one numbering, never
 * reused before a reset. */
#ifndef QELM_MEMNET_H
#define QELM_MEMNET_H

#include <stdint.h>

#include "qelm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every socket and zeroes the counters. */
void QELM_memnet_reset(void);
/* Sockets of either side not closed yet. */
uint32_t QELM_memnet_open_sockets(void);
/* Calls of the library's side on a handle that is not an open socket. */
uint32_t QELM_memnet_bad_handles(void);
/* Milliseconds of poll time-outs and sleeps that were not waited. */
uint64_t QELM_memnet_waited_ms(void);
/* The local port of a bound socket (0 when unbound or not a socket). */
uint16_t QELM_memnet_local_port(QELM_SOCKET hSocket);

/* The peer listens on usPort (0: a free port) of every local address;
 * -1 when the port is taken. Its backlog holds ulBacklog + 1 connections. */
QELM_SOCKET QELM_memnet_listen(uint16_t usPort, uint32_t ulBacklog);
/* The next connection waiting on the peer's listener; -1 when none. */
QELM_SOCKET QELM_memnet_accept(QELM_SOCKET hListener);
/* The peer connects from the address ulFromAddr (network order) to a
 * listening port: established at once in the listener's backlog. -1 when
 * nothing listens there or the backlog is full. */
QELM_SOCKET QELM_memnet_connect(uint32_t ulFromAddr, uint16_t usPort);
/* Queues at most ulLen bytes for the other end, as many as its receive
 * room takes; -1 when the other end has closed or reset. */
int32_t QELM_memnet_send(QELM_SOCKET hSocket, const void* pBuf, uint32_t ulLen);
/* Takes at most ulLen received bytes; 0 when there are none. */
int32_t QELM_memnet_recv(QELM_SOCKET hSocket, void* pBuf, uint32_t ulLen);
/* Bytes sent on hSocket that the other end has not received yet. */
uint32_t QELM_memnet_unread(QELM_SOCKET hSocket);
/* 1 when the other end of hSocket has closed or reset, or never was. */
int32_t QELM_memnet_other_gone(QELM_SOCKET hSocket);
/* Closes the peer's socket: an orderly close, or with bReset a reset. */
void QELM_memnet_close(QELM_SOCKET hSocket, int32_t bReset);

#ifdef __cplusplus
}
#endif

#endif
