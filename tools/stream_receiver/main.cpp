// qw-stream-receiver: a host for the TCP source plug-in. It loads the
// plug-in with dlopen, creates and configures one source from its command
// line, opens it and calls readDataPacket in a loop, checking the packets,
// writing them to --out and forwarding them to --forward, until --count,
// --duration, a signal, the sender's close, or a connection that does not
// come; then it closes and deletes the source and prints its summary.
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log_route.h"
#include "packet_writers.h"
#include "receiver_source.h"
#include "receive_report.h"
#include "receiver_options.h"
#include "rtp_forward.h"
#include "stream_check.h"

using namespace qwreceiver;

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_iStopSignal = 0;

void onStopSignal(int iSignal) { g_iStopSignal = iSignal; }

void installStopHandlers() {
#if defined(_WIN32)
    // Ctrl+C arrives as SIGINT; Windows has no SIGPIPE.
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
#else
    struct sigaction stAction;
    std::memset(&stAction, 0, sizeof stAction);
    stAction.sa_handler = onStopSignal;
    sigemptyset(&stAction.sa_mask);
    sigaction(SIGINT, &stAction, nullptr);
    sigaction(SIGTERM, &stAction, nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a host must survive a peer that vanished
#endif
}

void complain(const std::string& strText) {
    std::fprintf(stderr, "qw-stream-receiver: %s\n", strText.c_str());
}

Clock::duration seconds(double dSeconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dSeconds));
}

std::string secondsText(double dSeconds) {
    char szText[32];
    std::snprintf(szText, sizeof szText, "%g s", dSeconds);
    return szText;
}

// "--capacity 1000; a frame of 1400 bytes": the largest frame refused.
std::string refusedText(const LogRoute::RefusedFrames& stRefused) {
    return "--capacity " + std::to_string(stRefused.ulCapacity) + "; a frame of " +
           std::to_string(stRefused.ulLargest) + " bytes";
}

std::string elapsedText(double dSeconds) {
    char szText[32];
    std::snprintf(szText, sizeof szText, "%.1f s", dSeconds);
    return szText;
}

// The outputs of a run besides the summary.
struct Outputs {
    PacketWriter* pWriter = nullptr;
    RtpForwarder* pForwarder = nullptr;
    StatsJsonFile* pStats = nullptr;
    qwtools::StreamCheck* pCheck = nullptr;  // outlives the loop: the summary shows it
};

struct RunResult {
    ReceiveState stState;
    const char* pszStopped = "signal";
    int iExit = kExitOk;
};

class ReceiveLoop {
public:
    ReceiveLoop(const ReceiverOptions& stOptions, qwhost::Source& objSource, LogRoute& objLog, Outputs stOutputs)
        : m_stOptions(stOptions), m_objSource(objSource), m_objLog(objLog), m_stOutputs(stOutputs),
          m_objCheck(*stOutputs.pCheck), m_objProgress(!stOptions.bQuiet && ::isatty(STDERR_FILENO) == 1) {
        m_stResult.stState.pCheck = &m_objCheck;
        m_stResult.stState.bForward = stOptions.bForward;
    }

    // The host's main loop: one readDataPacket after another until a limit,
    // a signal, the end of the stream or a failure; the reports and the
    // output file are refreshed once a second.
    RunResult run();

private:
    bool handlePacket(const uint8_t* pcData, size_t ulLen);
    bool connectionLost(qwhost::Status eResult);
    bool givenUp(Clock::time_point tNow);
    bool tick(const char* pszStopped);
    void refresh(Clock::time_point tNow);
    void stop(const char* pszStopped, int iExit, const std::string& strWhy = std::string());
    std::string peerText() const;
    std::string cause();

    const ReceiverOptions& m_stOptions;
    qwhost::Source& m_objSource;
    LogRoute& m_objLog;
    Outputs m_stOutputs;
    qwtools::StreamCheck& m_objCheck;
    ProgressLine m_objProgress;
    RunResult m_stResult;
    bool m_bStopped = false;
    Clock::time_point m_tStart;
    Clock::time_point m_tFirstPacket = Clock::time_point::max();
    Clock::time_point m_tWaitingSince;  // for a packet: since the open or the loss
    bool m_bConnected = false;          // a packet came on the current connection
    bool m_bLost = false;               // a connection was lost since the open
    bool m_bAwaitingReconnect = false;  // lost, and no packet has come since
    uint64_t m_ullFailStreak = 0;       // ERR_READ_FAIL in a row
};

std::string ReceiveLoop::peerText() const {
    return (m_stOptions.bServer ? "on port " + std::to_string(m_stOptions.stEndpoint.usPort)
                                : "from " + qwtools::endpointText(m_stOptions.stEndpoint));
}

// Why no packet came: frames too large for --capacity, else the plug-in's
// last record of an attempt or of the connection.
std::string ReceiveLoop::cause() {
    LogRoute::RefusedFrames stRefused = m_objLog.refusedFrames();
    if (stRefused.ullFrames > 0 && m_stResult.stState.stCounts.ullPackets == 0) {
        return "bytes came, but every frame was larger than the packet buffer (" + refusedText(stRefused) + ")";
    }
    std::string strCause = m_objLog.lastCause();
    if (strCause.empty()) strCause = m_stOptions.bServer ? "no sender connected" : "no answer";
    return strCause;
}

void ReceiveLoop::stop(const char* pszStopped, int iExit, const std::string& strWhy) {
    m_stResult.pszStopped = pszStopped;
    m_stResult.iExit = iExit;
    m_bStopped = true;
    if (!strWhy.empty()) complain(strWhy);
}

bool ReceiveLoop::handlePacket(const uint8_t* pcData, size_t ulLen) {
    ReceiveCounts& stCounts = m_stResult.stState.stCounts;
    ++stCounts.ullPackets;
    stCounts.ullBytes += ulLen;
    if (m_bAwaitingReconnect) ++stCounts.ullReconnects;  // the first packet of a connection made again
    m_bAwaitingReconnect = false;
    m_bConnected = true;
    if (m_tFirstPacket == Clock::time_point::max()) m_tFirstPacket = Clock::now();
    m_objCheck.add(pcData, ulLen);
    if (m_stOutputs.pWriter != nullptr) {
        timeval stNow;
        ::gettimeofday(&stNow, nullptr);
        if (!m_stOutputs.pWriter->write(pcData, ulLen, stNow)) {
            stop("write-error", kExitFailure, m_stOutputs.pWriter->error());
            return false;
        }
    }
    if (m_stOutputs.pForwarder != nullptr) {
        uint32_t ulSeen = 0;
        if (m_stOutputs.pForwarder->payloadTypeMismatch(pcData, ulLen, ulSeen)) {
            complain("the stream's RTP payload type is " + std::to_string(ulSeen) + ", the SDP's " +
                     std::to_string(m_stOptions.ulSdpPayloadType) + ": give --sdp-rtpmap " + std::to_string(ulSeen) +
                     " with its encoding");
        }
        if (m_stOutputs.pForwarder->forward(pcData, ulLen)) {
            ++stCounts.ullForwarded;
        } else {
            if (stCounts.ullForwardErrors == 0) {
                complain("cannot forward a packet of " + std::to_string(ulLen) + " bytes: " +
                         m_stOutputs.pForwarder->lastError());
            }
            ++stCounts.ullForwardErrors;
        }
    }
    if (m_stOptions.ullCount != 0 && stCounts.ullPackets >= m_stOptions.ullCount) {
        stop("count", kExitOk);
        return false;
    }
    return true;
}

// Whether the read that returned eResult found the connection lost. The
// source shows a closed or broken connection as time-outs until its
// receive-failure limit starts a reconnect, which its log tells (whether or
// not a packet came on it); the reconnect's first attempt fails when the
// sender is down. Once a packet has come, a failed read is such an attempt.
bool ReceiveLoop::connectionLost(qwhost::Status eResult) {
    bool bRecord = m_objLog.takeReconnecting();
    return bRecord || (m_bConnected && eResult == qwhost::Status::ReadFail);
}

// Whether the run gives up: no packet within --connect-timeout, or no
// connect or accept attempt left.
bool ReceiveLoop::givenUp(Clock::time_point tNow) {
    uint32_t ulBudget = m_stOptions.bReconnect ? m_stOptions.ulConnectBudget : kPluginConnectBudget;
    const int iExit = m_stResult.stState.stCounts.ullPackets > 0 ? kExitStreamLost : kExitNoStream;
    if (m_objLog.budgetUsedUp() || (ulBudget != 0 && m_ullFailStreak > (uint64_t)ulBudget + 1)) {
        stop("attempts-used-up", iExit,
             std::string(m_stOptions.bServer ? "the accept attempts" : "the connect attempts") + " are used up (" +
                 std::to_string(ulBudget) + " allowed, --reconnect), no packet " + peerText() + ": " + cause());
        return true;
    }
    if (!m_bConnected && m_stOptions.dConnectTimeout > 0 &&
        tNow - m_tWaitingSince >= seconds(m_stOptions.dConnectTimeout)) {
        stop("connect-timeout", iExit,
             "no packet " + peerText() + " within " + secondsText(m_stOptions.dConnectTimeout) +
                 (m_bLost ? " of the lost connection" : "") +
                 " (--connect-timeout): " + cause());
        return true;
    }
    return false;
}

void ReceiveLoop::refresh(Clock::time_point tNow) {
    ReceiveState& stState = m_stResult.stState;
    stState.dSeconds = std::chrono::duration<double>(tNow - m_tStart).count();
    stState.stBitRate.ulValue = bitRateOf(m_objSource);
    // The plug-in computes its first rate about a second after the first
    // data; until then its 0 means "not yet".
    stState.stBitRate.bMeasured = stState.stBitRate.ulValue != 0 ||
                                  (m_tFirstPacket != Clock::time_point::max() &&
                                   tNow - m_tFirstPacket >= std::chrono::milliseconds(2000));
}

// The once-a-second work; false when it failed and the run ends.
bool ReceiveLoop::tick(const char* pszStopped) {
    m_objProgress.show(m_stResult.stState);
    std::string strError;
    if (m_stOutputs.pStats != nullptr && !m_stOutputs.pStats->write(m_stResult.stState, pszStopped, strError)) {
        if (!m_bStopped) stop("write-error", kExitFailure, strError);
        return false;
    }
    if (m_stOutputs.pWriter != nullptr && !m_stOutputs.pWriter->flush()) {
        if (!m_bStopped) stop("write-error", kExitFailure, m_stOutputs.pWriter->error());
        return false;
    }
    return true;
}

RunResult ReceiveLoop::run() {
    std::vector<uint8_t> vecPacket(m_stOptions.ulCapacity);
    ReceiveCounts& stCounts = m_stResult.stState.stCounts;
    m_tStart = m_tWaitingSince = Clock::now();
    const Clock::time_point tEnd =
        m_stOptions.dDuration > 0 ? m_tStart + seconds(m_stOptions.dDuration) : Clock::time_point::max();
    Clock::time_point tNextTick = m_tStart + std::chrono::seconds(1);

    while (!m_bStopped) {
        if (g_iStopSignal != 0) {
            stop("signal", kExitOk);
            break;
        }
        CMediaPacket objPacket(vecPacket.data(), (uint32_t)vecPacket.size());
        qwhost::Status eResult = m_objSource.read(objPacket);
        Clock::time_point tNow = Clock::now();
        if (connectionLost(eResult)) {
            if (m_bConnected) m_bAwaitingReconnect = true;
            m_bConnected = false;
            m_bLost = true;
            m_tWaitingSince = tNow;
            if (!m_stOptions.bReconnect) {
                stop("peer-closed", kExitOk);
                break;
            }
        }
        if (eResult == qwhost::Status::Ok) {
            m_ullFailStreak = 0;
            if (!handlePacket(vecPacket.data(), objPacket.getDataLen())) break;
        } else if (eResult == qwhost::Status::Timeout) {
            m_ullFailStreak = 0;
            ++stCounts.ullTimeouts;
        } else if (eResult == qwhost::Status::ReadFail) {
            ++m_ullFailStreak;
            ++stCounts.ullReadFailures;
        } else {
            stop("error", kExitFailure,
                 "readDataPacket returned " + std::to_string(qwhost::code(eResult)) + " (" +
                     qwhost::statusName(eResult) + ")");
            break;
        }
        if (givenUp(tNow)) break;
        if (tNow >= tEnd) {
            stop("duration", kExitOk);
            break;
        }
        if (tNow >= tNextTick) {
            tNextTick = tNow + std::chrono::seconds(1);
            refresh(tNow);
            if (!tick(nullptr)) break;
        }
    }
    refresh(Clock::now());
    LogRoute::RefusedFrames stRefused = m_objLog.refusedFrames();
    if (stRefused.ullFrames > 0 && stCounts.ullPackets > 0) {
        complain("frames larger than the packet buffer were dropped (" + refusedText(stRefused) + ")");
    }
    // A run that ends without a packet received says why.
    if (stCounts.ullPackets == 0 && m_stResult.iExit == kExitOk && std::strcmp(m_stResult.pszStopped, "signal") != 0) {
        std::string strCause = cause();
        if (std::strcmp(m_stResult.pszStopped, "peer-closed") == 0 && m_objLog.refusedFrames().ullFrames == 0) {
            strCause = "the sender closed the connection";
        }
        stop(m_stResult.pszStopped, kExitNoStream,
             "no packet " + peerText() + " in " + elapsedText(m_stResult.stState.dSeconds) + ": " + strCause);
    }
    tick(m_stResult.pszStopped);
    m_objProgress.end();
    return m_stResult;
}

// "listening on 0.0.0.0:P (every local address, not only 127.0.0.1; any
// sender), plug-in X": the plug-in binds the wildcard address in the server
// role, whatever HOST of --server names.
std::string statusText(const ReceiverOptions& stOptions, const qwhost::PluginLibrary& objLibrary) {
    std::string strWhere;
    if (stOptions.bServer) {
        const qwtools::Endpoint& stLocal = stOptions.stEndpoint;
        std::string strNamed = qwtools::endpointText(stLocal);
        strNamed.erase(strNamed.rfind(':'));  // "localhost (127.0.0.1)"
        strWhere = "listening on 0.0.0.0:" + std::to_string(stLocal.usPort) + " (every local address" +
                   (stLocal.strIp == "0.0.0.0" ? std::string() : ", not only " + strNamed) + "; " +
                   (stOptions.strPeerIp.empty() ? std::string("any sender")
                                                : "senders from " + stOptions.strPeerIp + " only") +
                   ")";
    } else {
        strWhere = "connecting to " + qwtools::endpointText(stOptions.stEndpoint);
    }
    return strWhere + ", plug-in " + objLibrary.path();
}

}  // namespace

int main(int argc, char** argv) {
    ReceiverOptions stOptions;
    int iExit = parseReceiverOptions(argc, argv, stOptions);
    if (iExit >= 0) return iExit;

    std::string strError;
    LogRoute objLog;
    if (!objLog.install(stOptions.iLogLevel, stOptions.strLogFile, strError)) {
        complain(strError);
        return kExitFailure;
    }
    std::unique_ptr<PacketWriter> pWriter;
    if (!stOptions.strOut.empty()) {
        pWriter = openPacketWriter(stOptions.strOut, strError);
        if (!pWriter) {
            complain(strError);
            return kExitFailure;
        }
    }
    StatsJsonFile objStats;
    if (!stOptions.strStatsJson.empty() && !objStats.open(stOptions.strStatsJson, strError)) {
        complain(strError);
        return kExitFailure;
    }
    RtpForwarder objForwarder;
    if (stOptions.bForward && !objForwarder.open(stOptions, strError)) {
        complain(strError);
        return kExitFailure;
    }
    const std::string strPlugin = choosePluginPath(stOptions.strPlugin, strError);
    if (strPlugin.empty()) {
        complain(strError);
        return kExitNoPlugin;
    }
    qwhost::PluginLibrary objLibrary(strPlugin);
    if (!objLibrary.loaded()) {
        complain(objLibrary.error());
        return kExitNoPlugin;
    }
    installStopHandlers();

    qwtools::StreamCheck objCheck(stOptions.bCheckPayload);
    RunResult stResult;
    {
        qwhost::Source objSource = openSource(objLibrary, stOptions, strError);
        if (!objSource) {
            const std::string strSetup = objLog.setupCause();
            complain(strError + (strSetup.empty() ? "" : ": " + strSetup));
            return kExitOpenFailed;
        }
        if (!stOptions.bQuiet) std::fprintf(stderr, "qw-stream-receiver: %s\n", statusText(stOptions, objLibrary).c_str());
        Outputs stOutputs;
        stOutputs.pWriter = pWriter.get();
        stOutputs.pForwarder = stOptions.bForward ? &objForwarder : nullptr;
        stOutputs.pStats = stOptions.strStatsJson.empty() ? nullptr : &objStats;
        stOutputs.pCheck = &objCheck;
        ReceiveLoop objLoop(stOptions, objSource, objLog, stOutputs);
        stResult = objLoop.run();
        objSource.close();
    }  // deletes the source

    if (pWriter) {
        if (!pWriter->close() && stResult.iExit == kExitOk) {
            complain(pWriter->error());
            stResult.iExit = kExitFailure;
        }
        if (pWriter->truncated() > 0) {
            complain(std::to_string(pWriter->truncated()) + " packets longer than " +
                     std::to_string(kMaxUdpPayload) + " bytes were cut to fit one UDP datagram");
        }
    }
    if (stResult.stState.pCheck != nullptr && stResult.stState.pCheck->payloadErrors() > 0) {
        complain("payload check failed for " + std::to_string(stResult.stState.pCheck->payloadErrors()) +
                 " packets; the first: " + stResult.stState.pCheck->firstPayloadError());
    }
    objLog.remove();
    std::fputs(summaryLines(stResult.stState, stResult.pszStopped).c_str(), stdout);
    std::fflush(stdout);
    return stResult.iExit;
}
