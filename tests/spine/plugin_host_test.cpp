// The host wrapper of plugin_host.h over the real plug-in: loading and its
// failures, both roles carrying packets each way over 127.0.0.1, typed
// results of a failed open, and the ownership of sources and library.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "frames.h"
#include "log_capture.h"
#include "loopback.h"
#include "qw_tcp_source/plugin_host.h"

using namespace qwtest;
using qwhost::PluginLibrary;
using qwhost::Role;
using qwhost::Source;
using qwhost::SourceSettings;
using qwhost::Status;

namespace {

// Reads until a packet comes out; never sees ERR_TCP_CONNECTED.
Status readPacket(Source& objSource, CMediaPacket& objPacket) {
    // The packet's length field means room before a read and packet size after it. The room is
    // saved here so each attempt can restore it; otherwise a short earlier result would shrink the
    // space offered to the next read.
    const uint32_t ulCapacity = objPacket.getDataLen();
    Status eResult = Status::Timeout;
    // Polls without a pause for at most 10 s. Any status but Timeout ends the loop, so errors
    // reach the caller as well as Ok; Timeout comes back only when the deadline passes.
    waitUntil([&] {
        objPacket.setDataLen(ulCapacity);
        eResult = objSource.read(objPacket);
        EXPECT_NE(eResult, Status::TcpConnected);
        return eResult != Status::Timeout;
    }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0));
    return eResult;
}

TEST(PluginHost, LoadFailuresSayWhyAndGiveNoSource) {
    const std::string strMissing = "/nonexistent/qw_tcp_source/qw_tcp_source.so";
    struct Case {
        std::string strPath;
        std::string strError;  // the whole text, or its start when bPrefix
        bool bPrefix;
    };
    // In the first text the path stands twice: once from the wrapper's own "cannot load" prefix,
    // once at the start of the system loader's message. The last two files do load but lack an
    // export, and the text names the one not found, so a library with only one of the pair is
    // refused too.
    const std::vector<Case> vecCases = {
        {strMissing, "cannot load " + strMissing + ": " + strMissing +
                         ": cannot open shared object file: No such file or directory", false},
        {__FILE__, std::string("cannot load ") + __FILE__ + ": ", true},  // not a shared object
        {QW_QWLOG_PATH, std::string(QW_QWLOG_PATH) + " does not export createSourceFilter", false},
        {QW_HALF_EXPORTS_PATH, std::string(QW_HALF_EXPORTS_PATH) + " does not export deleteSourceFilter", false},
    };
    for (const Case& c : vecCases) {
        SCOPED_TRACE(c.strPath);
        PluginLibrary objLib(c.strPath);
        EXPECT_FALSE(objLib.loaded());
        EXPECT_EQ(objLib.path(), c.strPath);
        if (c.bPrefix) {
            // rfind with start position 0 can match only at the beginning, so a result of 0 means
            // "starts with". The loader's own wording after the prefix is left open; the next
            // check only requires that there is some.
            EXPECT_EQ(objLib.error().rfind(c.strError, 0), 0u) << objLib.error();
            EXPECT_GT(objLib.error().size(), c.strError.size()) << "the loader's reason follows";
        } else {
            EXPECT_EQ(objLib.error(), c.strError);
        }
        // After a failed load the library object stays usable: the export pointer is null, and
        // createSource returns an invalid Source instead of calling through it.
        EXPECT_EQ(objLib.createFunction(), nullptr);
        EXPECT_FALSE(objLib.createSource(1, "none").valid());
        // A good file loads into the same object afterwards.
        EXPECT_TRUE(objLib.load(QW_PLUGIN_PATH)) << objLib.error();
        // A successful load must also clear the text left by the failed one.
        EXPECT_TRUE(objLib.error().empty());
    }
}

// Runs one conversation per role over a single connection. The steps depend on their order,
// because each recvExact must take exactly the bytes of its step from the stream before the next
// one is checked.
TEST(PluginHost, BothRolesCarryPacketsEachWay) {
    const std::string strNatCode = "0123456789abcdef";
    PluginLibrary objLoaded(QW_PLUGIN_PATH);
    ASSERT_TRUE(objLoaded.loaded()) << objLoaded.error();
    PluginLibrary objLib(std::move(objLoaded));  // the handle moves with its exports
    EXPECT_FALSE(objLoaded.loaded());
    ASSERT_TRUE(objLib.loaded());

    uint32_t ulPortID = 8700;
    for (Role eRole : {Role::Client, Role::Server}) {
        const bool bServer = eRole == Role::Server;
        SCOPED_TRACE(bServer ? "server" : "client");
        // The client round uses port ID 8701 and the server round 8702. The registry returns the
        // existing object for a known port ID, so separate IDs keep the rounds apart.
        ++ulPortID;
        Listener objListener;
        // In the server role the test has to know the port before the source listens on it, since
        // connectTo needs it below. The client role is given 0 and dials objListener instead.
        const uint16_t usServerPort = bServer ? freePort() : 0;

        Source objSource = objLib.createSource(ulPortID, "wrapped");
        ASSERT_TRUE(objSource.valid());
        EXPECT_EQ(objSource.portId(), ulPortID);
        EXPECT_EQ(objSource.name(), "wrapped");
        ASSERT_NE(objSource.info(), nullptr);
        ASSERT_NE(objSource.nat(), nullptr);

        SourceSettings stSettings;
        stSettings.eRole = eRole;
        stSettings.usLocalPort = usServerPort;
        stSettings.strRemoteIp = bServer ? "" : "127.0.0.1";
        stSettings.usRemotePort = bServer ? 0 : objListener.port();
        stSettings.bNat = true;
        stSettings.ulNatMode = 1;
        stSettings.strNatCode = strNatCode;
        stSettings.bReconnect = true;
        stSettings.ulMaxRecvFailTimes = 0;
        stSettings.ulMaxConnectTimes = 0;
        ASSERT_EQ(objSource.configure(stSettings), Status::Ok);
        ASSERT_EQ(objSource.open(), Status::Ok);

        // The source connects (or accepts) inside its reads.
        Fd objPeer;
        uint8_t acBuf[2048];
        // Starts at a nonzero value so that the first check for 0 shows that a timed-out read does
        // write the length.
        uint32_t ulLen = 1;
        // One thread plays both sides, so the source must get a read before each look for the
        // peer, and accept waits 0 ms to return to the reads at once. In the server role connectTo
        // can succeed before the source has accepted, because the system completes connections to
        // a listening socket by itself.
        waitUntil([&] {
            EXPECT_EQ(objSource.read(acBuf, sizeof acBuf, ulLen), Status::Timeout);
            EXPECT_EQ(ulLen, 0u);
            objPeer = bServer ? connectTo(usServerPort) : objListener.accept(std::chrono::milliseconds(0));
            return objPeer.valid();
        }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0));
        ASSERT_TRUE(objPeer.valid());

        // The NAT probe comes first once the connection is up.
        CMediaPacket objPacket(acBuf, sizeof acBuf);
        // The expected probe is 6 leading bytes, the 16 characters of the code and 2 zero bytes:
        // 24 in all, or 0x18. The '$' frame adds 4 more, which gives the 28 bytes awaited below.
        Bytes vecProbe = {0xFF, 0xFD, 0x00, 0x18, 0x00, 0x01};
        vecProbe.insert(vecProbe.end(), strNatCode.begin(), strNatCode.end());
        vecProbe.insert(vecProbe.end(), {0x00, 0x00});
        // The reads are made for their side effect of driving the source, so their status is
        // ignored. Waiting until all 28 bytes are there matters because nothing drives the source
        // once recvExact has started.
        waitUntil([&] { objPacket.setDataLen(sizeof acBuf); objSource.read(objPacket); return unreadBytes(objPeer.get()) >= 28; });
        EXPECT_EQ(recvExact(objPeer.get(), 28), dollarFrame(vecProbe));

        // Two RTP packets in RFC 4571 framing: one read into a packet record,
        // one into the caller's buffer.
        const Bytes vecFirst = rtpPacket(0x2400, 0x80000000u, 0x00000124u, 1400);
        // This packet is the 12-byte header plus one payload byte, and its SSRC contains 0x24 and
        // 0x80, the first bytes of a '$' frame and of an RTP packet. The length prefix alone must
        // decide where it ends: 0x00 0x0D here, 0x05 0x78 for the 1400 bytes before it.
        const Bytes vecSecond = rtpPacket(0x0080, 90000, 0x24248080u, 13);
        // Both frames go out in one send, so the second may already be waiting when the first is
        // read. Each read must still return exactly one packet.
        ASSERT_TRUE(sendAll(objPeer.get(), concat({prefixedFrame(vecFirst), prefixedFrame(vecSecond)})));
        // readPacket takes the current length as its capacity, so the full buffer size has to be
        // set again after the earlier reads.
        objPacket.setDataLen(sizeof acBuf);
        ASSERT_EQ(readPacket(objSource, objPacket), Status::Ok);
        EXPECT_EQ(Bytes(acBuf, acBuf + objPacket.getDataLen()), vecFirst);
        Status eResult = Status::Timeout;
        // This overload gets its capacity as an argument and reports the size in ulLen, so nothing
        // needs restoring between attempts.
        waitUntil([&] { eResult = objSource.read(acBuf, sizeof acBuf, ulLen); return eResult != Status::Timeout; },
                  std::chrono::milliseconds(10000), std::chrono::milliseconds(0));
        ASSERT_EQ(eResult, Status::Ok);
        EXPECT_EQ(Bytes(acBuf, acBuf + ulLen), vecSecond);

        // A payload back to the peer, in a '$' frame on channel 0.
        const Bytes vecBack = {0x00, 0x00, 0x01, 0xBA, 0x24, 0x00, 0x80, 0x60};
        EXPECT_EQ(objSource.send(vecBack.data(), (uint32_t)vecBack.size()), Status::Ok);
        // The 8 payload bytes arrive as 12: 0x24, channel 0, the length 0x00 0x08, then the
        // payload unchanged.
        EXPECT_EQ(recvExact(objPeer.get(), vecBack.size() + 4), dollarFrame(vecBack));
        {
            // The capture is limited to this block so that it holds the records of this one send.
            // A valid pointer with length 0 is refused and logged once.
            LogCapture objLog;
            EXPECT_EQ(objSource.send(vecBack.data(), 0), Status::InvalidParam);
            std::vector<LogEntry> vec = objLog.entries();
            ASSERT_EQ(vec.size(), 1u);
            EXPECT_EQ(vec[0].level, QW_LOG_ERROR);
            EXPECT_EQ(vec[0].code, (unsigned long)ERR_INVALID_PARAM);
            EXPECT_EQ(vec[0].text, "[CTcpNetSource::sendDataPacket] [PortID: " + std::to_string(ulPortID) +
                                       "] invalid input buffer to send.");
        }

        uint32_t ulBitRate = 12345;
        EXPECT_EQ(objSource.bitRate(ulBitRate), Status::Ok);

        // The source moves; the moved-from one is empty and deletes nothing.
        Source objMoved = std::move(objSource);
        EXPECT_FALSE(objSource.valid());
        objSource.reset();
        // Sending after the reset of the moved-from wrapper shows that the object is still
        // registered and its connection still up.
        EXPECT_EQ(objMoved.send(vecBack.data(), (uint32_t)vecBack.size()), Status::Ok);
        EXPECT_EQ(recvExact(objPeer.get(), vecBack.size() + 4), dollarFrame(vecBack));

        // Ending it deletes the object: the peer sees the close, and the port
        // ID gives a fresh object with the new name.
        objMoved.close();
        EXPECT_TRUE(waitPeerClosed(objPeer.get()));
        objMoved.reset();
        EXPECT_FALSE(objMoved.valid());
        // Had the old object survived, the registry would return it under its first name,
        // "wrapped"; the name check below tells the two apart.
        Source objFresh = objLib.createSource(ulPortID, "fresh");
        ASSERT_TRUE(objFresh.valid());
        EXPECT_EQ(objFresh.name(), "fresh");
    }
}

TEST(PluginHost, FailedConfigurationAndOpenAreTypedAndLogged) {
    PluginLibrary objLib(QW_PLUGIN_PATH);
    ASSERT_TRUE(objLib.loaded()) << objLib.error();
    const uint32_t ulPortID = 8750;
    const std::string strPrefix = "[PortID: " + std::to_string(ulPortID) + "]";
    // Declared after objLib and therefore destroyed before it, so the source is deleted while the
    // plug-in is still loaded.
    Source objSource = objLib.createSource(ulPortID, "failing");
    ASSERT_TRUE(objSource.valid());
    {
        LogCapture objLog;
        EXPECT_EQ(objSource.init(99), Status::InvalidProtocol);
        std::vector<LogEntry> vec = objLog.entries();
        ASSERT_EQ(vec.size(), 1u);
        EXPECT_EQ(vec[0].level, QW_LOG_ERROR);
        EXPECT_EQ(vec[0].code, (unsigned long)ERR_INVALID_PROTOCOL);
        EXPECT_EQ(vec[0].text, "[CTcpNetSource::initSource] " + strPrefix + " Invalid protocol type 99.");
    }
    {
        LogCapture objLog;
        SourceSettings stSettings;
        stSettings.strRemoteIp = "not-an-address";
        stSettings.usRemotePort = 29554;
        // configure accepts the malformed address; it is open that rejects it. The refused init
        // above does not stop the same source from being configured again.
        ASSERT_EQ(objSource.configure(stSettings), Status::Ok);
        EXPECT_EQ(objSource.open(), Status::OpenSourceFail);
        std::vector<LogEntry> vec = objLog.entries();
        // The inner failure is logged first with its cause, then the outer one with the general
        // code ERR_FAIL. The caller sees neither code but the separate status OpenSourceFail.
        ASSERT_EQ(vec.size(), 2u);
        EXPECT_EQ(vec[0].level, QW_LOG_ERROR);
        EXPECT_EQ(vec[0].code, (unsigned long)ERR_INVALID_PARAM);
        EXPECT_EQ(vec[0].text, "[CTcpConnectObj::createClientSocket] " + strPrefix +
                                   " invalid remote address [not-an-address]: not the dotted IPv4 address of a tcp peer.");
        EXPECT_EQ(vec[1].level, QW_LOG_ERROR);
        EXPECT_EQ(vec[1].code, (unsigned long)ERR_FAIL);
        EXPECT_EQ(vec[1].text, "[CTcpNetSource::openDestSource] " + strPrefix + " failed to create tcp client socket.");
    }
    std::ostringstream os;
    // 4242 matches no named status, so printing falls back to "unknown status" and keeps the
    // number.
    os << Status::OpenSourceFail << ", " << Status(4242);
    EXPECT_EQ(os.str(), "ERR_OPEN_SOURCE_FAIL (14301), unknown status (4242)");
}

}  // namespace
