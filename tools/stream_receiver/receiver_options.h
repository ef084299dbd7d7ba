// Command line of qw-stream-receiver.
#ifndef QW_RECEIVER_OPTIONS_H
#define QW_RECEIVER_OPTIONS_H

#include <cstdint>
#include <string>

#include "endpoint.h"

namespace qwreceiver {

// Exit status of the receiver.
enum ExitCode {
    kExitOk = 0,
    kExitFailure = 1,      // output or log file, or an unexpected status
    kExitUsage = 2,        // bad command line
    kExitNoPlugin = 3,     // the plug-in cannot be loaded
    kExitOpenFailed = 4,   // the source cannot be created, configured or opened
    kExitNoStream = 5,     // no packet came
    kExitStreamLost = 6,   // packets came, then the connection was lost and not made again
};

// The plug-in's attempt budget when the host sets none.
constexpr uint32_t kPluginConnectBudget = 2400;

struct ReceiverOptions {
    bool bServer = false;          // --server, else --client
    qwtools::Endpoint stEndpoint;  // remote (client role) or local (server role) address
    uint16_t usLocalPort = 0;      // --local-port, client role
    std::string strPeerIp;         // --peer-address, server role: the one sender address accepted
    uint32_t ulPortId = 1;
    uint32_t ulNatMode = 0;
    std::string strNatCode;
    bool bReconnect = false;       // --reconnect given
    uint32_t ulRecvFailLimit = 0;
    uint32_t ulConnectBudget = 0;
    uint32_t ulCapacity = 65536;
    int iLogLevel = 0;             // 0: the logging library's default
    std::string strLogFile;
    std::string strOut;
    std::string strPlugin;         // empty: the default places
    uint64_t ullCount = 0;         // 0: no limit
    double dDuration = 0;          // 0: no limit
    bool bQuiet = false;
    double dConnectTimeout = 30;   // seconds without a packet before giving up; 0: for ever
    std::string strStatsJson;      // --stats-json FILE
    bool bCheckPayload = false;    // --check-payload: the feeder's synthetic payload
    bool bForward = false;         // --forward udp://HOST:PORT
    qwtools::Endpoint stForward;
    std::string strSdp;            // --sdp FILE
    uint32_t ulSdpPayloadType = 96;
    std::string strSdpEncoding;    // e.g. "H264/90000"; empty: from the payload type
};

// Parses the command line. Returns -1 when the receiver should run, else the
// exit code (0 after --help, kExitUsage after a bad command line, with the
// message already printed).
int parseReceiverOptions(int argc, char** argv, ReceiverOptions& stOptions);

}  // namespace qwreceiver

#endif
