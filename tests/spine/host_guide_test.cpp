// What docs/host-guide.md tells a host, shown through the loaded plug-in:
// what a failed connect attempt logs, the packet records that are refused,
// a capacity smaller than the frame, getBitRate with no variable, a second
// open and a change of type while open, the slots that do nothing, which
// local address and port the sockets get, and the libraries the plug-in
// needs at run time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "frames.h"
#include "log_capture.h"
#include "loopback.h"
#include "plugin_source.h"
#include "read_loop.h"
#include "system_errors.h"

using namespace qwtest;

namespace {

uint32_t nextPortId() {
    static uint32_t s_ulNext = 9100;
    return s_ulNext++;
}

// Counts the results of the reads and keeps the packets.
class Reader : public PacketReader {
public:
    explicit Reader(PluginSource& objSource, uint32_t ulCapacity = 65536)
        : PacketReader(objSource, ulCapacity) {}
};

// A client-role source connected to a listener of the test, with the peer.
struct Connected {
    Listener objListener;
    PluginSource objSource{nextPortId(), "guide"};
    Fd objPeer;

    bool connect() {
        if (objSource.open(loopbackSettings(Role::Client, objListener.port())) != ERR_OK) return false;
        Reader objReader(objSource, 64);
        objReader.until([&] {
            return pollOne(objListener.fd(), POLLIN, 0) > 0;
        });
        objPeer = objListener.accept();
        return objPeer.valid();
    }
    // Sends the frame and reads until it is delivered.
    bool roundTrip(const Bytes& payload) {
        Reader objReader(objSource);
        if (!sendAll(objPeer.get(), dollarFrame(payload))) return false;
        return objReader.until([&] { return !objReader.got().empty(); }) &&
               objReader.got().front() == payload;
    }
};

[[maybe_unused]] std::string run(const std::string& strCommand) {
    std::string strOut;
    FILE* pPipe = popen(strCommand.c_str(), "r");
    if (pPipe == nullptr) return strOut;
    char acBuf[4096];
    size_t n;
    while ((n = fread(acBuf, 1, sizeof acBuf, pPipe)) > 0) strOut.append(acBuf, n);
    pclose(pPipe);
    return strOut;
}

}  // namespace

// A refused connect attempt: one level-1 record with the system error, then
// one level-4 record from the connection and one from the read path. The
// host sees ERR_READ_FAIL.
TEST(HostGuide, RefusedConnectAttemptLogsOneLevelOneAndTwoLevelFourRecords) {
    Fd objRefuser(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));  // bound, not listening
    sockaddr_in stAddr = makeAddr("127.0.0.1", 0);
    ASSERT_EQ(::bind(objRefuser.get(), reinterpret_cast<sockaddr*>(&stAddr), sizeof stAddr), 0);
    PluginSource objSource(nextPortId(), "guide");
    ASSERT_EQ(objSource.open(loopbackSettings(Role::Client, localPort(objRefuser.get()))), ERR_OK);

    LogCapture log;
    uint8_t acBuf[64];
    EXPECT_EQ(objSource.read(acBuf, sizeof acBuf), ERR_READ_FAIL);
    std::vector<LogEntry> vec = log.entries();
    ASSERT_EQ(vec.size(), 3u) << ::testing::PrintToString(log.texts());
    const std::string strPrefix = objSource.prefix();
    struct {
        int lLevel;
        unsigned long ulCode;
        const char* pszFile;
        std::string strText;
    } astExpected[] = {
        {1, (unsigned long)kErrConnRefused, "tcp_connect_obj",
         "[CTcpConnectObj::connectServer] " + strPrefix +
             " failed to connect tcp server. system error is " + errText(kErrConnRefused)},
        {4, ERR_FAIL, "tcp_connect_obj",
         "[CTcpConnectObj::recvDataPkt] " + strPrefix + " failed to create tcp connect."},
        {4, ERR_READ_FAIL, "qw_tcp_source",
         "[CTcpNetSource::readDataPacket] " + strPrefix +
             " failed to read data packet from tcp socket."},
    };
    for (size_t i = 0; i < vec.size(); ++i) {
        EXPECT_EQ(vec[i].level, astExpected[i].lLevel) << vec[i].text;
        EXPECT_EQ(vec[i].code, astExpected[i].ulCode) << vec[i].text;
        EXPECT_EQ(vec[i].file, astExpected[i].pszFile) << vec[i].text;
        EXPECT_EQ(vec[i].text, astExpected[i].strText);
    }
}

// A null record, a null data area and a capacity of 0 are refused with
// ERR_INVALID_PARAM and one level-4 record; the frame already buffered is
// untouched and goes to the next good read.
TEST(HostGuide, RefusedPacketRecordsLeaveTheStreamAlone) {
    Connected c;
    ASSERT_TRUE(c.connect());
    Bytes payload{1, 2, 3, 4, 5};
    ASSERT_TRUE(sendAll(c.objPeer.get(), concat({dollarFrame(payload), dollarFrame(payload)})));
    ASSERT_TRUE(c.roundTrip(payload)) << "both frames are buffered now";

    uint8_t acBuf[64];
    CMediaPacket objNullArea(nullptr, sizeof acBuf);
    CMediaPacket objNoRoom(acBuf, 0);
    CMediaPacket* apRecords[] = {nullptr, &objNullArea, &objNoRoom};
    for (CMediaPacket* pRecord : apRecords) {
        LogCapture log;
        EXPECT_EQ(c.objSource->readDataPacket(pRecord), ERR_INVALID_PARAM);
        std::vector<LogEntry> vec = log.entries();
        ASSERT_EQ(vec.size(), 1u);
        EXPECT_EQ(vec[0].level, 4);
        EXPECT_EQ(vec[0].code, (unsigned long)ERR_INVALID_PARAM);
        EXPECT_EQ(vec[0].file, "qw_tcp_source");
        EXPECT_EQ(vec[0].text, "[CTcpNetSource::readDataPacket] " + c.objSource.prefix() +
                                   " invalid input buffer.");
    }
    uint32_t ulLen = 0;
    ASSERT_EQ(c.objSource.read(acBuf, sizeof acBuf, &ulLen), ERR_OK);
    EXPECT_EQ(Bytes(acBuf, acBuf + ulLen), payload);
}

// A frame larger than the capacity: the read returns ERR_TIMEOUT, one
// level-4 record gives both sizes, and the frame goes to resynchronisation
// (it is lost; the frames behind it come through). A capacity equal to the
// frame takes it. For several frame sizes, in both framings.
TEST(HostGuide, CapacitySmallerThanTheFrameIsATimeOutAndTheFrameIsSkipped) {
    for (bool bDollar : {true, false}) {
        for (size_t ulLen : {13u, 100u, 1400u, 8000u}) {  // the frames behind: 12 bytes
            for (size_t ulCapacity : {ulLen - 1, ulLen}) {
                SCOPED_TRACE((bDollar ? "dollar " : "rfc4571 ") + std::to_string(ulLen) +
                             " bytes, capacity " + std::to_string(ulCapacity));
                Connected c;
                ASSERT_TRUE(c.connect());
                LogCapture log(QW_LOG_WARNING);
                const uint32_t ulSsrc = 0x11223344;
                // Its payload holds no byte that could start a frame ('$', 0x80),
                // so the skip ends at the next real frame.
                Bytes big = rtpPacket(1, 1000, ulSsrc, ulLen);
                std::fill(big.begin() + 12, big.end(), 0x55);
                std::vector<Bytes> vecSmall;
                Bytes wire = bDollar ? dollarFrame(big) : prefixedFrame(big);
                for (uint16_t s = 2; s < 8; ++s) {
                    vecSmall.push_back(rtpPacket(s, 1000 + s, ulSsrc, 12));
                    Bytes frame = bDollar ? dollarFrame(vecSmall.back()) : prefixedFrame(vecSmall.back());
                    wire.insert(wire.end(), frame.begin(), frame.end());
                }
                ASSERT_TRUE(sendAll(c.objPeer.get(), wire));
                Reader objReader(c.objSource, (uint32_t)ulCapacity);
                ASSERT_TRUE(objReader.until([&] {
                    return !objReader.got().empty() && objReader.got().back() == vecSmall.back();
                }));
                EXPECT_EQ(objReader.count(ERR_READ_FAIL), 0u);
                bool bFits = ulCapacity >= ulLen;
                EXPECT_EQ(!objReader.got().empty() && objReader.got().front() == big, bFits);
                std::vector<LogEntry> vecTooSmall = log.matching("too small");
                if (bFits) {
                    EXPECT_TRUE(vecTooSmall.empty());
                    EXPECT_EQ(objReader.got().size(), 1 + vecSmall.size());
                    continue;
                }
                // Once per rejection (the first resynchronisation may reject the
                // frame again before it skips it).
                ASSERT_GE(vecTooSmall.size(), 1u) << ::testing::PrintToString(log.texts());
                for (const LogEntry& e : vecTooSmall) {
                    EXPECT_EQ(e.level, 4);
                    EXPECT_EQ(e.code, (unsigned long)ERR_INVALID_PARAM);
                    EXPECT_EQ(e.file, "qw_tcp_source");
                    EXPECT_EQ(e.text, "[CTcpNetSource::parserStreamData] " + c.objSource.prefix() +
                                          " the read packet memory too small to save one media "
                                          "packet unit.[" +
                                          std::to_string(ulCapacity) + " < " +
                                          std::to_string(ulLen) + "]");
                }
                EXPECT_GE(objReader.count(ERR_TIMEOUT), 1u);
                for (const Bytes& b : objReader.got()) {
                    EXPECT_NE(b, big) << "the frame too large is never delivered";
                }
            }
        }
    }
}

// getBitRate(nullptr) returns ERR_OK and writes nothing, open or not.
TEST(HostGuide, GetBitRateWithoutAVariable) {
    Connected c;
    CIGetSourceInfo* pInfo = asInfo(c.objSource.get());
    ASSERT_NE(pInfo, nullptr);
    EXPECT_EQ(pInfo->getBitRate(nullptr), ERR_OK) << "never opened";
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.roundTrip(Bytes(100, 7)));
    EXPECT_EQ(pInfo->getBitRate(nullptr), ERR_OK) << "open and receiving";
    uint32_t ulRate = 0xDEADBEEF;
    EXPECT_EQ(pInfo->getBitRate(&ulRate), ERR_OK);
    EXPECT_NE(ulRate, 0xDEADBEEFu);
}

// initSource on an open source only changes the type for the next open: the
// connection goes on. A second openDestSource closes the sockets held (the
// peer sees the close) and sets up again, here in the new role.
TEST(HostGuide, TypeChangeWhileOpenTakesEffectAtTheNextOpen) {
    Connected c;
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.roundTrip(Bytes{1, 1}));
    uint16_t usListen = freePort();
    ASSERT_EQ(c.objSource->initSource(PROTOCOL_TCP_SERVER), ERR_OK);
    c.objSource->setLocalAddr("0.0.0.0", usListen);
    ASSERT_TRUE(c.roundTrip(Bytes{2, 2})) << "still the client's connection";

    ASSERT_EQ(c.objSource->openDestSource(), ERR_OK);
    EXPECT_TRUE(waitPeerClosed(c.objPeer.get())) << "the second open closed the connection";
    c.objPeer = connectWithin(usListen);
    ASSERT_TRUE(c.objPeer.valid()) << "listening in the server role";
    ASSERT_TRUE(c.roundTrip(Bytes{3, 3}));
}

// Slots 5 to 7, 13 and 14 do nothing, also on a connected source in the
// middle of a stream.
TEST(HostGuide, ExtensionSlotsDoNothing) {
    Connected c;
    ASSERT_TRUE(c.connect());
    for (int32_t lValue : {0, 1, -1, 0x7FFFFFFF}) {
        c.objSource->setExtParam1(lValue);
        c.objSource->setExtParam2(lValue);
        c.objSource->setExtParam3(lValue);
        EXPECT_EQ(c.objSource->getExtParam(lValue), 0);
        EXPECT_EQ(c.objSource->getExtInfo(), "");
        ASSERT_TRUE(c.roundTrip(Bytes{9, (uint8_t)lValue}));
    }
}

// The local IP is not used: the server role's socket listens on every local
// address whatever IP is set, so one interface cannot be chosen. The local
// port is bound as given; with 0 the system picks one, and no call reports
// it.
TEST(HostGuide, LocalAddressIsNotBoundAndPortZeroIsNotReported) {
    {
        uint16_t usPort = freePort();
        PluginSource objSource(nextPortId(), "guide");
        ASSERT_EQ(objSource->initSource(PROTOCOL_TCP_SERVER), ERR_OK);
        objSource->setLocalAddr("127.0.0.2", usPort);
        objSource->setRemoteAddr("", 0);
        ASSERT_EQ(objSource->openDestSource(), ERR_OK);
        for (const char* pszIp : {"127.0.0.1", "127.0.0.3"}) {
            Fd objPeer = connectTo(usPort, pszIp);
            EXPECT_TRUE(objPeer.valid()) << "connect to " << pszIp;
        }
    }
    for (bool bZero : {false, true}) {
        Listener objListener;
        uint16_t usLocal = bZero ? 0 : freePort();
        PluginSource objSource(nextPortId(), "guide");
        ASSERT_EQ(objSource->initSource(PROTOCOL_TCP_CLIENT), ERR_OK);
        objSource->setLocalAddr("127.0.0.5", usLocal);
        objSource->setRemoteAddr("127.0.0.1", objListener.port());
        ASSERT_EQ(objSource->openDestSource(), ERR_OK);
        Reader objReader(objSource, 64);
        ASSERT_TRUE(objReader.until([&] {
            return pollOne(objListener.fd(), POLLIN, 0) > 0;
        }));
        sockaddr_in stFrom;
        socklen_t len = sizeof stFrom;
        Fd objPeer(::accept4(objListener.fd(), reinterpret_cast<sockaddr*>(&stFrom), &len,
                             SOCK_CLOEXEC));
        ASSERT_TRUE(objPeer.valid());
        EXPECT_EQ(stFrom.sin_addr.s_addr, htonl(INADDR_LOOPBACK)) << "not from 127.0.0.5";
        if (!bZero) {
            EXPECT_EQ(ntohs(stFrom.sin_port), usLocal) << "the local port given";
        } else {
            EXPECT_NE(ntohs(stFrom.sin_port), 0) << "a port the system chose";
            EXPECT_EQ(objSource->getExtInfo(), "");
            EXPECT_EQ(objSource->getExtParam(0), 0);
        }
    }
}

#if !defined(_WIN32)  // ELF; the Windows build checks its DLLs with objdump
// The libraries the plug-in needs at run time: the two platform libraries
// and ACE; the logging library needs spdlog and fmt.
TEST(HostGuide, RuntimeLibraries) {
    struct {
        const char* pszPath;
        std::vector<std::string> vecNeeded;
    } astCases[] = {
        {QW_PLUGIN_PATH, {"[libqelm.so.1]", "[libqwlog.so.1]", "[libACE-", "[libstdc++.so.6]"}},
        {QW_QWLOG_PATH, {"[libspdlog.so.", "[libfmt.so."}},
    };
    for (const auto& c : astCases) {
        std::string strDynamic = run(std::string(QW_READELF) + " -d '" + c.pszPath + "'");
        size_t ulNeeded = 0;
        for (size_t ulAt = 0; (ulAt = strDynamic.find("(NEEDED)", ulAt)) != std::string::npos; ++ulAt) {
            ++ulNeeded;
        }
        EXPECT_GT(ulNeeded, 0u) << c.pszPath << "\n" << strDynamic;
        for (const std::string& strLib : c.vecNeeded) {
            EXPECT_NE(strDynamic.find("Shared library: " + strLib), std::string::npos)
                << c.pszPath << " needs " << strLib << "\n" << strDynamic;
        }
    }
    PluginSource objLoaded(nextPortId(), "loads");  // throws unless the plug-in gives a source
    EXPECT_EQ(objLoaded->getFilterName(), "loads");
}
#endif
