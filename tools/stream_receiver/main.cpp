// qw-stream-receiver: a host for the TCP source plug-in. It loads the
// plug-in with dlopen, creates and configures one source from its command
// line, opens it and calls readDataPacket in a loop, writing the packets to
// --out, until --count, --duration or a signal; then it closes and deletes
// the source and prints a one-line summary.
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "packet_writers.h"
#include "plugin_source.h"
#include "qw_write_log.h"
#include "receive_report.h"
#include "receiver_options.h"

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

struct RunResult {
    ReceiveCounts stCounts;
    double dSeconds = 0;
    uint32_t ulBitRate = 0;
    const char* pszStopped = "signal";
    int iExit = kExitOk;
};

// The host's main loop: one readDataPacket after another until a limit or a
// signal; the progress line and the output file are refreshed once a second.
RunResult receive(const ReceiverOptions& stOptions, SourceSession& objSource, PacketWriter* pWriter) {
    RunResult stResult;
    std::vector<uint8_t> vecPacket(stOptions.ulCapacity);
    ProgressLine objProgress(!stOptions.bQuiet && ::isatty(STDERR_FILENO) == 1);
    const Clock::time_point tStart = Clock::now();
    const Clock::time_point tEnd =
        stOptions.dDuration > 0
            ? tStart + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(stOptions.dDuration))
            : Clock::time_point::max();
    Clock::time_point tNextTick = tStart + std::chrono::seconds(1);

    while (g_iStopSignal == 0) {
        CMediaPacket objPacket(vecPacket.data(), (uint32_t)vecPacket.size());
        uint32_t ulResult = objSource.read(objPacket);
        if (ulResult == ERR_OK) {
            ++stResult.stCounts.ullPackets;
            stResult.stCounts.ullBytes += objPacket.getDataLen();
            if (pWriter != nullptr) {
                timeval stNow;
                ::gettimeofday(&stNow, nullptr);
                if (!pWriter->write(vecPacket.data(), objPacket.getDataLen(), stNow)) {
                    complain(pWriter->error());
                    stResult.pszStopped = "write-error";
                    stResult.iExit = kExitFailure;
                    break;
                }
            }
            if (stOptions.ullCount != 0 && stResult.stCounts.ullPackets >= stOptions.ullCount) {
                stResult.pszStopped = "count";
                break;
            }
        } else if (ulResult == ERR_TIMEOUT) {
            ++stResult.stCounts.ullTimeouts;
        } else if (ulResult == ERR_READ_FAIL) {
            ++stResult.stCounts.ullReadFailures;
        } else {
            complain("readDataPacket returned " + std::to_string(ulResult) + " (" +
                     statusName(ulResult) + ")");
            stResult.pszStopped = "error";
            stResult.iExit = kExitFailure;
            break;
        }

        Clock::time_point tNow = Clock::now();
        if (tNow >= tEnd) {
            stResult.pszStopped = "duration";
            break;
        }
        if (tNow >= tNextTick) {
            tNextTick = tNow + std::chrono::seconds(1);
            objProgress.show(stResult.stCounts, objSource.bitRate());
            if (pWriter != nullptr && !pWriter->flush()) {
                complain(pWriter->error());
                stResult.pszStopped = "write-error";
                stResult.iExit = kExitFailure;
                break;
            }
        }
    }
    stResult.ulBitRate = objSource.bitRate();
    stResult.dSeconds = std::chrono::duration<double>(Clock::now() - tStart).count();
    objProgress.end();
    return stResult;
}

}  // namespace

int main(int argc, char** argv) {
    ReceiverOptions stOptions;
    int iExit = parseReceiverOptions(argc, argv, stOptions);
    if (iExit >= 0) return iExit;

    if (stOptions.iLogLevel != 0) CQWWriteLog::setMinLevel((tagQwLogLevel)stOptions.iLogLevel);
    if (!stOptions.strLogFile.empty() &&
        !CQWWriteLog::setLogFile(stOptions.strLogFile.c_str(), 64u << 20, 4)) {
        complain("cannot open the log file " + stOptions.strLogFile);
        return kExitFailure;
    }
    std::string strError;
    std::unique_ptr<PacketWriter> pWriter;
    if (!stOptions.strOut.empty()) {
        pWriter = openPacketWriter(stOptions.strOut, strError);
        if (!pWriter) {
            complain(strError);
            return kExitFailure;
        }
    }
    PluginModule objModule;
    if (!objModule.load(stOptions.strPlugin, strError)) {
        complain(strError);
        return kExitNoPlugin;
    }
    installStopHandlers();

    RunResult stResult;
    {
        SourceSession objSource(objModule);
        if (!objSource.open(stOptions, strError)) {
            complain(strError);
            return kExitOpenFailed;
        }
        if (!stOptions.bQuiet) {
            std::fprintf(stderr, "qw-stream-receiver: %s %s:%u, plug-in %s\n",
                         stOptions.bServer ? "listening on" : "connecting to",
                         stOptions.stEndpoint.strIp.c_str(), (unsigned)stOptions.stEndpoint.usPort,
                         objModule.path().c_str());
        }
        stResult = receive(stOptions, objSource, pWriter.get());
    }  // closes and deletes the source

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
    std::printf("%s\n", summaryLine(stResult.stCounts, stResult.dSeconds, stResult.ulBitRate,
                                    stResult.pszStopped)
                            .c_str());
    std::fflush(stdout);
    if (!stOptions.strLogFile.empty()) CQWWriteLog::setLogFile("", 0, 0);  // closes the file
    return stResult.iExit;
}
