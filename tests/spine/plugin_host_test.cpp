// The host wrapper of plugin_host.h over the real plug-in: loading and its
// failures, both roles carrying packets each way over 127.0.0.1, typed
// results of a failed open, the ownership of sources and library, and the
// classifier of the plug-in's records against what the plug-in writes.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>

#include <sstream>
#include <string>
#include <vector>

#include "frames.h"
#include "log_capture.h"
#include "loopback.h"
#include "qelm_fault.h"
#include "qw_tcp_source/plugin_host.h"

using namespace qwtest;
using qwhost::PluginLibrary;
using qwhost::RecordInfo;
using qwhost::RecordKind;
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
    const std::vector<Case> vecCases = {
#if defined(_WIN32)
        {strMissing, "cannot load " + strMissing + ": Module not found. (error 126)", false},
#else
        {strMissing, "cannot load " + strMissing + ": " + strMissing +
                         ": cannot open shared object file: No such file or directory", false},
#endif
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
            EXPECT_EQ(objLib.error().rfind(c.strError, 0), 0u) << objLib.error();
            EXPECT_GT(objLib.error().size(), c.strError.size()) << "the loader's reason follows";
        } else {
            EXPECT_EQ(objLib.error(), c.strError);
        }
        EXPECT_EQ(objLib.createFunction(), nullptr);
        EXPECT_FALSE(objLib.createSource(1, "none").valid());
        // A good file loads into the same object afterwards.
        EXPECT_TRUE(objLib.load(QW_PLUGIN_PATH)) << objLib.error();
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

// A host whose sources may outlive its library object keeps the module: the
// reference stays after the object ends, and the sources go on working.
TEST(PluginHost, KeptModuleOutlivesItsLibraryObject) {
    qwhost::Source objSource;
    {
        PluginLibrary objLib(QW_PLUGIN_PATH);
        ASSERT_TRUE(objLib.loaded()) << objLib.error();
        objLib.keepLoaded();
        objSource = objLib.createSource(8760, "kept");
        ASSERT_TRUE(objSource.valid());
    }
    void* pStill = dlopen(QW_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(pStill, nullptr) << "the module was unloaded";
    if (pStill != nullptr) dlclose(pStill);
    EXPECT_EQ(objSource.name(), "kept");
    EXPECT_EQ(objSource.init(Role::Server), Status::Ok);
}

// One record of the plug-in as captured, with what the classifier read.
struct Classified {
    LogEntry stEntry;
    RecordInfo stInfo;
};

std::vector<Classified> classified(const LogCapture& objLog) {
    std::vector<Classified> vec;
    for (const LogEntry& e : objLog.entries()) {
        vec.push_back(Classified{e, qwhost::classifyRecord(e.level, e.code, e.text.c_str())});
    }
    return vec;
}

// The first record of the kind, or null.
const Classified* firstOf(const std::vector<Classified>& vec, RecordKind eKind) {
    for (const Classified& c : vec) {
        if (c.stInfo.eKind == eKind) return &c;
    }
    return nullptr;
}

// A source of the real plug-in on one port ID, opened with the settings.
Source openedSource(const PluginLibrary& objLib, uint32_t ulPortID, const SourceSettings& stSettings,
                    Status eOpen = Status::Ok) {
    Source objSource = objLib.createSource(ulPortID, "classified");
    EXPECT_TRUE(objSource.valid());
    if (!objSource.valid()) return objSource;
    EXPECT_EQ(objSource.configure(stSettings), Status::Ok);
    EXPECT_EQ(objSource.open(), eOpen);
    return objSource;
}

// Reads (capacity ulCapacity) until the predicate holds or 10 s pass.
template <typename Pred>
bool readUntil(Source& objSource, uint32_t ulCapacity, Pred pred) {
    std::vector<uint8_t> vecBuf(ulCapacity);
    return waitUntil([&] {
        uint32_t ulLen = 0;
        objSource.read(vecBuf.data(), ulCapacity, ulLen);
        return pred();
    }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0));
}

#if !defined(_WIN32)
// A listener whose accept queue is full: Linux drops further connection
// requests, so that a connect to it stays pending, as to a host that does
// not answer. (Windows refuses them instead.)
struct UnansweringListener {
    Listener objListener{0, "127.0.0.1", 0};
    std::vector<Fd> vecQueued;
    UnansweringListener() {
        for (int i = 0; i < 2; ++i) {
            Fd objFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            sockaddr_in stAddr = makeAddr("127.0.0.1", objListener.port());
            ::connect(objFd.get(), reinterpret_cast<sockaddr*>(&stAddr), sizeof stAddr);
            vecQueued.push_back(std::move(objFd));
        }
    }
};
#endif

// What the first record of a kind looks like as the plug-in writes it: its
// port ID, level, code and text (after "[METHOD] [PortID: N] ", the whole
// text or its start), and what the classifier reads besides the kind.
struct KindExpectation {
    RecordKind eKind;
    uint32_t ulPortID;
    int iLevel;
    unsigned long ulCode;
    std::string strText;
    bool bTextIsStart;
    int32_t lSystemError;  // kNoError, kAnyError or the number
};
constexpr int32_t kNoError = -1;
constexpr int32_t kAnyError = -2;
constexpr unsigned long kMinusOne = 0xFFFFFFFFul;  // a failed call's -1 as a code
// The system's numbers, as the plug-in prints them.
#if defined(_WIN32)
constexpr int32_t kAddressInUse = WSAEADDRINUSE;
constexpr int32_t kRefused = WSAECONNREFUSED;
#else
constexpr int32_t kAddressInUse = EADDRINUSE;
constexpr int32_t kRefused = ECONNREFUSED;
#endif

void expectKinds(const std::vector<Classified>& vec, const std::vector<KindExpectation>& vecExpected) {
    for (const KindExpectation& st : vecExpected) {
        SCOPED_TRACE(qwhost::recordKindName(st.eKind));
        const Classified* pFound = firstOf(vec, st.eKind);
        ASSERT_NE(pFound, nullptr);
        const std::string strPrefix = "[PortID: " + std::to_string(st.ulPortID) + "] ";
        const std::string& strText = pFound->stEntry.text;
        EXPECT_EQ(pFound->stEntry.level, st.iLevel) << strText;
        EXPECT_EQ(pFound->stEntry.code, st.ulCode) << strText;
        std::string::size_type posPrefix = strText.find(strPrefix);
        ASSERT_NE(posPrefix, std::string::npos) << strText;
        std::string strRest = strText.substr(posPrefix + strPrefix.size());
        if (st.bTextIsStart) {
            EXPECT_EQ(strRest.substr(0, st.strText.size()), st.strText);
        } else {
            EXPECT_EQ(strRest, st.strText);
        }
        EXPECT_TRUE(pFound->stInfo.bHasPortId);
        EXPECT_EQ(pFound->stInfo.ulPortId, st.ulPortID);
        EXPECT_EQ(pFound->stInfo.bNotice, st.iLevel == QW_LOG_ERROR && st.ulCode == 0);
        EXPECT_TRUE(pFound->stInfo.fresh());
        EXPECT_EQ(pFound->stInfo.bHasSystemError, st.lSystemError != kNoError) << strText;
        if (st.lSystemError >= 0) {
            EXPECT_EQ(pFound->stInfo.lSystemError, st.lSystemError);
        }
    }
}

// Gathers the captured records, classified, and clears the capture.
struct Gathered {
    LogCapture& objLog;
    std::vector<Classified> vecSeen;
    void take() {
        std::vector<Classified> vec = classified(objLog);
        vecSeen.insert(vecSeen.end(), vec.begin(), vec.end());
        objLog.clear();
    }
};

// Server role over 127.0.0.1: accepts that find nobody, an accepted peer, a
// quiet connection, the first bytes, a frame larger than the read's
// capacity, bytes no framing places, a send the system refuses, the peer's
// close and the reconnect it starts, an accept whose poll fails, a peer
// turned away for its address, and a port already taken.
TEST(PluginHostRecords, ServerRoleRecordsAreClassified) {
    PluginLibrary objLib(QW_PLUGIN_PATH);
    ASSERT_TRUE(objLib.loaded()) << objLib.error();
    const uint32_t ulPortID = 8770;
    const uint16_t usPort = freePort();
    LogCapture objLog;
    Gathered stAll{objLog, {}};
    SourceSettings stSettings;
    stSettings.eRole = Role::Server;
    stSettings.usLocalPort = usPort;
    qwhost::setReconnectPolicy(stSettings, false, 0, 0);
    EXPECT_TRUE(stSettings.bReconnect);
    EXPECT_EQ(stSettings.ulMaxRecvFailTimes, 1u) << "a loss must show even without reconnect";
    Source objSource = openedSource(objLib, ulPortID, stSettings);
    ASSERT_TRUE(objSource.valid());
    ASSERT_TRUE(readUntil(objSource, 1000, [&] { return objLog.count("for timeout.") > 0; }));
    Fd objPeer = connectTo(usPort);
    ASSERT_TRUE(objPeer.valid());
    ASSERT_TRUE(readUntil(objSource, 1000, [&] { return objLog.count("poll time out.") > 0; }));

    // A '$' frame start with an impossible length and bytes behind it, then
    // frames again; a frame of 1400 bytes against a capacity of 1000, then
    // one that fits.
    const Bytes vecLarge = rtpPacket(0x2400, 0x80000000u, 0x24008000u, 1400);
    const Bytes vecSmall = rtpPacket(0x2401, 0x80000001u, 0x24008000u, 600);
    ASSERT_TRUE(sendAll(objPeer.get(), dollarFrame(vecSmall)));
    ASSERT_TRUE(readUntil(objSource, 1000, [&] { return objLog.count("already receive one packet.") > 0; }));
    Bytes vecJunk = {0x24, 0x00, 0xFF, 0xFF};
    for (size_t i = 0; i < 700; ++i) vecJunk.push_back((uint8_t)(0x11 + i * 13));
    ASSERT_TRUE(sendAll(objPeer.get(), concat({vecJunk, dollarFrame(vecSmall), dollarFrame(vecSmall)})));
    ASSERT_TRUE(readUntil(objSource, 1000, [&] {
        return firstOf(classified(objLog), RecordKind::StreamError) != nullptr;
    }));
    ASSERT_TRUE(sendAll(objPeer.get(), concat({dollarFrame(vecLarge), dollarFrame(vecSmall)})));
    ASSERT_TRUE(readUntil(objSource, 1000, [&] { return objLog.count("unit.[") > 0; }));
    const Classified stStreamError = *firstOf(classified(objLog), RecordKind::StreamError);
    EXPECT_GE(stStreamError.stEntry.level, QW_LOG_WARNING) << stStreamError.stEntry.text;

    QELM_fault_inject(QELM_FAULT_SEND, 32, 1);
    const Bytes vecBack = {0x00, 0x00, 0x01, 0xBA};
    EXPECT_EQ(objSource.send(vecBack.data(), (uint32_t)vecBack.size()), Status::SendFail);
    QELM_fault_reset();

    objPeer.reset();
    ASSERT_TRUE(readUntil(objSource, 1000, [&] { return objLog.count("Begin to reconnect TCP") > 0; }));
    QELM_fault_inject(QELM_FAULT_POLL, 9, 1);
    ASSERT_TRUE(readUntil(objSource, 1000, [&] { return objLog.count("failed to accept client request.") > 0; }));
    QELM_fault_reset();
    stAll.take();
    objSource.close();
    objSource.reset();

    stSettings.strRemoteIp = "127.0.0.2";
    objSource = openedSource(objLib, ulPortID, stSettings);
    Fd objStranger = connectTo(usPort);
    ASSERT_TRUE(objStranger.valid());
    ASSERT_TRUE(readUntil(objSource, 1000, [&] { return objLog.count("rejected tcp client") > 0; }));
    Source objSecond = openedSource(objLib, ulPortID + 1, stSettings, Status::OpenSourceFail);
    stAll.take();

    const std::string strSizes = "[1000 < " + std::to_string(vecLarge.size()) + "]";
    expectKinds(stAll.vecSeen, {
        {RecordKind::AcceptTimedOut, ulPortID, QW_LOG_DEBUG, ERR_TIMEOUT,
         "failed to accept client request for timeout.", false, kNoError},
        {RecordKind::Accepted, ulPortID, QW_LOG_ERROR, 0, "Success to establish Tcp connect.", false, kNoError},
        {RecordKind::ReceiveIdle, ulPortID, QW_LOG_DEBUG, ERR_TIMEOUT, "poll time out. system error is ", true,
         kAnyError},
        {RecordKind::FirstData, ulPortID, QW_LOG_INFO, 0, "already receive one packet.", false, kNoError},
        {RecordKind::FrameTooLarge, ulPortID, QW_LOG_ERROR, ERR_INVALID_PARAM,
         "the read packet memory too small to save one media packet unit." + strSizes, false, kNoError},
        {RecordKind::SendFailed, ulPortID, QW_LOG_ERROR, ERR_FAIL, "failed to sent tcp data packet for 32.", false, 32},
        {RecordKind::ReceiveFailed, ulPortID, QW_LOG_DEBUG, ERR_RECV_FAIL,
         "failed to receive packet.system error is ", true, kAnyError},
        {RecordKind::ReconnectBegun, ulPortID, QW_LOG_ERROR, ERR_INVALID_PARAM, "Begin to reconnect TCP", false,
         kNoError},
        {RecordKind::AcceptFailed, ulPortID, QW_LOG_WARNING, kMinusOne,
         "failed to accept client request. system error is 9.", false, 9},
        {RecordKind::AttemptFailed, ulPortID, QW_LOG_ERROR, ERR_FAIL, "failed to create tcp connect.", false,
         kNoError},
        {RecordKind::PeerRejected, ulPortID, QW_LOG_WARNING, ERR_TIMEOUT,
         "rejected tcp client 127.0.0.1: not the configured remote peer 127.0.0.2.", false, kNoError},
        {RecordKind::SetupFailed, ulPortID + 1, QW_LOG_ERROR, kMinusOne,
         "failed to bind the local address [" + std::to_string(usPort) + "]! system error is " +
             std::to_string(kAddressInUse) + ".", false, kAddressInUse},
    });
    const Classified* pTooLarge = firstOf(stAll.vecSeen, RecordKind::FrameTooLarge);
    ASSERT_NE(pTooLarge, nullptr);
    EXPECT_EQ(pTooLarge->stInfo.ulCapacity, 1000u);
    EXPECT_EQ(pTooLarge->stInfo.ulFrameLength, (uint32_t)vecLarge.size());
    for (const Classified& c : stAll.vecSeen) EXPECT_TRUE(c.stInfo.bHasPortId) << c.stEntry.text;
}

// Client role: a port where nobody listens refuses each attempt, until the
// budget is used up; a host that does not answer lets the attempt time out.
TEST(PluginHostRecords, ClientRoleRecordsAreClassified) {
    PluginLibrary objLib(QW_PLUGIN_PATH);
    ASSERT_TRUE(objLib.loaded()) << objLib.error();
    const uint32_t ulPortID = 8780;
    LogCapture objLog;
    Gathered stAll{objLog, {}};
    SourceSettings stSettings;
    stSettings.strRemoteIp = "127.0.0.1";
    stSettings.usRemotePort = freePort();
    qwhost::setReconnectPolicy(stSettings, false, 0, 1);
    Source objSource = openedSource(objLib, ulPortID, stSettings);
    ASSERT_TRUE(objSource.valid());
    ASSERT_TRUE(readUntil(objSource, 1000, [&] { return objLog.count("[CTcpConnectObj::createTcpConnect]") > 0; }));
    stAll.take();
    objSource.close();
    objSource.reset();

#if !defined(_WIN32)
    UnansweringListener objSilent;
    stSettings.usRemotePort = objSilent.objListener.port();
    qwhost::setReconnectPolicy(stSettings, true, 3, 0);
    EXPECT_EQ(stSettings.ulMaxRecvFailTimes, 3u);
    objSource = openedSource(objLib, ulPortID, stSettings);
    ASSERT_TRUE(readUntil(objSource, 1000, [&] { return objLog.count("for timeout.") > 0; }));
    stAll.take();
#endif

    expectKinds(stAll.vecSeen, {
        {RecordKind::ConnectFailed, ulPortID, QW_LOG_DEBUG, (unsigned long)kRefused,
         "failed to connect tcp server. system error is " + std::to_string(kRefused) + ".", false, kRefused},
        {RecordKind::AttemptFailed, ulPortID, QW_LOG_ERROR, ERR_FAIL, "failed to create tcp connect.", false,
         kNoError},
        {RecordKind::AttemptsUsedUp, ulPortID, QW_LOG_DEBUG, ERR_FAIL, "failed to create tcp connect.", false,
         kNoError},
    });
#if !defined(_WIN32)
    expectKinds(stAll.vecSeen, {{RecordKind::ConnectTimedOut, ulPortID, QW_LOG_DEBUG, ERR_TIMEOUT,
                                 "failed to connect tcp server for timeout.", false, kNoError}});
#endif
}

// A fold count stands for records written before, not for something new:
// it keeps the kind and port ID and says how many, and is not fresh.
TEST(PluginHostRecords, FoldCountsAreKnownAsSuch) {
    PluginLibrary objLib(QW_PLUGIN_PATH);
    ASSERT_TRUE(objLib.loaded()) << objLib.error();
    LogCapture objLog(QW_LOG_DEBUG, 600000);
    SourceSettings stSettings;
    stSettings.eRole = Role::Server;
    stSettings.usLocalPort = freePort();
    Source objSource = openedSource(objLib, 8790, stSettings);
    ASSERT_TRUE(readUntil(objSource, 1000, [&] { return objLog.count("for timeout.") > 0; }));
    for (int i = 0; i < 3; ++i) {
        uint8_t acBuf[64];
        uint32_t ulLen = 0;
        EXPECT_EQ(objSource.read(acBuf, sizeof acBuf, ulLen), Status::Timeout);
    }
    CQWWriteLog::flush();
    std::vector<Classified> vec = classified(objLog);
    const Classified* pFirst = firstOf(vec, RecordKind::AcceptTimedOut);
    ASSERT_NE(pFirst, nullptr);
    EXPECT_TRUE(pFirst->stInfo.fresh());
    auto itFold = std::find_if(vec.begin(), vec.end(), [](const Classified& c) {
        return c.stInfo.eKind == RecordKind::AcceptTimedOut && !c.stInfo.fresh();
    });
    ASSERT_NE(itFold, vec.end());
    const Classified& stFold = *itFold;
    EXPECT_EQ(stFold.stEntry.text, pFirst->stEntry.text + " [repeated " + std::to_string(stFold.stInfo.ullRepeats) +
                                       " times]");
    EXPECT_GE(stFold.stInfo.ullRepeats, 3u) << stFold.stEntry.text;
    EXPECT_EQ(stFold.stInfo.ulPortId, 8790u);
}

// Texts cut short, or without the numbers a kind carries, are read without
// harm: no number is invented.
TEST(PluginHostRecords, PartialTextsAreReadSafely) {
    struct Case {
        const char* pszText;
        RecordKind eKind;
        bool bPort;
        bool bError;
    };
    const std::vector<Case> vecCases = {
        {"", RecordKind::Other, false, false},
        {"[PortID: ", RecordKind::Other, false, false},
        {"[PortID: 12", RecordKind::Other, false, false},
        {"[PortID: 99999999999] x", RecordKind::Other, false, false},
        {"[X] [PortID: 5] the read packet memory too small to save one media packet unit.", RecordKind::FrameTooLarge,
         true, false},
        {"[X] [PortID: 5] the read packet memory too small to save one media packet unit.[12 <",
         RecordKind::FrameTooLarge, true, false},
        {"[X] [PortID: 5] failed to connect tcp server. system error is ", RecordKind::ConnectFailed, true, false},
        {"[X] [PortID: 5] failed to connect tcp server. system error is -3.", RecordKind::ConnectFailed, true, true},
        {"[X] [PortID: 5] Begin to reconnect TCP [repeated ", RecordKind::ReconnectBegun, true, false},
    };
    for (const Case& c : vecCases) {
        SCOPED_TRACE(c.pszText);
        RecordInfo st = qwhost::classifyRecord(QW_LOG_ERROR, 1, c.pszText);
        EXPECT_EQ(st.eKind, c.eKind);
        EXPECT_EQ(st.bHasPortId, c.bPort);
        EXPECT_EQ(st.bHasSystemError, c.bError);
        EXPECT_EQ(st.ulCapacity, 0u);
        EXPECT_EQ(st.ulFrameLength, 0u);
        EXPECT_TRUE(st.fresh());
    }
    EXPECT_EQ(qwhost::classifyRecord(QW_LOG_ERROR, 1, nullptr).eKind, RecordKind::Other);
}

}  // namespace
