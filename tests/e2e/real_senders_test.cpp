// Real senders, joined where real hosts meet them: the feeder with RFC 4571
// packets whose lengths a '$' reading would take for a frame header;
// mpegpsmux output joined 1,000 bytes in, its packs farther apart than the
// parse buffer; GB28181-style program stream in RTP (mpegpsmux packs cut
// into RTP packets) behind stray bytes that hold start codes, over RFC 4571
// and '$', in both roles; and a close and open between two senders in each
// framing. What the host gets is compared with what was sent, and the media
// decoded: a decoded frame count says more than a byte count. The sources
// run with NAT mode 0: these senders never read, and an unread probe could
// turn their close into a reset that cuts the end of the stream.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <random>

#include "child_process.h"
#include "e2e_support.h"
#include "log_capture.h"
#include "media_tools.h"

using namespace qwtest;

namespace {

const std::string kFeeder = QW_FEEDER_PATH;

uint16_t rtpSeq(const Bytes& b) { return (uint16_t)(b[2] << 8 | b[3]); }
uint32_t rtpSsrc(const Bytes& b) {
    return (uint32_t)b[8] << 24 | (uint32_t)b[9] << 16 | (uint32_t)b[10] << 8 | b[11];
}

qwhost::SourceSettings setupFor(Role eRole, uint16_t usPort) {
    qwhost::SourceSettings st = loopbackSettings(eRole, usPort);
    st.bNat = true;
    return st;
}

// A feeder run against a source in the given role: the feeder connects to
// the source's port (server role) or listens where the source connects
// (client role).
std::unique_ptr<ChildProcess> startFeeder(Role eRole, uint16_t usPort, const std::string& strArgs,
                                          TempDir& objDir) {
    std::string strWhere = (eRole == Role::Server ? "--connect 127.0.0.1:" : "--listen 127.0.0.1:") +
                           std::to_string(usPort);
    std::vector<std::string> vecArgs = words(kFeeder + " " + strWhere + " --quiet --seed 1 " + strArgs);
    return std::unique_ptr<ChildProcess>(new ChildProcess(vecArgs, objDir.file("feeder.log")));
}

// Reads until the source has delivered nWanted packets or the feeder has
// ended, then closes the source: the feeder ends its stream, and waits for
// the receiver's close before it exits. Refused connects (the feeder not yet
// listening) are allowed.
void readFromFeeder(Source& objSource, Pump& objPump, ChildProcess& objFeeder,
                    const std::vector<Bytes>& vecGot, size_t nWanted) {
    objPump.allowReadFail(true);
    objPump.until([&] { return vecGot.size() >= nWanted || !objFeeder.running(); },
                  std::chrono::milliseconds(60000));
    objPump.allowReadFail(false);
    objSource->closeDestSource();
    EXPECT_TRUE(objFeeder.waitExit(std::chrono::milliseconds(30000)));
    EXPECT_TRUE(objFeeder.succeeded()) << objFeeder.output();
}

// Every packet nLen bytes long (0: any), of the SSRC, in sequence.
void expectRtpRun(const std::vector<Bytes>& vecGot, size_t nCount, size_t nLen, uint32_t ulSsrc) {
    ASSERT_EQ(vecGot.size(), nCount);
    for (size_t i = 0; i < vecGot.size(); ++i) {
        ASSERT_GE(vecGot[i].size(), 12u) << "packet " << i;
        if (nLen != 0) {
            ASSERT_EQ(vecGot[i].size(), nLen) << "packet " << i;
        }
        ASSERT_EQ(rtpSsrc(vecGot[i]), ulSsrc) << "packet " << i;
        if (i > 0) {
            ASSERT_EQ(rtpSeq(vecGot[i]), (uint16_t)(rtpSeq(vecGot[i - 1]) + 1)) << "packet " << i;
        }
    }
}

// RFC 4571 packets of 9,366 and 9,470 bytes: their lengths 24 96 and 24 FE
// read as '$' on channel 0x96 or 0xFE. Before anything is recognised only
// the next frame start tells the framings apart.
TEST(RealSenders, FeederLargeRfc4571PacketsAllDelivered) {
    LogCapture objLog(QW_LOG_WARNING);
    for (Role eRole : {Role::Server, Role::Client}) {
        for (size_t nSize : {(size_t)9366, (size_t)9470}) {
            SCOPED_TRACE(std::string(roleName(eRole)) + ", " + std::to_string(nSize) + " bytes");
            TempDir objDir;
            uint16_t usPort = freePort();
            Source objSource;
            ASSERT_EQ(objSource.open(setupFor(eRole, usPort)), ERR_OK);
            std::vector<Bytes> vecGot;
            Pump objPump(objSource);
            objPump.onPacket([&](const Bytes& b) { vecGot.push_back(b); });
            auto pFeeder = startFeeder(eRole, usPort,
                                       "--framing rfc4571 --ssrc 1A2B3C4D --count 200 --size " +
                                           std::to_string(nSize),
                                       objDir);
            ASSERT_TRUE(pFeeder->started());
            readFromFeeder(objSource, objPump, *pFeeder, vecGot, 200);
            expectRtpRun(vecGot, 200, nSize, 0x1A2B3C4D);
        }
    }
    EXPECT_EQ(objLog.count("parserStreamData"), 0u) << "no framing error";
}

// Sends a byte stream in pieces of random length without blocking, a piece
// at each call of push(), so that one thread can feed and read.
class Trickle {
public:
    Trickle(int iFd, const Bytes& vecWire, uint32_t ulSeed) : m_iFd(iFd), m_vecWire(vecWire), m_gen(ulSeed) {}
    // Sends some more; true once everything is sent.
    bool push() {
        if (m_nAt < m_vecWire.size()) {
            size_t n = std::min(m_vecWire.size() - m_nAt, (size_t)(1 + m_gen() % 40000));
            ssize_t k = ::send(m_iFd, m_vecWire.data() + m_nAt, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (k > 0) m_nAt += (size_t)k;
        }
        return m_nAt == m_vecWire.size();
    }
    // Everything sent and taken by the other end.
    bool done(Link& stLink) {
        int iUnsent = 0;
        return push() && ::ioctl(m_iFd, SIOCOUTQ, &iUnsent) == 0 && iUnsent == 0 && stLink.unread() == 0;
    }

private:
    int m_iFd;
    const Bytes& m_vecWire;
    std::mt19937 m_gen;
    size_t m_nAt = 0;
};

// Opens a source in the role, connects a peer of the test to it and sends
// the wire; returns the packets once everything is taken and a read found no
// complete frame.
std::vector<Bytes> sendThroughSource(Role eRole, const Bytes& vecWire, uint32_t ulSeed) {
    PeerSide objPeer(eRole);
    Source objSource;
    std::vector<Bytes> vecGot;
    Pump objPump(objSource);
    objPump.onPacket([&](const Bytes& b) { vecGot.push_back(b); });
    qwhost::SourceSettings st = objPeer.setup();
    st.bNat = true;
    EXPECT_EQ(objSource.open(st), ERR_OK);
    Link stLink = objPeer.connect(objPump);
    EXPECT_TRUE(stLink.objPeer.valid());
    if (!stLink.objPeer.valid()) return vecGot;
    Trickle objSend(stLink.objPeer.get(), vecWire, ulSeed);
    EXPECT_TRUE(objPump.until(
        [&] { return objSend.done(stLink) && objPump.lastResult() == ERR_TIMEOUT; },
        std::chrono::milliseconds(60000)))
        << "the source did not take the stream";
    return vecGot;
}

Bytes joined(const std::vector<Bytes>& vecParts) { return concat(vecParts); }

bool usable(std::string* pstrWhy) {
    if (findProgram("ffmpeg").empty()) {
        *pstrWhy = "ffmpeg not installed";
        return false;
    }
    return elementsInstalled({"videotestsrc", "x264enc", "mpegpsmux"}, pstrWhy);
}

// mpegpsmux output of x264 (snow at 160x120, large frames): packs lie
// 210-330 KB apart, farther than the parse buffer holds.
const Bytes& farPackStream(TempDir& objDir, std::string* pstrWhy) {
    static Bytes s_vecStream;
    if (s_vecStream.empty() && usable(pstrWhy)) {
        std::string strFile = objDir.file("far_packs.mpg");
        std::string strWrong = runPipeline(
            "videotestsrc num-buffers=250 pattern=snow ! video/x-raw,width=160,height=120,framerate=25/1"
            " ! x264enc speed-preset=ultrafast pass=quant quantizer=30 key-int-max=25 threads=1"
            " ! mpegpsmux ! filesink location=@OUT@",
            strFile, objDir);
        if (strWrong.empty()) {
            s_vecStream = readBytes(strFile);
        } else {
            *pstrWhy = strWrong;
        }
    }
    return s_vecStream;
}

// Every parser record is a framing error or a full buffer given up (both
// level 3, code 1), or the note that the framing recognised after an error
// differs (level 4, code 1).
void expectOnlyResyncRecords(const LogCapture& objLog) {
    for (const LogEntry& e : objLog.matching("[CTcpNetSource::parserStreamData]")) {
        bool bError = e.text.find("receive error stream packet.[$ + 0]") != std::string::npos;
        bool bFull = e.text.find("parse buffer full of bytes no framing can place, ") != std::string::npos &&
                     e.text.find(" bytes dropped.") != std::string::npos;
        bool bSwitch = e.text.find("Stream may have sth wrong with it, pre-recognize as [3], and now is ") !=
                       std::string::npos;
        EXPECT_TRUE(bError || bFull || bSwitch) << e.text;
        EXPECT_EQ(e.level, bSwitch ? 4 : 3) << e.text;
        EXPECT_EQ(e.code, 1u) << e.text;
    }
}

// Joined 1,000 bytes into its first pack, the stream is passed through from
// the next pack on, byte for byte, and every frame from there decodes;
// nothing before it is handed over as a frame.
TEST(RealSenders, MpegpsmuxJoinedAtByte1000PassedThroughFromTheFirstPack) {
    TempDir objDir;
    ASSERT_TRUE(objDir.valid());
    std::string strWhy;
    const Bytes& vecProduced = farPackStream(objDir, &strWhy);
    if (vecProduced.empty()) GTEST_SKIP() << strWhy;
    size_t nFirstPack = findPack(vecProduced, 1000);
    ASSERT_LT(nFirstPack, vecProduced.size());
    ASSERT_GT(nFirstPack - 1000, 65528u) << "the first pack should lie beyond a full buffer";
    Bytes vecSent(vecProduced.begin() + 1000, vecProduced.end());
    Bytes vecExpected(vecProduced.begin() + (long)nFirstPack, vecProduced.end());
    long lFrames = decodedProgramStreamFrames(vecExpected, 160, 120, objDir);
    ASSERT_GT(lFrames, 100);
    for (Role eRole : {Role::Client, Role::Server}) {
        SCOPED_TRACE(roleName(eRole));
        LogCapture objLog(QW_LOG_WARNING);
        Bytes vecGot = joined(sendThroughSource(eRole, vecSent, eRole == Role::Client ? 3 : 4));
        ASSERT_LE(vecGot.size(), vecExpected.size());
        EXPECT_LE(vecExpected.size() - vecGot.size(), 4u) << "only the last 4 bytes may wait";
        size_t nSame = 0;
        while (nSame < vecGot.size() && vecGot[nSame] == vecExpected[nSame]) ++nSame;
        ASSERT_EQ(nSame, vecGot.size()) << "the bytes differ from the first pack's at " << nSame;
        EXPECT_EQ(decodedProgramStreamFrames(vecGot, 160, 120, objDir), lFrames);
        expectOnlyResyncRecords(objLog);
    }
}

// A program stream cut into RTP packets as GB28181 cameras send it: each
// access unit (from a pack header or a video PES start to the next) in
// packets of at most 1,400 payload bytes, one timestamp per unit, the
// marker on its last packet. Many payloads begin with 00 00 01 BA or
// 00 00 01 E0.
std::vector<Bytes> psInRtp(const Bytes& vecPs, uint32_t ulSsrc) {
    std::vector<size_t> vecUnits{0};
    for (size_t i = 1; i + 4 <= vecPs.size(); ++i) {
        if (vecPs[i] == 0 && vecPs[i + 1] == 0 && vecPs[i + 2] == 1 &&
            (vecPs[i + 3] == 0xBA || vecPs[i + 3] == 0xE0) &&
            !(vecPs[i + 3] == 0xE0 && i - vecUnits.back() < 64)) {
            vecUnits.push_back(i);
        }
    }
    vecUnits.push_back(vecPs.size());
    std::vector<Bytes> vecPackets;
    uint16_t usSeq = 5000;
    uint32_t ulTs = 90000;
    for (size_t u = 0; u + 1 < vecUnits.size(); ++u) {
        for (size_t at = vecUnits[u]; at < vecUnits[u + 1]; at += 1400) {
            size_t n = std::min((size_t)1400, vecUnits[u + 1] - at);
            Bytes p = rtpPacket(usSeq++, ulTs, ulSsrc, 12 + n);
            if (at + n == vecUnits[u + 1]) p[1] |= 0x80;
            std::copy(vecPs.begin() + (long)at, vecPs.begin() + (long)(at + n), p.begin() + 12);
            vecPackets.push_back(p);
        }
        ulTs += 3600;
    }
    return vecPackets;
}

// An ordinary x264 stream muxed by mpegpsmux (testsrc at 320x240).
const Bytes& cameraStream(TempDir& objDir, std::string* pstrWhy) {
    static Bytes s_vecStream;
    if (s_vecStream.empty() && usable(pstrWhy)) {
        std::string strFile = objDir.file("camera.mpg");
        std::string strWrong = runPipeline(
            "videotestsrc num-buffers=100 ! video/x-raw,width=320,height=240,framerate=25/1"
            " ! x264enc speed-preset=ultrafast key-int-max=25 threads=1 ! mpegpsmux ! filesink location=@OUT@",
            strFile, objDir);
        if (strWrong.empty()) {
            s_vecStream = readBytes(strFile);
        } else {
            *pstrWhy = strWrong;
        }
    }
    return s_vecStream;
}

// GB28181-style program stream in RTP behind stray bytes that hold start
// codes, over RFC 4571 and '$', in both roles: every packet arrives intact
// and in order, none is passed through raw, and the program stream they
// carry decodes to every frame.
TEST(RealSenders, Gb28181StyleProgramStreamInRtpBehindStrayBytesEveryFrameDecoded) {
    TempDir objDir;
    ASSERT_TRUE(objDir.valid());
    std::string strWhy;
    const Bytes& vecPs = cameraStream(objDir, &strWhy);
    if (vecPs.empty()) GTEST_SKIP() << strWhy;
    long lFrames = decodedProgramStreamFrames(vecPs, 320, 240, objDir);
    ASSERT_EQ(lFrames, 100);
    std::vector<Bytes> vecPackets = psInRtp(vecPs, 0x0B281810);
    size_t nPackStarts = 0;
    for (const Bytes& p : vecPackets) nPackStarts += p[12] == 0 && p[13] == 0 && p[14] == 1 && p[15] == 0xBA;
    ASSERT_GE(nPackStarts, 2u);
    struct Strays {
        const char* pszName;
        Bytes vecBytes;
    };
    Bytes vecLong{0x41, 0x42, 0x43};
    for (int i = 0; i < 40; ++i) {
        Bytes vecPiece{0x00, 0x00, 0x01, (uint8_t)(i % 2 ? 0xBA : 0xE0), 0x44, 0x00, 0x11, (uint8_t)(0x30 + i)};
        vecLong.insert(vecLong.end(), vecPiece.begin(), vecPiece.end());
    }
    const Strays aStrays[] = {
        {"9 bytes with a pack start", {0x41, 0x42, 0x43, 0x00, 0x00, 0x01, 0xBA, 0x44, 0x00}},
        {"323 bytes of start codes", vecLong},
    };
    for (bool bDollar : {false, true}) {
        Bytes vecFramed;
        for (const Bytes& p : vecPackets) {
            Bytes f = bDollar ? dollarFrame(p, 0) : prefixedFrame(p);
            vecFramed.insert(vecFramed.end(), f.begin(), f.end());
        }
        for (const Strays& st : aStrays) {
            for (Role eRole : {Role::Client, Role::Server}) {
                SCOPED_TRACE(std::string(bDollar ? "'$'" : "RFC 4571") + ", " + st.pszName + ", " +
                             roleName(eRole));
                LogCapture objLog(QW_LOG_WARNING);
                std::vector<Bytes> vecGot =
                    sendThroughSource(eRole, concat({st.vecBytes, vecFramed}), bDollar ? 7 : 8);
                ASSERT_EQ(vecGot.size(), vecPackets.size());
                for (size_t i = 0; i < vecGot.size(); ++i) ASSERT_EQ(vecGot[i], vecPackets[i]) << "packet " << i;
                Bytes vecCarried;
                for (const Bytes& p : vecGot) vecCarried.insert(vecCarried.end(), p.begin() + 12, p.end());
                EXPECT_EQ(decodedProgramStreamFrames(vecCarried, 320, 240, objDir), lFrames);
                expectOnlyResyncRecords(objLog);
            }
        }
    }
}

// A close and an open between two senders, in each framing and both roles:
// the first sender's stream with bursts of garbage (so that a scan is in
// force, an SSRC locked) and cut off mid-frame; the second sender, another
// SSRC, gets every packet through, or, for a program stream, every byte.
TEST(RealSenders, CloseAndOpenBetweenTwoSenders) {
    TempDir objDir;
    ASSERT_TRUE(objDir.valid());
    std::string strWhy;
    const Bytes& vecPs = cameraStream(objDir, &strWhy);
    for (const char* pszFraming : {"dollar", "rfc4571", "ps"}) {
        const bool bPs = std::string(pszFraming) == "ps";
        if (bPs && vecPs.empty()) {
            std::printf("program stream case skipped: %s\n", strWhy.c_str());
            continue;
        }
        for (Role eRole : {Role::Client, Role::Server}) {
            SCOPED_TRACE(std::string(pszFraming) + ", " + roleName(eRole));
            LogCapture objLog(QW_LOG_ERROR);
            PeerSide objPeer(eRole);
            Source objSource;
            std::vector<Bytes> vecGot;
            Pump objPump(objSource);
            objPump.onPacket([&](const Bytes& b) { vecGot.push_back(b); });
            qwhost::SourceSettings stSetup = objPeer.setup();
            stSetup.bNat = true;
            ASSERT_EQ(objSource.open(stSetup), ERR_OK);
            // The first sender: the feeder's stream, or the program stream,
            // cut 700 bytes into a frame or a pack.
            Bytes vecFirst;
            if (bPs) {
                vecFirst.assign(vecPs.begin(), vecPs.begin() + (long)findPack(vecPs, 1) + 700);
            } else {
                TempDir objRunDir;
                Listener objTap;
                std::vector<std::string> vecArgs = words(
                    kFeeder + " --connect 127.0.0.1:" + std::to_string(objTap.port()) +
                    " --quiet --seed 1 --framing " + pszFraming +
                    " --ssrc AAAA0001 --count 60 --size-range 200:1400 --garbage-every 9 --garbage-bytes 40");
                ChildProcess objFeeder(vecArgs, objRunDir.file("feeder.log"));
                {
                    // Closed once read: the feeder waits for that before it exits.
                    Fd objTapped = objTap.accept(std::chrono::milliseconds(20000));
                    ASSERT_TRUE(objTapped.valid()) << objFeeder.output();
                    vecFirst = recvUntilClosed(objTapped.get(), std::chrono::milliseconds(30000));
                }
                ASSERT_TRUE(objFeeder.waitExit(std::chrono::milliseconds(30000)));
                ASSERT_TRUE(objFeeder.succeeded()) << objFeeder.output();
                ASSERT_GT(vecFirst.size(), 2000u);
                vecFirst.resize(vecFirst.size() - 300);  // ends inside a frame
            }
            Link stFirst = objPeer.connect(objPump);
            ASSERT_TRUE(stFirst.objPeer.valid());
            Trickle objSendFirst(stFirst.objPeer.get(), vecFirst, 11);
            ASSERT_TRUE(objPump.until([&] {
                return objSendFirst.done(stFirst) && objPump.lastResult() == ERR_TIMEOUT;
            }));
            ASSERT_FALSE(vecGot.empty()) << "the first sender delivered nothing";
            objSource->closeDestSource();
            ASSERT_TRUE(waitPeerClosed(stFirst.objPeer.get()));
            vecGot.clear();
            if (bPs) {
                ASSERT_EQ(objSource.open(stSetup), ERR_OK);
                Link stSecond = objPeer.connect(objPump);
                ASSERT_TRUE(stSecond.objPeer.valid());
                Trickle objSendSecond(stSecond.objPeer.get(), vecPs, 12);
                ASSERT_TRUE(objPump.until([&] {
                    return objSendSecond.done(stSecond) && objPump.lastResult() == ERR_TIMEOUT;
                }));
                Bytes vecAll = joined(vecGot);
                ASSERT_LE(vecAll.size(), vecPs.size());
                EXPECT_LE(vecPs.size() - vecAll.size(), 4u);
                EXPECT_TRUE(std::equal(vecAll.begin(), vecAll.end(), vecPs.begin())) << "the bytes differ";
                EXPECT_EQ(decodedProgramStreamFrames(vecAll, 320, 240, objDir), 100);
            } else {
                // The second sender is the feeder itself: it connects to the
                // port the source listens on again, or listens on a port of
                // its own that the source connects to.
                qwhost::SourceSettings stSecond =
                    eRole == Role::Server ? stSetup : setupFor(Role::Client, freePort());
                stSecond.bNat = true;
                auto pFeeder = startFeeder(eRole, loopbackPort(stSecond),
                                           std::string("--framing ") + pszFraming +
                                               " --ssrc BBBB0002 --count 150 --size-range 100:1400",
                                           objDir);
                ASSERT_EQ(objSource.open(stSecond), ERR_OK);
                readFromFeeder(objSource, objPump, *pFeeder, vecGot, 150);
                expectRtpRun(vecGot, 150, 0, 0xBBBB0002);
            }
        }
    }
}

}  // namespace
