// Status codes and protocol types shared by the source filter and its host.
#ifndef QW_TCP_SOURCE_STATUS_CODES_H
#define QW_TCP_SOURCE_STATUS_CODES_H

#include <cstdint>

// Result of every operation that can fail. ERR_TIMEOUT means "nothing yet,
// call again"; ERR_TCP_CONNECTED is internal and never reaches the host.
enum : uint32_t {
    ERR_OK = 0,
    ERR_FAIL = 1,
    ERR_INVALID_PARAM = 2,
    ERR_NO_MEMORY = 3,
    ERR_EXCEPTION_CAUGHT = 10101,  // appears in log records only
    ERR_OPEN_SOURCE_FAIL = 14301,
    ERR_INVALID_PROTOCOL = 14304,
    ERR_READ_FAIL = 14308,
    ERR_SEND_FAIL = 14314,
    ERR_TIMEOUT = 14316,
    ERR_RECV_FAIL = 14323,         // appears in log records only
    ERR_TCP_CONNECTED = 14326,
};

// Protocol types accepted by CISourceFilter::initSource.
enum : uint32_t {
    PROTOCOL_TCP_CLIENT = 4,  // connect to the remote address
    PROTOCOL_TCP_SERVER = 7,  // listen on the local port, accept one peer
};

#endif
