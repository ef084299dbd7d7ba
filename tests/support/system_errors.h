// System error numbers that the tests inject or expect in log texts, in this
// system's numbering (Windows Sockets errors on Windows, errno elsewhere).
#ifndef QW_TEST_SYSTEM_ERRORS_H
#define QW_TEST_SYSTEM_ERRORS_H

#include <cerrno>
#include <cstdint>
#include <string>

#include "sockets.h"

namespace qwtest {

#if defined(_WIN32)
constexpr int32_t kErrConnRefused = WSAECONNREFUSED;
constexpr int32_t kErrConnReset = WSAECONNRESET;
constexpr int32_t kErrConnAborted = WSAECONNABORTED;
constexpr int32_t kErrAddrInUse = WSAEADDRINUSE;
constexpr int32_t kErrNoProtoOpt = WSAENOPROTOOPT;
constexpr int32_t kErrNotConnected = WSAENOTCONN;
constexpr int32_t kErrWouldBlock = WSAEWOULDBLOCK;
constexpr int32_t kErrAfNoSupport = WSAEAFNOSUPPORT;
#else
constexpr int32_t kErrConnRefused = ECONNREFUSED;
constexpr int32_t kErrConnReset = ECONNRESET;
constexpr int32_t kErrConnAborted = ECONNABORTED;
constexpr int32_t kErrAddrInUse = EADDRINUSE;
constexpr int32_t kErrNoProtoOpt = ENOPROTOOPT;
constexpr int32_t kErrNotConnected = ENOTCONN;
constexpr int32_t kErrWouldBlock = EWOULDBLOCK;
constexpr int32_t kErrAfNoSupport = EAFNOSUPPORT;
#endif

// "<number>." as the log texts end.
inline std::string errText(int32_t lError) { return std::to_string(lError) + "."; }

}  // namespace qwtest

#endif
