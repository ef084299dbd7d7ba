// The system-service library's shared layer, run against each back end: the
// system's sockets (platform_qelm_checks_test, on Linux and on Windows) and
// the in-memory network of the fuzz targets (platform_qelm_checks_memnet_test,
// QW_QELM_MEMNET). The same argument refusals, fault seam, clamps and
// translations must hold on each, because they are one code above them.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qelm.h"
#include "qelm_fault.h"
#include "system_errors.h"
#include "wait_until.h"

#if defined(QW_QELM_MEMNET)
#include "qelm_memnet.h"
#else
#include "loopback.h"
#endif

using namespace qwtest;

namespace {

#if defined(QW_QELM_MEMNET)
// Both builds define boundPort under the same name, so the helpers and tests below can ask which
// port a bind to port 0 received without a back-end switch of their own.
uint16_t boundPort(QELM_SOCKET h) { return QELM_memnet_local_port(h); }
#else
uint16_t boundPort(QELM_SOCKET h) { return localPort(h); }
#endif

// Upper bound, in milliseconds, for each poll that waits for an event. A poll returns as soon as
// its event shows, so a long bound costs time only when something is wrong.
const int32_t kWaitMs = (int32_t)scaled(std::chrono::milliseconds(10000)).count();

// Takes the port in host order and swaps it here; port 0 asks bind for a free one. The address is
// stored as QELM_inet_addr returns it, because that result is already in network order. Clearing
// the record first also zeroes its padding.
QELM_sockaddr_in loopbackAddr(uint16_t usPort) {
    QELM_sockaddr_in stAddr;
    std::memset(&stAddr, 0, sizeof stAddr);
    stAddr.sin_family = QELM_AF_INET;
    stAddr.sin_port = QELM_htons(usPort);
    stAddr.sin_addr = QELM_inet_addr("127.0.0.1");
    return stAddr;
}

// A QELM socket, closed through the library on destruction.
class QSocket {
public:
    // A failed open is not reported here: the object then holds QELM_INVALID_SOCKET, and the user
    // has to test get(). The socket fault case relies on this.
    QSocket() : m_h(QELM_socket(QELM_AF_INET, QELM_SOCK_STREAM, 0)) {}
    // Takes over the handle, which is then closed by this object. QELM_INVALID_SOCKET makes an
    // empty object to be filled later by reset.
    explicit QSocket(QELM_SOCKET h) : m_h(h) {}
    ~QSocket() { reset(QELM_INVALID_SOCKET); }
    // A copy would close the same handle a second time, so copying is ruled out.
    QSocket(const QSocket&) = delete;
    QSocket& operator=(const QSocket&) = delete;
    QELM_SOCKET get() const { return m_h; }
    // Closes the handle held so far and then owns h. Do not pass the handle already held: it would
    // be closed first and then kept as if it were open.
    void reset(QELM_SOCKET h) {
        if (m_h != QELM_INVALID_SOCKET) QELM_closesocket(m_h);
        m_h = h;
    }

private:
    QELM_SOCKET m_h;
};

// A listener on a free loopback port, built from QELM calls only.
struct QListener {
    QSocket objSock;
    uint16_t usPort = 0;

    // The checks are EXPECT because gtest's ASSERT macros return from the function, which a
    // constructor does not allow. Construction therefore runs on after a failure, and a listener
    // that did not get its port shows up again when a test tries to connect.
    QListener() {
        QELM_sockaddr_in stAny = loopbackAddr(0);
        EXPECT_EQ(QELM_bind(objSock.get(), &stAny, sizeof stAny), 0);
        // The tests connect and accept on one thread, so a connection has to be able to wait in
        // this queue until the accept is made.
        EXPECT_EQ(QELM_listen(objSock.get(), 4), 0);
        // The port can be read only after the bind, since binding to port 0 is what assigns it.
        usPort = boundPort(objSock.get());
        EXPECT_NE(usPort, 0);
    }
};

// Connects hSocket to usPort: at once, or (non-blocking) once a poll shows
// it writable with no pending error.
bool connectTo(QELM_SOCKET hSocket, uint16_t usPort) {
    QELM_sockaddr_in stAddr = loopbackAddr(usPort);
    if (QELM_connect(hSocket, &stAddr, sizeof stAddr) == 0) return true;
    // Only a connection still in progress is worth waiting for. Any other error, an injected one
    // included, ends the attempt at once and stays readable as the last error.
    if (QELM_getlasterr() != QELM_ERR_IN_PROGRESS) return false;
    QELM_pollfd stPoll{hSocket, QELM_POLLOUT, 0};
    if (QELM_poll(&stPoll, 1, kWaitMs) != 1 || (stPoll.revents & QELM_POLLOUT) == 0) return false;
    // Starts at -1 so that a getsockopt that reports success without writing a value is not
    // mistaken for "no pending error".
    int32_t lPending = -1;
    int32_t lLen = 4;
    return QELM_getsockopt(hSocket, QELM_SOL_SOCKET, QELM_SO_ERROR, &lPending, &lLen) == 0 &&
           lPending == 0;
}

// Waits for the events on one socket; the returned events, 0 on time-out.
int16_t waitFor(QELM_SOCKET hSocket, int16_t sEvents) {
    QELM_pollfd stPoll{hSocket, sEvents, 0};
    // A failed poll gives 0 just as a time-out does, so callers test for the bit they need and
    // treat both as "not ready".
    return QELM_poll(&stPoll, 1, kWaitMs) == 1 ? stPoll.revents : 0;
}

// Both ends of one connection on loopback, and the listener it came through.
struct QPair {
    // The listener is declared first because members are built in order: it must be listening
    // before the constructor body connects. Destruction runs the other way, so the listener is
    // closed after both ends.
    QListener objListener;
    QSocket objClient;
    // Starts empty, since the accept supplies this handle; the default constructor would open a
    // socket of its own.
    QSocket objServer{QELM_INVALID_SOCKET};
    QELM_sockaddr_in stPeer{};
    // Tells accept how much room stPeer has and afterwards holds the length of the record written
    // there.
    int32_t lPeerLen = sizeof stPeer;

    // Failures are only recorded here, so a test that uses the pair should first assert that
    // objServer holds a socket.
    QPair() {
        EXPECT_TRUE(connectTo(objClient.get(), objListener.usPort));
        EXPECT_TRUE(waitFor(objListener.objSock.get(), QELM_POLLIN) & QELM_POLLIN)
            << "a connection waits to be accepted";
        // Filled with a non-zero pattern so that zeros found in the record later must have been
        // written by the accept, not left over from the initialiser.
        std::memset(&stPeer, 0xAB, sizeof stPeer);
        objServer.reset(QELM_accept(objListener.objSock.get(), &stPeer, &lPeerLen));
        EXPECT_NE(objServer.get(), QELM_INVALID_SOCKET);
    }
};

// Faults, send limits and call counters belong to the library, not to a test, so they are reset
// around each one. The counter checks below depend on starting from zero.
class QelmChecks : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(QW_QELM_MEMNET)
        QELM_memnet_reset();
#endif
        QELM_fault_reset();
    }
    // Runs even when a failed ASSERT has left the test early, so an armed fault or a send limit
    // does not outlive the test that set it.
    void TearDown() override { QELM_fault_reset(); }
};

// One refused call and the last error it must leave. The return value is not listed because -1 is
// expected throughout; for QELM_socket that is the invalid handle.
struct RefusalCase {
    const char* pszName;
    std::function<int32_t()> fnCall;
    int32_t lError;
};

}  // namespace

// Every argument that no system takes is refused before the back end sees
// the call: with no socket at all (-1) the refusal's error comes back, not
// the back end's complaint about the handle.
TEST_F(QelmChecks, RefusesArgumentsBeforeTheBackEnd) {
    const QELM_SOCKET hNone = QELM_INVALID_SOCKET;
    // Serves as the input of the setsockopt cases and the target of the getsockopt cases. The
    // check after the loop relies on its value not having changed.
    int32_t lValue = 65536;
    int32_t lShort = 2;
    int32_t lFour = 4;
    uint32_t ulOn = 1;
    QELM_sockaddr_in stAddr = loopbackAddr(9);
    // Two records, so that the poll with a count of 2 is refused for its count while the array
    // really is that long.
    QELM_pollfd astPoll[2] = {{hNone, QELM_POLLIN, 0}, {hNone, QELM_POLLIN, 0}};
    // Apart from the missing socket, each case has a single wrong argument, so the error can be
    // traced to that argument. The bind lengths 15 and 17 lie on either side of the accepted 16,
    // which shows that the length must match exactly and not merely suffice.
    const std::vector<RefusalCase> vecCases = {
        {"socket of family 23 (IPv6)", [] { return QELM_socket(23, QELM_SOCK_STREAM, 0); }, kErrAfNoSupport},
        {"socket of type 2 (datagram)", [] { return QELM_socket(QELM_AF_INET, 2, 0); }, kErrAfNoSupport},
        {"setsockopt of SO_REUSEADDR", [&] { return QELM_setsockopt(hNone, QELM_SOL_SOCKET, 0x0004, &lValue, 4); },
         kErrNoProtoOpt},
        {"setsockopt at Linux's SOL_SOCKET", [&] { return QELM_setsockopt(hNone, 1, QELM_SO_RCVBUF, &lValue, 4); },
         kErrNoProtoOpt},
        {"setsockopt without a value", [&] { return QELM_setsockopt(hNone, QELM_SOL_SOCKET, QELM_SO_RCVBUF, nullptr, 4); },
         kErrNoProtoOpt},
        {"setsockopt of 2 bytes", [&] { return QELM_setsockopt(hNone, QELM_SOL_SOCKET, QELM_SO_RCVBUF, &lValue, 2); },
         kErrNoProtoOpt},
        {"getsockopt without a value", [&] { return QELM_getsockopt(hNone, QELM_SOL_SOCKET, QELM_SO_RCVBUF, nullptr, &lFour); },
         QELM_ERR_INVALID},
        {"getsockopt without a length", [&] { return QELM_getsockopt(hNone, QELM_SOL_SOCKET, QELM_SO_RCVBUF, &lValue, nullptr); },
         QELM_ERR_INVALID},
        {"getsockopt into 2 bytes", [&] { return QELM_getsockopt(hNone, QELM_SOL_SOCKET, QELM_SO_RCVBUF, &lValue, &lShort); },
         QELM_ERR_INVALID},
        {"getsockopt of SO_SNDBUF", [&] { return QELM_getsockopt(hNone, QELM_SOL_SOCKET, 0x1001, &lValue, &lFour); },
         kErrNoProtoOpt},
        {"getsockopt of TCP_NODELAY", [&] { return QELM_getsockopt(hNone, QELM_IPPROTO_TCP, 1, &lValue, &lFour); },
         kErrNoProtoOpt},
        {"keepalive after 0 s", [&] { return QELM_setkeepalive(hNone, 0, 5, 3); }, QELM_ERR_INVALID},
        {"keepalive every -1 s", [&] { return QELM_setkeepalive(hNone, 10, -1, 3); }, QELM_ERR_INVALID},
        {"keepalive of 0 probes", [&] { return QELM_setkeepalive(hNone, 10, 5, 0); }, QELM_ERR_INVALID},
        {"ioctl of Linux's FIONBIO", [&] { return QELM_ioctl(hNone, 0x5421, &ulOn); }, QELM_ERR_INVALID},
        {"ioctl without an argument", [&] { return QELM_ioctl(hNone, QELM_FIONBIO, nullptr); }, QELM_ERR_INVALID},
        {"bind without an address", [&] { return QELM_bind(hNone, nullptr, 16); }, QELM_ERR_INVALID},
        {"bind of 15 bytes", [&] { return QELM_bind(hNone, &stAddr, 15); }, QELM_ERR_INVALID},
        {"bind of 17 bytes", [&] { return QELM_bind(hNone, &stAddr, 17); }, QELM_ERR_INVALID},
        {"connect without an address", [&] { return QELM_connect(hNone, nullptr, 16); }, QELM_ERR_INVALID},
        {"connect of 8 bytes", [&] { return QELM_connect(hNone, &stAddr, 8); }, QELM_ERR_INVALID},
        {"poll without records", [&] { return QELM_poll(nullptr, 1, 0); }, QELM_ERR_INVALID},
        {"poll of no records", [&] { return QELM_poll(astPoll, 0, 0); }, QELM_ERR_INVALID},
        {"poll of two records", [&] { return QELM_poll(astPoll, 2, 0); }, QELM_ERR_INVALID},
    };
    for (const RefusalCase& stCase : vecCases) {
        // Cleared before each case, so an error left by the previous case cannot satisfy the
        // check.
        QELM_setlasterr(0);
        EXPECT_EQ(stCase.fnCall(), -1) << stCase.pszName;
        EXPECT_EQ(QELM_getlasterr(), stCase.lError) << stCase.pszName;
    }
    EXPECT_EQ(lValue, 65536) << "a refused getsockopt writes nothing";
    EXPECT_EQ(lShort, 2);
#if defined(QW_QELM_MEMNET)
    // The in-memory network counts calls made with a bad handle. A refusal made too late would
    // reach it with -1 and raise this count.
    EXPECT_EQ(QELM_memnet_bad_handles(), 0U) << "no refused call reached the back end";
#endif
}

// Each operation's fault point: an armed fault fails the next call with the
// chosen error and is then used up; every call is counted, failed or not.
TEST_F(QelmChecks, EachFaultPointFailsOneCallWithTheChosenError) {
    QPair objPair;
    ASSERT_NE(objPair.objServer.get(), QELM_INVALID_SOCKET);
    const QELM_SOCKET hClient = objPair.objClient.get();
    const QELM_SOCKET hServer = objPair.objServer.get();
    uint32_t ulOff = 0;
    ASSERT_EQ(QELM_ioctl(hServer, QELM_FIONBIO, &ulOff), 0);
    // Shared by the bind and listen cases: the bind that succeeds in one is what the listen in the
    // other builds on.
    QSocket objFresh;
    QELM_sockaddr_in stAny = loopbackAddr(0);
    // The setsockopt case reads 65536 from here, and the later getsockopt case overwrites it with
    // the socket's pending error, so those two cases must stay in this order.
    int32_t lValue = 65536;
    int32_t lLen = 4;
    uint32_t ulOn = 1;
    // One operation and a call that exercises it. The call runs twice, first failing and then
    // succeeding, so it must be repeatable and a failed run must use nothing up.
    struct FaultCase {
        QELM_FaultPoint ePoint;
        const char* pszName;
        std::function<bool()> fnCall;  // true: the call succeeded
    };
    // The order matters: bind comes before listen, connect leaves the connection that accept
    // takes, and send leaves the byte that recv reads. Moving a case can break a later one.
    const std::vector<FaultCase> vecCases = {
        {QELM_FAULT_SOCKET, "socket", [] {
             QSocket objSock;
             return objSock.get() != QELM_INVALID_SOCKET;
         }},
        {QELM_FAULT_SETSOCKOPT, "setsockopt",
         [&] { return QELM_setsockopt(hClient, QELM_SOL_SOCKET, QELM_SO_RCVBUF, &lValue, 4) == 0; }},
        {QELM_FAULT_GETSOCKOPT, "getsockopt",
         [&] { return QELM_getsockopt(hClient, QELM_SOL_SOCKET, QELM_SO_ERROR, &lValue, &lLen) == 0; }},
        {QELM_FAULT_KEEPALIVE, "keepalive", [&] { return QELM_setkeepalive(hClient, 10, 5, 3) == 0; }},
        {QELM_FAULT_IOCTL, "ioctl", [&] { return QELM_ioctl(hClient, QELM_FIONBIO, &ulOn) == 0; }},
        {QELM_FAULT_BIND, "bind", [&] { return QELM_bind(objFresh.get(), &stAny, sizeof stAny) == 0; }},
        {QELM_FAULT_LISTEN, "listen", [&] { return QELM_listen(objFresh.get(), 1) == 0; }},
        {QELM_FAULT_CONNECT, "connect", [&] {
             // The socket closes when the lambda returns. After the armed run this happens before
             // the loop reads the last error, so a close must leave that error alone. After the
             // good run the connection stays queued at the listener for the accept case.
             QSocket objSock;
             return connectTo(objSock.get(), objPair.objListener.usPort);
         }},
        {QELM_FAULT_ACCEPT, "accept", [&] {
             // Null address and length mean that the peer's record is not wanted. A failed accept
             // leaves the object empty, so nothing is closed.
             QSocket objAccepted(QELM_accept(objPair.objListener.objSock.get(), nullptr, nullptr));
             return objAccepted.get() != QELM_INVALID_SOCKET;
         }},
        {QELM_FAULT_POLL, "poll", [&] {
             QELM_pollfd stPoll{hClient, QELM_POLLOUT, 0};
             return QELM_poll(&stPoll, 1, kWaitMs) == 1;
         }},
        {QELM_FAULT_SEND, "send", [&] { return QELM_send(hClient, "$", 1, 0) == 1; }},
        {QELM_FAULT_RECV, "recv", [&] {
             // The wait uses poll, which is not armed in this case, so the fault hits the receive
             // itself. Finding '$' on the second run shows that the failed receive did not consume
             // the byte.
             char c = 0;
             return (waitFor(hServer, QELM_POLLIN) & QELM_POLLIN) != 0 && QELM_recv(hServer, &c, 1, 0) == 1 &&
                    c == '$';
         }},
        {QELM_FAULT_MALLOC, "malloc", [] {
             void* pBlock = QELM_malloc(0, 64);
             QELM_free(&pBlock);
             return pBlock != nullptr;
         }},
    };
    for (const FaultCase& stCase : vecCases) {
        // The same error is used for every operation, even malloc, so the test shows that the
        // chosen number is passed on whatever the operation is.
        const int32_t lInjected = kErrConnReset;
        QELM_fault_inject(stCase.ePoint, lInjected, 1);
        QELM_setlasterr(0);
        EXPECT_FALSE(stCase.fnCall()) << stCase.pszName << ": the armed call fails";
        EXPECT_EQ(QELM_getlasterr(), lInjected) << stCase.pszName;
        // Tested as at least 1, not exactly 1, because building the pair has already made calls to
        // several of these operations.
        uint32_t ulCalls = QELM_fault_calls(stCase.ePoint);
        EXPECT_GE(ulCalls, 1U) << stCase.pszName;
        if (stCase.ePoint == QELM_FAULT_SEND) {
            // The send it failed is sent now, for the receive case.
            ASSERT_TRUE(stCase.fnCall());
        } else if (stCase.ePoint == QELM_FAULT_ACCEPT) {
            // The connect case's connection still waits: the failed accept
            // took nothing.
            ASSERT_TRUE(waitFor(objPair.objListener.objSock.get(), QELM_POLLIN) & QELM_POLLIN);
            EXPECT_TRUE(stCase.fnCall()) << stCase.pszName << ": the fault is used up";
        } else {
            EXPECT_TRUE(stCase.fnCall()) << stCase.pszName << ": the fault is used up";
        }
        // Compared with "greater than" because one run may call its operation more than once, as a
        // connect that has to wait also polls.
        EXPECT_GT(QELM_fault_calls(stCase.ePoint), ulCalls) << stCase.pszName << ": counted";
    }
}

// A fault armed for ever fails every call until a reset, which also zeroes
// the counters; a sleep is counted, never failed, and keeps the last error.
TEST_F(QelmChecks, StandingFaultLastsUntilResetAndSleepOnlyCounts) {
    // A count of -1 arms the fault without a limit, whereas the test above passes 1 for a single
    // failure.
    QELM_fault_inject(QELM_FAULT_SOCKET, kErrConnRefused, -1);
    for (int i = 0; i < 3; ++i) {
        QELM_setlasterr(0);
        EXPECT_EQ(QELM_socket(QELM_AF_INET, QELM_SOCK_STREAM, 0), QELM_INVALID_SOCKET);
        EXPECT_EQ(QELM_getlasterr(), kErrConnRefused);
    }
    // An exact count is possible here: this test has opened no socket other than in the three
    // failed rounds.
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_SOCKET), 3U);
    QELM_fault_reset();
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_SOCKET), 0U);
    {
        // Opening a socket now proves that the reset disarmed the standing fault as well as
        // clearing its counter.
        QSocket objSock;
        EXPECT_NE(objSock.get(), QELM_INVALID_SOCKET);
    }
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_SOCKET), 1U);

    QELM_fault_inject(QELM_FAULT_MSLEEP, kErrConnReset, -1);
    // Differs from the armed error, so a sleep that applied the fault or cleared the last error
    // would be noticed.
    QELM_setlasterr(kErrWouldBlock);
    QELM_msleep(1);
    // A sleep of zero milliseconds still counts as a call, which makes the total 2.
    QELM_msleep(0);
    EXPECT_EQ(QELM_getlasterr(), kErrWouldBlock) << "a sleep is no failure";
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MSLEEP), 2U);

    // An operation out of range is ignored and counts nothing.
    QELM_fault_inject(QELM_FAULT_POINT_COUNT, kErrConnReset, 1);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_POINT_COUNT), 0U);
}

// A send limit hands at most that many bytes to the back end per send, for
// every length around it; the rest is the caller's to send again.
TEST_F(QelmChecks, SendLimitClampsEverySend) {
    QPair objPair;
    ASSERT_NE(objPair.objServer.get(), QELM_INVALID_SOCKET);
    // Holds zero bytes and values above 0x7F, so data handled as text or cut at a zero would not
    // compare equal.
    const uint8_t acData[16] = {0x24, 0x00, 0x00, 0x0C, 0x80, 0x60, 0x00, 0x01,
                                0x00, 0x00, 0x01, 0xBA, 0x24, 0x01, 0xFF, 0x00};
    for (uint32_t ulLimit : {1U, 3U, 7U}) {
        QELM_fault_limit_send(ulLimit);
        // Runs from 0 to all 16 bytes, covering lengths below, at and above each limit.
        for (uint32_t ulLen = 0; ulLen <= sizeof acData; ++ulLen) {
            // The smaller of length and limit. With limit 3, a length of 2 sends 2 bytes, while
            // lengths 3 and 16 both send 3.
            uint32_t ulExpected = ulLen < ulLimit ? ulLen : ulLimit;
            ASSERT_EQ(QELM_send(objPair.objClient.get(), acData, ulLen, 0), (int32_t)ulExpected)
                << "limit " << ulLimit << ", length " << ulLen;
            uint8_t acGot[16];
            uint32_t ulGot = 0;
            // Reads until the expected bytes are in, since a stream may deliver them in pieces.
            // The stream must be drained in each round, or leftovers would be taken for the next
            // round's data. With 0 bytes expected the loop is skipped and no time is spent
            // waiting; a time-out ends it and the count check below reports it.
            while (ulGot < ulExpected && (waitFor(objPair.objServer.get(), QELM_POLLIN) & QELM_POLLIN)) {
                // Offers all the room left rather than just the expected count, so surplus bytes
                // that slipped past the limit can show up as a count that is too high.
                int32_t lGot = QELM_recv(objPair.objServer.get(), acGot + ulGot, sizeof acGot - ulGot, 0);
                ASSERT_GT(lGot, 0);
                ulGot += (uint32_t)lGot;
            }
            ASSERT_EQ(ulGot, ulExpected);
            EXPECT_EQ(std::memcmp(acGot, acData, ulExpected), 0);
        }
    }
    QELM_fault_reset();
    EXPECT_EQ(QELM_send(objPair.objClient.get(), acData, sizeof acData, 0), (int32_t)sizeof acData)
        << "a reset lifts the limit";
}

// Poll events and address records as the callers see them, on every back
// end: bit 1 on a pending connection and on data both ways, the peer's 16-byte record
// with family 2 and zero padding, the refused-length record untouched, and
// a non-blocking receive of nothing that would block.
TEST_F(QelmChecks, EventsAndAddressRecordsAreTranslated) {
    QListener objListener;
    QELM_pollfd stPoll{objListener.objSock.get(), QELM_POLLIN, 0};
    // A time-out of 0 makes the poll look once and return without waiting.
    EXPECT_EQ(QELM_poll(&stPoll, 1, 0), 0) << "nothing pending yet";
    EXPECT_EQ(stPoll.revents, 0);

    QPair objPair;
    ASSERT_NE(objPair.objServer.get(), QELM_INVALID_SOCKET);
    EXPECT_EQ(objPair.lPeerLen, 16);
    EXPECT_EQ(objPair.stPeer.sin_family, 2);
    EXPECT_EQ(objPair.stPeer.sin_addr, QELM_inet_addr("127.0.0.1"));
    // The record holds the port in network order, so it is swapped before being compared with the
    // port the client's own socket reports.
    EXPECT_EQ(QELM_ntohs(objPair.stPeer.sin_port), boundPort(objPair.objClient.get()));
    EXPECT_EQ(std::memcmp(objPair.stPeer.sin_zero, "\0\0\0\0\0\0\0\0", 8), 0);

    uint32_t ulOn = 1;
    // Without this, the receive below could wait for data that nobody has sent yet.
    ASSERT_EQ(QELM_ioctl(objPair.objServer.get(), QELM_FIONBIO, &ulOn), 0);
    char acBuf[8] = {0};
    EXPECT_EQ(QELM_recv(objPair.objServer.get(), acBuf, sizeof acBuf, 0), -1);
    EXPECT_EQ(QELM_getlasterr(), QELM_ERR_WOULD_BLOCK);
    // The returned events are preset to a non-zero pattern, so the 0 expected below must have been
    // written by the poll.
    stPoll = QELM_pollfd{objPair.objServer.get(), QELM_POLLIN, 0x7F};
    EXPECT_EQ(QELM_poll(&stPoll, 1, 0), 0);
    EXPECT_EQ(stPoll.revents, 0) << "cleared when nothing is ready";

    ASSERT_EQ(QELM_send(objPair.objClient.get(), "ok", 2, 0), 2);
    // Compared for equality, not by bit as elsewhere, so an extra event bit on a healthy
    // connection fails the test.
    EXPECT_EQ(waitFor(objPair.objServer.get(), QELM_POLLIN), QELM_POLLIN);
    EXPECT_EQ(waitFor(objPair.objClient.get(), QELM_POLLOUT), QELM_POLLOUT);
    EXPECT_EQ(QELM_recv(objPair.objServer.get(), acBuf, sizeof acBuf, 0), 2);
    EXPECT_EQ(std::memcmp(acBuf, "ok", 2), 0);
    ASSERT_EQ(QELM_send(objPair.objServer.get(), "hello", 5, 0), 5);
    EXPECT_EQ(waitFor(objPair.objClient.get(), QELM_POLLIN), QELM_POLLIN);
    EXPECT_EQ(QELM_recv(objPair.objClient.get(), acBuf, sizeof acBuf, 0), 5);
    EXPECT_EQ(std::memcmp(acBuf, "hello", 5), 0);

    // A record shorter than 16 bytes is neither written nor its length changed.
    QSocket objClient;
    ASSERT_TRUE(connectTo(objClient.get(), objPair.objListener.usPort));
    ASSERT_TRUE(waitFor(objPair.objListener.objSock.get(), QELM_POLLIN) & QELM_POLLIN);
    QELM_sockaddr_in stPeer;
    std::memset(&stPeer, 0xAB, sizeof stPeer);
    // One byte short of a full record. The accept must still succeed; only the address is
    // withheld.
    int32_t lShort = 15;
    QSocket objAccepted(QELM_accept(objPair.objListener.objSock.get(), &stPeer, &lShort));
    EXPECT_NE(objAccepted.get(), QELM_INVALID_SOCKET);
    EXPECT_EQ(lShort, 15);
    // Both bytes of the family still carry the 0xAB fill, so the record was not touched.
    EXPECT_EQ(stPeer.sin_family, 0xABAB);
}

TEST_F(QelmChecks, InetAddrTakesDottedAddressesOnly) {
    const struct {
        const char* pszText;
        uint32_t ulHostOrder;
    } kGood[] = {
        {"127.0.0.1", 0x7F000001}, {"10.1.2.3", 0x0A010203}, {"0.0.0.0", 0},
        {"255.255.255.254", 0xFFFFFFFE}, {"192.168.100.200", 0xC0A864C8},
    };
    for (const auto& stCase : kGood) {
        EXPECT_EQ(QELM_inet_addr(stCase.pszText), QELM_htonl(stCase.ulHostOrder)) << stCase.pszText;
    }
    // Several of these are forms that the classic inet_addr accepts: fewer than four parts, a
    // single number, hexadecimal, leading zeros. Others test range and overflow: 4294967297 is
    // 2^32 + 1, which would wrap to 1 in 32 bits and pass as 1.2.3.1.
    for (const char* pszBad : {"", "localhost", "1.2.3", "256.0.0.1", "1.2.3.4 ", " 1.2.3.4", "1.2.3.4.5",
                               "::1", "01.2.3.4", "1.2.3.00", ".1.2.3", "1..2.3", "1.2.3.", "1.2.3.-4",
                               "1.2.3.1000", "1.2.3.4294967297", "4294967295", "0x7f.0.0.1", "1.2.3.4\n"}) {
        QELM_setlasterr(0);
        EXPECT_EQ(QELM_inet_addr(pszBad), QELM_INADDR_NONE) << '"' << pszBad << '"';
        EXPECT_EQ(QELM_getlasterr(), QELM_ERR_INVALID) << '"' << pszBad << '"';
    }
    QELM_setlasterr(0);
    // A null pointer is refused in the same way as bad text, with the same return value and error.
    EXPECT_EQ(QELM_inet_addr(nullptr), QELM_INADDR_NONE);
    EXPECT_EQ(QELM_getlasterr(), QELM_ERR_INVALID);
}

TEST_F(QelmChecks, ByteOrderIsNetworkOrder) {
    for (uint16_t usValue : {0x0000, 0x1234, 0x00FF, 0xFF00, 0x8001}) {
        uint16_t usNet = QELM_htons(usValue);
        // Looks at the bytes in memory, not at the number, so the check holds whatever the host's
        // byte order: 0x1234 must be stored as 0x12 followed by 0x34.
        const uint8_t* pc = reinterpret_cast<const uint8_t*>(&usNet);
        EXPECT_EQ(pc[0], usValue >> 8);
        EXPECT_EQ(pc[1], usValue & 0xFF);
        EXPECT_EQ(QELM_ntohs(usNet), usValue);
    }
    for (uint32_t ulValue : {0x00000000U, 0x01020304U, 0x7F000001U, 0x80000000U, 0xFFFFFFFEU}) {
        uint32_t ulNet = QELM_htonl(ulValue);
        const uint8_t* pc = reinterpret_cast<const uint8_t*>(&ulNet);
        // The most significant byte must come first in memory and the least significant last:
        // 0x01020304 starts with 1 and ends with 4.
        EXPECT_EQ(pc[0], ulValue >> 24);
        EXPECT_EQ(pc[3], ulValue & 0xFF);
        EXPECT_EQ(QELM_ntohl(ulNet), ulValue);
    }
}
