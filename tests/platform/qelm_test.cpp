// The system-service library on this system's sockets, where the system's
// behaviour shows: the receive buffer reported as it was set, connects
// refused and in progress, the blocking mode, no SIGPIPE from a send, and
// the memory and string helpers. What every back end shares (argument
// checks, fault seam, clamps, translation) is in qelm_checks_test.cpp.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>

#include "loopback.h"
#include "qelm.h"
#include "system_errors.h"

using namespace qwtest;

namespace {

// A QELM socket, closed through the library on destruction.
class QSocket {
public:
    QSocket() : m_h(QELM_socket(QELM_AF_INET, QELM_SOCK_STREAM, 0)) {}
    explicit QSocket(QELM_SOCKET h) : m_h(h) {}
    ~QSocket() {
        if (m_h != QELM_INVALID_SOCKET) QELM_closesocket(m_h);
    }
    QSocket(const QSocket&) = delete;
    QSocket& operator=(const QSocket&) = delete;
    QELM_SOCKET get() const { return m_h; }

private:
    QELM_SOCKET m_h;
};

QELM_sockaddr_in loopbackAddr(uint16_t usPort) {
    QELM_sockaddr_in stAddr;
    QELM_memzero(&stAddr, sizeof stAddr);
    stAddr.sin_family = QELM_AF_INET;
    stAddr.sin_port = QELM_htons(usPort);
    stAddr.sin_addr = QELM_inet_addr("127.0.0.1");
    return stAddr;
}

// Whether the socket is in non-blocking mode, where the system can tell
// (Windows cannot read the mode back): 1, 0, or -1 when unknown.
int nonBlocking(QELM_SOCKET h) {
#if defined(_WIN32)
    (void)h;
    return -1;
#else
    return (fcntl(h, F_GETFL) & O_NONBLOCK) != 0 ? 1 : 0;
#endif
}

#if !defined(_WIN32)
long rmemMax() {
    std::ifstream in("/proc/sys/net/core/rmem_max");
    long l = -1;
    in >> l;
    return l;
}
#endif

int32_t readRecvBuf(QELM_SOCKET h) {
    int32_t lValue = 0;
    int32_t lLen = 4;
    EXPECT_EQ(QELM_getsockopt(h, QELM_SOL_SOCKET, QELM_SO_RCVBUF, &lValue, &lLen), 0);
    EXPECT_EQ(lLen, 4);
    return lValue;
}

}  // namespace

#if defined(_WIN32)
// Windows reports the receive buffer as it was set.
TEST(QelmSockets, ReceiveBufferReadsBackAsSet) {
    for (int32_t lSize : {8192, 65536, 614400}) {
        QSocket objSock;
        ASSERT_EQ(QELM_setsockopt(objSock.get(), QELM_SOL_SOCKET, QELM_SO_RCVBUF, &lSize, 4), 0);
        EXPECT_EQ(readRecvBuf(objSock.get()), lSize);
    }
}
#else
// Linux keeps twice the requested size; the caller must read back what it
// set, so that a buffer that took effect is not reported as refused. A size
// that the system capped must still read back as something else.
TEST(QelmSockets, ReceiveBufferReadsBackAsSetUnlessCapped) {
    long lMax = rmemMax();
    ASSERT_GT(lMax, 0);
    {
        QSocket objSock;
        int32_t lSize = 614400;
        ASSERT_EQ(QELM_setsockopt(objSock.get(), QELM_SOL_SOCKET, QELM_SO_RCVBUF, &lSize, 4), 0);
        if (lMax >= 614400) {
            EXPECT_EQ(readRecvBuf(objSock.get()), 614400);
        } else {
            EXPECT_EQ(readRecvBuf(objSock.get()), lMax) << "capped by net.core.rmem_max";
        }
    }
    if (lMax <= 0x3FFFFFFF) {
        QSocket objSock;
        int32_t lSize = (int32_t)(lMax * 2);
        ASSERT_EQ(QELM_setsockopt(objSock.get(), QELM_SOL_SOCKET, QELM_SO_RCVBUF, &lSize, 4), 0);
        int32_t lRead = readRecvBuf(objSock.get());
        EXPECT_NE(lRead, lSize);
        EXPECT_EQ(lRead, lMax);
    }
}
#endif

TEST(QelmSockets, PendingErrorAfterRefusedConnect) {
    uint16_t usPort = freePort();  // nobody listens there any more
    QSocket objSock;
    uint32_t ulOn = 1;
    ASSERT_EQ(QELM_ioctl(objSock.get(), QELM_FIONBIO, &ulOn), 0);
    QELM_sockaddr_in stAddr = loopbackAddr(usPort);
    int32_t lResult = QELM_connect(objSock.get(), &stAddr, sizeof stAddr);
    if (lResult == 0) {
        GTEST_SKIP() << "another process took the port";
    }
    int32_t lError = QELM_getlasterr();
    if (lError == QELM_ERR_IN_PROGRESS) {
        QELM_pollfd stPoll{objSock.get(), QELM_POLLOUT, 0};
        ASSERT_EQ(QELM_poll(&stPoll, 1, (int32_t)scaled(std::chrono::milliseconds(10000)).count()), 1);
        int32_t lPending = -1;
        int32_t lLen = 4;
        ASSERT_GE(QELM_getsockopt(objSock.get(), QELM_SOL_SOCKET, QELM_SO_ERROR, &lPending, &lLen), 0);
        EXPECT_EQ(lPending, kErrConnRefused);
    } else {
        EXPECT_EQ(lError, kErrConnRefused);
    }
#if !defined(_WIN32)
    // Read once, the pending error is gone (Wine keeps it; the plug-in reads
    // it once and then makes a fresh socket).
    int32_t lPending = -1;
    int32_t lLen = 4;
    ASSERT_GE(QELM_getsockopt(objSock.get(), QELM_SOL_SOCKET, QELM_SO_ERROR, &lPending, &lLen), 0);
    EXPECT_EQ(lPending, 0);
#endif
}

// A non-blocking connect that has started reports the in-progress error
// (Windows' would-block never reaches the caller); once the connection is up,
// further connects report it as connected.
TEST(QelmSockets, NonBlockingConnectReportsInProgressThenConnected) {
    Listener objServer;
    QSocket objSock;
    uint32_t ulOn = 1;
    ASSERT_EQ(QELM_ioctl(objSock.get(), QELM_FIONBIO, &ulOn), 0);
    QELM_sockaddr_in stAddr = loopbackAddr(objServer.port());
    if (QELM_connect(objSock.get(), &stAddr, sizeof stAddr) != 0) {
        ASSERT_EQ(QELM_getlasterr(), QELM_ERR_IN_PROGRESS);
        QELM_pollfd stPoll{objSock.get(), QELM_POLLOUT, 0};
        ASSERT_EQ(QELM_poll(&stPoll, 1, (int32_t)scaled(std::chrono::milliseconds(10000)).count()), 1);
        EXPECT_TRUE(stPoll.revents & QELM_POLLOUT);
        int32_t lPending = -1;
        int32_t lLen = 4;
        ASSERT_EQ(QELM_getsockopt(objSock.get(), QELM_SOL_SOCKET, QELM_SO_ERROR, &lPending, &lLen), 0);
        EXPECT_EQ(lPending, 0);
        // Linux reports the completed connect once with 0, Windows with the
        // already-connected error; the connection takes both as success.
        if (QELM_connect(objSock.get(), &stAddr, sizeof stAddr) != 0) {
            EXPECT_EQ(QELM_getlasterr(), QELM_ERR_ALREADY_CONNECTED);
        }
        EXPECT_EQ(QELM_connect(objSock.get(), &stAddr, sizeof stAddr), -1);
        EXPECT_EQ(QELM_getlasterr(), QELM_ERR_ALREADY_CONNECTED);
    }
    EXPECT_TRUE(objServer.accept().valid());
}

TEST(QelmSockets, NonBlockingModeSwitchesOnAndOff) {
    Listener objServer;
    QSocket objSock;
    QELM_sockaddr_in stAddr = loopbackAddr(objServer.port());
    ASSERT_EQ(QELM_connect(objSock.get(), &stAddr, sizeof stAddr), 0);
    EXPECT_NE(nonBlocking(objSock.get()), 1);

    uint32_t ulOn = 1;
    ASSERT_EQ(QELM_ioctl(objSock.get(), QELM_FIONBIO, &ulOn), 0);
    EXPECT_NE(nonBlocking(objSock.get()), 0);
    char c;
    EXPECT_EQ(QELM_recv(objSock.get(), &c, 1, 0), -1) << "nothing sent yet: no wait";
    EXPECT_EQ(QELM_getlasterr(), QELM_ERR_WOULD_BLOCK);

    uint32_t ulOff = 0;
    ASSERT_EQ(QELM_ioctl(objSock.get(), QELM_FIONBIO, &ulOff), 0);
    EXPECT_NE(nonBlocking(objSock.get()), 1);

    EXPECT_LT(QELM_ioctl(-1, QELM_FIONBIO, &ulOn), 0);
}

#if !defined(_WIN32)
// Sends to a peer that reset, with SIGPIPE at its default disposition, in a
// child process: a signal would end the child, not this test binary.
TEST(QelmSockets, SendToResetPeerRaisesNoSigpipe) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        sigset_t stSet;
        sigemptyset(&stSet);
        sigprocmask(SIG_SETMASK, &stSet, nullptr);
        Listener objServer;
        QSocket objSock;
        QELM_sockaddr_in stAddr = loopbackAddr(objServer.port());
        if (QELM_connect(objSock.get(), &stAddr, sizeof stAddr) != 0) _exit(10);
        Fd objPeer = objServer.accept();
        if (!objPeer.valid()) _exit(11);
        objPeer.resetAbort();
        char acData[1024] = {0};
        int lFailures = 0;
        for (int i = 0; i < 100000 && lFailures < 5; ++i) {
            if (QELM_send(objSock.get(), acData, sizeof acData, 0) < 0) {
                int32_t lError = QELM_getlasterr();
                if (lError != EPIPE && lError != ECONNRESET) _exit(12);
                ++lFailures;
            }
        }
        _exit(lFailures == 5 ? 0 : 13);
    }
    int lStatus = 0;
    ASSERT_EQ(waitpid(pid, &lStatus, 0), pid);
    ASSERT_FALSE(WIFSIGNALED(lStatus)) << "child killed by signal " << WTERMSIG(lStatus);
    ASSERT_TRUE(WIFEXITED(lStatus));
    EXPECT_EQ(WEXITSTATUS(lStatus), 0);
}
#endif

TEST(QelmMemory, MemmoveShiftsTheRestToTheFront) {
    uint8_t acBuf[100];
    for (int i = 0; i < 100; ++i) acBuf[i] = (uint8_t)i;
    QELM_memmove(acBuf, acBuf + 10, 90);
    for (int i = 0; i < 90; ++i) ASSERT_EQ(acBuf[i], i + 10) << "at " << i;
    for (int i = 90; i < 100; ++i) EXPECT_EQ(acBuf[i], i) << "beyond the count, untouched";
    EXPECT_EQ(QELM_memmove(acBuf, acBuf + 1, 0), acBuf);
}

TEST(QelmMemory, StrncpyWritesAtMostCountBytes) {
    struct {
        char szField[16];
        char cGuard;
    } stRec;
    std::memset(&stRec, 'x', sizeof stRec);
    QELM_strncpy(stRec.szField, "0123456789ABCDEF", 16);
    EXPECT_EQ(std::memcmp(stRec.szField, "0123456789ABCDEF", 16), 0);
    EXPECT_EQ(stRec.cGuard, 'x') << "no terminator after a 16-character source";

    QELM_strncpy(stRec.szField, "0123456789ABCDEFGHIJ", 16);
    EXPECT_EQ(std::memcmp(stRec.szField, "0123456789ABCDEF", 16), 0);
    EXPECT_EQ(stRec.cGuard, 'x');

    QELM_strncpy(stRec.szField, "abc", 16);
    EXPECT_STREQ(stRec.szField, "abc");
    EXPECT_EQ(stRec.szField[15], '\0') << "a short source is padded with zeros";
}

TEST(QelmMemory, SnprintfStaysInsideTheBuffer) {
    char acBuf[33];
    std::memset(acBuf, 'x', sizeof acBuf);
    QELM_snprintf(acBuf, 32, "[PortID: %u] %s", 4294967295U, "and a long tail past the end");
    EXPECT_EQ(std::strlen(acBuf), 31U);
    EXPECT_EQ(acBuf[32], 'x');
    EXPECT_EQ(std::strncmp(acBuf, "[PortID: 4294967295] and a long", 31), 0);
}

// The block is freed through the address of the pointer variable; under
// AddressSanitizer a wrong free or a leak fails the run.
TEST(QelmMemory, FreeThroughThePointersAddress) {
    uint8_t* pcBlock = static_cast<uint8_t*>(QELM_malloc(0x06000002, 65528));
    ASSERT_NE(pcBlock, nullptr);
    pcBlock[0] = 1;
    pcBlock[65527] = 2;
    QELM_free(&pcBlock);
    pcBlock = nullptr;  // the caller clears the pointer
    QELM_free(&pcBlock);  // a null pointer variable: nothing to free
    QELM_free(nullptr);
}
