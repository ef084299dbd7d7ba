// Helpers of the spine suites: expected log sequences, the receive-buffer
// cap of this machine, port probes and a read loop.
#ifndef QW_TEST_SPINE_SUPPORT_H
#define QW_TEST_SPINE_SUPPORT_H

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "loopback.h"
#include "qw_tcp_source/source_filter.h"

namespace qwtest {

// The code of a message whose code is a failing call's result of -1.
const unsigned long kCodeMinusOne = 0xFFFFFFFFUL;  // a failed call's -1, as a 32-bit code

struct ExpectedLog {
    int level;
    unsigned long code;
    std::string file;
    std::string text;
};

inline std::ostream& operator<<(std::ostream& os, const ExpectedLog& e) {
    return os << "{" << e.level << ", " << e.code << ", " << e.file << ", \"" << e.text << "\"}";
}

// True when net.core.rmem_max keeps a socket from getting a 614400-byte
// receive buffer: every setup then logs one level-3 notice.
inline bool recvBufCapped() {
    std::ifstream in("/proc/sys/net/core/rmem_max");
    long l = 0;
    in >> l;
    return l < 614400;
}

// The records of the library, without the notice of a capped receive buffer
// on a machine that caps it.
inline std::vector<LogEntry> libraryRecords(const LogCapture& log, int minLevel = 1) {
    std::vector<LogEntry> vecOut;
    bool bCapped = recvBufCapped();
    for (const LogEntry& e : log.entries()) {
        if (e.level < minLevel) continue;
        if (bCapped && e.text.find("failed to set databuffer size of socket receive!system error") !=
                           std::string::npos) {
            continue;
        }
        vecOut.push_back(e);
    }
    return vecOut;
}

// The records at minLevel and above are exactly the expected ones, in order,
// each from the filter's module.
inline void expectLogs(const LogCapture& log, const std::vector<ExpectedLog>& vecExpected,
                       int minLevel = 1) {
    std::vector<LogEntry> vecGot = libraryRecords(log, minLevel);
    std::vector<ExpectedLog> vecSeen;
    for (const LogEntry& e : vecGot) vecSeen.push_back(ExpectedLog{e.level, e.code, e.file, e.text});
    ASSERT_EQ(vecSeen.size(), vecExpected.size()) << ::testing::PrintToString(vecSeen);
    for (size_t i = 0; i < vecExpected.size(); ++i) {
        EXPECT_EQ(vecSeen[i].level, vecExpected[i].level) << "record " << i << ": " << vecSeen[i];
        EXPECT_EQ(vecSeen[i].code, vecExpected[i].code) << "record " << i << ": " << vecSeen[i];
        EXPECT_EQ(vecSeen[i].file, vecExpected[i].file) << "record " << i << ": " << vecSeen[i];
        EXPECT_EQ(vecSeen[i].text, vecExpected[i].text) << "record " << i;
        EXPECT_EQ(vecGot[i].module, 0x06000002UL) << "record " << i;
    }
}

// True when binding the wildcard address to the port fails: someone holds it.
inline bool portHeld(uint16_t usPort) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = makeAddr("0.0.0.0", usPort);
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && lastErrorAddrInUse();
}

// Reads until a packet arrives or the deadline passes; the packet's bytes.
inline Bytes readPacket(CISourceFilter* pSource,
                        std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
    static thread_local uint8_t acBuf[65536];
    Bytes out;
    waitUntil(
        [&] {
            CMediaPacket objPacket(acBuf, sizeof acBuf);
            if (pSource->readDataPacket(&objPacket) == ERR_OK) {
                out.assign(acBuf, acBuf + objPacket.getDataLen());
                return true;
            }
            return false;
        },
        deadline, std::chrono::milliseconds(0));
    return out;
}

}  // namespace qwtest

#endif
