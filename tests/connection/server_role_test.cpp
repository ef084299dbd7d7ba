// Server role: the lazy accept on the listening socket, one attempt per
// receive call; only the configured remote IP may feed the source; one data
// socket at a time.
#include <cerrno>

#include "conn_fixture.h"
#include "system_errors.h"

using namespace qwtest;

namespace {

// Plays the remote peer over loopback against an object in the server role and drives it by
// calling recv() repeatedly, since the accept happens inside the receive call. A TCP connect
// succeeds as soon as the kernel queues it, so a peer may count itself connected well before the
// object accepts or rejects it. The tests therefore loop on recv() until the wanted state or log
// record appears, then check return codes, records and the two sockets, listening and data. Faults
// injected into the ioctl, poll and accept calls reach the failure branches.
class ServerRoleTest : public ConnTest {};

TEST_F(ServerRoleTest, TimesOutWhileNoPeer) {
    setUpServer();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(recv(), ERR_TIMEOUT);
    const std::string strTimeout = msg("acceptClient", "failed to accept client request for timeout.");
    EXPECT_EQ(countOf(strTimeout), 3u);
    expectLogged(strTimeout, QW_LOG_DEBUG, ERR_TIMEOUT);
    // Counts records of every kind, so the three time-outs must have logged nothing else.
    EXPECT_EQ(m_log.entries().size(), 3u);
    EXPECT_EQ(m_peer.connectTimes(), 3u);
    EXPECT_EQ(m_peer.connected(), 0u);
    EXPECT_EQ(m_peer.recvSocket(), QELM_INVALID_SOCKET);

    // The listening socket is open here, but sending needs the data socket that only an accepted
    // peer provides.
    uint8_t acData[3] = {1, 2, 3};
    EXPECT_EQ(m_obj.sendDataPkt(acData, sizeof acData), ERR_INVALID_PARAM);
    expectLogged(msg("sendDataPkt", "invalid handle of socket, or tcp connect isn't stablished."),
                 QW_LOG_ERROR, ERR_INVALID_PARAM);
}

// With no remote IP configured, or 0.0.0.0, any peer is accepted; with one,
// its peer is.
TEST_F(ServerRoleTest, AcceptsPeerAndCarriesDataBothWays) {
    struct Case {
        const char* pszConfigured;
        const char* pszPeerFrom;
    };
    const Case astCases[] = {{"", "127.0.0.2"}, {"0.0.0.0", "127.0.0.3"}, {"127.0.0.1", "127.0.0.1"}};
    for (const Case& stCase : astCases) {
        SCOPED_TRACE(std::string("configured '") + stCase.pszConfigured + "'");
        // The fixture's log outlives a round, so without this the success count of 1 would fail
        // from the second case on.
        m_log.clear();
        uint16_t usPort = setUpServer(stCase.pszConfigured);
        Fd peer = connectTo(usPort, "127.0.0.1", stCase.pszPeerFrom);
        ASSERT_TRUE(peer.valid());

        // The peer has sent nothing yet, so becoming connected is not reported through the return
        // code: these receives still end in a time-out.
        for (uint32_t ulResult : recvUntilConnected()) EXPECT_EQ(ulResult, ERR_TIMEOUT);
        const std::string strSuccess = msg("acceptClient", "Success to establish Tcp connect.");
        EXPECT_EQ(countOf(strSuccess), 1u);
        // The success record is written at error level with code 0, and the test pins that pair.
        expectLogged(strSuccess, QW_LOG_ERROR, 0);
        EXPECT_EQ(m_peer.connected(), 1u);
        ASSERT_NE(m_peer.recvSocket(), QELM_INVALID_SOCKET);
        EXPECT_NE(m_peer.recvSocket(), m_peer.socket());
#if !defined(_WIN32)  // Windows cannot read a socket's blocking mode back
        EXPECT_NE(::fcntl(m_peer.recvSocket(), F_GETFL) & O_NONBLOCK, 0);
#endif
        // The stored address is the one the peer really connected from, not the configured one:
        // with "" configured it must be 127.0.0.2.
        EXPECT_EQ(m_peer.remoteAddr().sin_addr, makeAddr(stCase.pszPeerFrom, 0).sin_addr.s_addr);

        ASSERT_TRUE(sendAll(peer.get(), Bytes{'a', 'b', 'c'}));
        EXPECT_EQ(recvBytes(3), (Bytes{'a', 'b', 'c'}));
        // The trailing zero is part of the data: all 4 bytes must arrive, so the length decides
        // and not a terminator.
        const uint8_t acReply[] = {'x', 'y', 'z', 0};
        EXPECT_EQ(m_obj.sendDataPkt(acReply, sizeof acReply), ERR_OK);
        EXPECT_EQ(recvExact(peer.get(), sizeof acReply), Bytes(acReply, acReply + sizeof acReply));

        // One call must close both sockets, the data socket (seen by the peer as a close) and the
        // listening one.
        m_obj.closeServerSocket();
        EXPECT_TRUE(waitPeerClosed(peer.get()));
        EXPECT_EQ(m_peer.recvSocket(), QELM_INVALID_SOCKET);
        EXPECT_EQ(m_peer.socket(), QELM_INVALID_SOCKET);
    }
}

TEST_F(ServerRoleTest, PeerFromAnotherAddressIsRejected) {
    uint16_t usPort = setUpServer("127.0.0.2");
    Fd intruder = connectTo(usPort, "127.0.0.1", "127.0.0.1");
    ASSERT_TRUE(intruder.valid());
    // Sent before the rejection, so these bytes are already under way when the object decides; the
    // final receive of exactly "ok" shows that none of them got through.
    ASSERT_TRUE(sendAll(intruder.get(), Bytes{'b', 'a', 'd'}));

    const std::string strRejected =
        msg("acceptClient", "rejected tcp client 127.0.0.1: not the configured remote peer 127.0.0.2.");
    ASSERT_TRUE(waitUntil([&] {
        // To the caller a rejected peer looks the same as no peer at all; only the log record
        // tells them apart.
        EXPECT_EQ(recv(), ERR_TIMEOUT);
        return countOf(strRejected) > 0;
    }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0)));
    expectLogged(strRejected, QW_LOG_WARNING, ERR_TIMEOUT);
    EXPECT_EQ(m_log.count("Success to establish Tcp connect."), 0u);
    EXPECT_TRUE(waitPeerClosed(intruder.get()));
    EXPECT_EQ(m_peer.connected(), 0u);
    EXPECT_EQ(m_peer.recvSocket(), QELM_INVALID_SOCKET);
    // Remembered so that the later, higher count proves that new attempts were made after the
    // rejection.
    uint32_t ulAttempts = m_peer.connectTimes();

    // The listening socket goes on waiting; the configured peer gets in.
    for (uint32_t ulResult : {recv(), recv()}) EXPECT_EQ(ulResult, ERR_TIMEOUT);
    Fd peer = connectTo(usPort, "127.0.0.1", "127.0.0.2");
    ASSERT_TRUE(peer.valid());
    recvUntilConnected();
    EXPECT_GT(m_peer.connectTimes(), ulAttempts);
    expectLogged(msg("acceptClient", "Success to establish Tcp connect."), QW_LOG_ERROR, 0);
    // The log was not cleared in between, so a count still at 1 means the configured peer was not
    // rejected on its way in.
    EXPECT_EQ(countOf(strRejected), 1u);
    ASSERT_TRUE(sendAll(peer.get(), Bytes{'o', 'k'}));
    EXPECT_EQ(recvBytes(2), (Bytes{'o', 'k'}));
}

// One data socket at a time. A data socket whose peer half-closed is closed
// as soon as the failures begin the reconnect (a limit of 3), so the peer's
// close completes; one that could not be made non-blocking stays held until
// the next peer is accepted, whose accept closes it first.
TEST_F(ServerRoleTest, OldDataSocketIsReleased) {
    enum class Old { ReconnectBegun, NonBlockingRefused };
    for (Old eOld : {Old::ReconnectBegun, Old::NonBlockingRefused}) {
        SCOPED_TRACE(eOld == Old::ReconnectBegun ? "reconnect begun" : "non-blocking mode refused");
        QELM_fault_reset();
        m_log.clear();
        uint16_t usPort = setUpServer();
        Fd peer1 = connectTo(usPort);
        ASSERT_TRUE(peer1.valid());
        if (eOld == Old::ReconnectBegun) {
            m_obj.setReconnectParam(3, 0);
            recvUntilConnected();
            ASSERT_TRUE(sendAll(peer1.get(), Bytes{1}));
            EXPECT_EQ(recvBytes(1), Bytes{1});
            // Half-closed, so that peer1 still sees when the object closes its end.
            m_log.clear();
            ASSERT_EQ(::shutdown(peer1.get(), SHUT_WR), 0);
            recvUntilReconnectBegins();
            EXPECT_EQ(failureSequence(), fourFailuresThenBegin());
            EXPECT_EQ(m_peer.recvSocket(), QELM_INVALID_SOCKET);
            EXPECT_TRUE(waitPeerClosed(peer1.get()));
            EXPECT_EQ(recv(), ERR_TIMEOUT);  // the listening socket waits again
        } else {
            QELM_fault_inject(QELM_FAULT_IOCTL, EINVAL, 1);
            uint32_t ulResult = ERR_TIMEOUT;
            ASSERT_TRUE(waitUntil([&] { ulResult = recv(); return ulResult != ERR_TIMEOUT; },
                                  std::chrono::milliseconds(10000), std::chrono::milliseconds(0)));
            EXPECT_EQ(ulResult, ERR_READ_FAIL);
            expectLogged(msg("acceptClient",
                             "failed to set non-blocking mode of socket for recvsocket! system error is 22."),
                         QW_LOG_ERROR, 0xFFFFFFFFUL);
            expectLogged(msg("recvDataPkt", "failed to create tcp connect."), QW_LOG_ERROR, ERR_FAIL);
            EXPECT_NE(m_peer.recvSocket(), QELM_INVALID_SOCKET);
        }
        EXPECT_EQ(m_peer.connected(), 0u);

        int nFds = countOpenFds();
        Fd peer2 = connectTo(usPort);
        ASSERT_TRUE(peer2.valid());
        recvUntilConnected();
        EXPECT_TRUE(waitPeerClosed(peer1.get()));
        // peer2's own socket, and ours: new, or one out and one in.
        EXPECT_EQ(countOpenFds(), nFds + (eOld == Old::ReconnectBegun ? 2 : 1));
        ASSERT_TRUE(sendAll(peer2.get(), Bytes{2}));
        EXPECT_EQ(recvBytes(1), Bytes{2});
        m_obj.closeServerSocket();
    }
}

TEST_F(ServerRoleTest, AcceptPollAndAcceptFailures) {
    uint16_t usPort = setUpServer();
    // A poll that fails is not treated as a quiet one: even an interrupted call (EINTR, 4) ends
    // this receive with ERR_READ_FAIL instead of a time-out.
    QELM_fault_inject(QELM_FAULT_POLL, EINTR, 1);
    EXPECT_EQ(recv(), ERR_READ_FAIL);
    expectLogged(msg("acceptClient", "failed to accept client request. system error is 4."),
                 QW_LOG_WARNING, 0xFFFFFFFFUL);
    expectLogged(msg("recvDataPkt", "failed to create tcp connect."), QW_LOG_ERROR, ERR_FAIL);

    // A waiting peer whose accept fails is a time-out; the next call takes it.
    Fd peer = connectTo(usPort);
    ASSERT_TRUE(peer.valid());
    QELM_fault_inject(QELM_FAULT_ACCEPT, kErrConnAborted, 1);
    ASSERT_TRUE(waitUntil([&] {
        EXPECT_EQ(recv(), ERR_TIMEOUT);
        // Accept is tried only once the poll reports a waiting peer, so the call counter shows
        // when the injected failure has been used up.
        return QELM_fault_calls(QELM_FAULT_ACCEPT) > 0;
    }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0)));
    expectLogged(msg("acceptClient", "failed to accept client. system error is " + errText(kErrConnAborted)), QW_LOG_WARNING,
                 ERR_TIMEOUT);
    EXPECT_EQ(m_peer.recvSocket(), QELM_INVALID_SOCKET);
    recvUntilConnected();
    ASSERT_TRUE(sendAll(peer.get(), Bytes{5, 6}));
    EXPECT_EQ(recvBytes(2), (Bytes{5, 6}));
}

}  // namespace
