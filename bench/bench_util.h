// Small helpers of the end-to-end benchmark: clocks, CPU time, medians,
// loopback sockets (the tests' own, with a few additions) and process memory.
#ifndef QW_BENCH_UTIL_H
#define QW_BENCH_UTIL_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "loopback.h"

namespace qwbench {

// Monotonic seconds.
inline double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

inline double toSeconds(const timeval& tv) { return (double)tv.tv_sec + (double)tv.tv_usec * 1e-6; }

// CPU time (user + system) of the calling thread, in seconds. The kernel
// keeps it to the nanosecond; getrusage reports microseconds.
inline double threadCpu() {
    rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return toSeconds(ru.ru_utime) + toSeconds(ru.ru_stime);
}

inline double processCpu() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return toSeconds(ru.ru_utime) + toSeconds(ru.ru_stime);
}

inline void sleepFor(double dSeconds) {
    if (dSeconds <= 0) return;
    timespec ts;
    ts.tv_sec = (time_t)dSeconds;
    ts.tv_nsec = (long)((dSeconds - (double)ts.tv_sec) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Sleeps until the monotonic time t (seconds).
inline void sleepUntil(double t) {
    timespec ts;
    ts.tv_sec = (time_t)t;
    ts.tv_nsec = (long)((t - (double)ts.tv_sec) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

inline std::string fmt(const char* pszFormat, double d) {
    char sz[64];
    std::snprintf(sz, sizeof sz, pszFormat, d);
    return sz;
}

// Human figure with k/M suffix: 612345 -> "612k".
inline std::string human(double d) {
    char sz[64];
    if (d >= 1e7) std::snprintf(sz, sizeof sz, "%.1fM", d / 1e6);
    else if (d >= 1e6) std::snprintf(sz, sizeof sz, "%.2fM", d / 1e6);
    else if (d >= 1e4) std::snprintf(sz, sizeof sz, "%.0fk", d / 1e3);
    else std::snprintf(sz, sizeof sz, "%.0f", d);
    return sz;
}

// ---- loopback sockets: those of the tests (tests/support/loopback.h) ----------

using Socket = qwtest::Fd;
using qwtest::freePort;
using qwtest::listenOn;
using qwtest::localPort;

// Accepts one peer within the time-out (seconds); invalid on time-out.
inline Socket acceptWithin(int fdListen, double dTimeout) {
    return qwtest::acceptOn(fdListen, std::chrono::milliseconds((long long)(dTimeout * 1000)));
}

// A blocking connection to 127.0.0.1:port with the receive buffer the
// product asks for (600 KiB), so the baselines see the same socket.
inline Socket connectLoopback(uint16_t usPort, int lRecvBuf = 614400) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (lRecvBuf > 0) ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &lRecvBuf, sizeof lRecvBuf);
    sockaddr_in a = qwtest::makeAddr("127.0.0.1", usPort);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Socket();
    return s;
}

inline void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

inline void setSendTimeout(int fd, double dSeconds) {
    timeval tv;
    tv.tv_sec = (time_t)dSeconds;
    tv.tv_usec = (suseconds_t)((dSeconds - (double)tv.tv_sec) * 1e6);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// ---- memory ----------------------------------------------------------------

// Resident set size of this process, in bytes.
inline long long residentBytes() {
    long long llPages = 0, llResident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    if (std::fscanf(f, "%lld %lld", &llPages, &llResident) != 2) llResident = -1;
    std::fclose(f);
    return llResident * (long long)sysconf(_SC_PAGESIZE);
}

// Bytes handed out by the allocator (heap chunks and mapped blocks).
inline long long allocatedBytes() {
    struct mallinfo2 mi = mallinfo2();
    return (long long)mi.uordblks + (long long)mi.hblkhd;
}

}  // namespace qwbench

#endif
