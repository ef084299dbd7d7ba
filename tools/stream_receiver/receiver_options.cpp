#include "receiver_options.h"

#include <CLI/CLI.hpp>

#include <cstdio>

#include "cli_checks.h"
#include "cli_help.h"
#include "net_util.h"

namespace qwreceiver {

namespace {

// "udp://HOST:PORT" into stOut; an empty string on success.
std::string parseUdpUrl(const std::string& strText, qwtools::Endpoint& stOut) {
    const std::string strScheme = "udp://";
    if (strText.compare(0, strScheme.size(), strScheme) != 0) {
        return "expected udp://HOST:PORT, got '" + strText + "'";
    }
    return qwtools::parseEndpoint(strText.substr(strScheme.size()), false, 1, "", stOut);
}

// "PT" or "PT ENCODING/CLOCK[/CHANNELS]" of --sdp-rtpmap.
std::string parseRtpmap(const std::string& strText, ReceiverOptions& stOptions) {
    std::string::size_type pos = strText.find(' ');
    std::string strType = strText.substr(0, pos);
    bool bDigits = !strType.empty() && strType.size() <= 3 &&
                   strType.find_first_not_of("0123456789") == std::string::npos;
    unsigned long ulType = bDigits ? std::stoul(strType) : 1000;
    if (ulType > 127) return "expected 'PT' or 'PT ENCODING/CLOCK' (PT 0 to 127), got '" + strText + "'";
    stOptions.ulSdpPayloadType = (uint32_t)ulType;
    stOptions.strSdpEncoding = pos == std::string::npos ? std::string() : strText.substr(pos + 1);
    if (pos != std::string::npos && stOptions.strSdpEncoding.find('/') == std::string::npos) {
        return "the encoding needs its clock rate, as in 'H264/90000', got '" + stOptions.strSdpEncoding + "'";
    }
    return std::string();
}

}  // namespace

int parseReceiverOptions(int argc, char** argv, ReceiverOptions& stOptions) {
    CLI::App app{"Loads the TCP source plug-in as a host does, receives one stream through it and "
                 "reports what arrives.",
                 "qw-stream-receiver"};
    qwtools::usePlainHelp(app);
    app.set_version_flag("--version", "qw-stream-receiver " QW_VERSION);
    app.footer(
        "HOST is a dotted IPv4 address or a host name. Exit status: 0 after --count, --duration, "
        "a signal or the sender's close, with packets received; 1 when the output or log file "
        "fails or the plug-in returns an unexpected status; 2 for a bad command line; 3 when the "
        "plug-in cannot be loaded; 4 when the source cannot be created or opened; 5 when no packet "
        "came (--connect-timeout, --duration or the sender's close) or the connect attempts are "
        "used up, with the reason on stderr.\n");

    std::string strClient;
    std::string strServer;
    std::string strReconnect;
    std::string strForward;
    std::string strRtpmap;
    CLI::Option* pClient =
        app.add_option("--client", strClient, "Client role: connect to the sender at HOST:PORT")
            ->type_name("HOST:PORT");
    CLI::Option* pServer =
        app.add_option("--server", strServer,
                       "Server role: listen on PORT of every local address (the plug-in binds "
                       "0.0.0.0 whatever HOST says) and accept one sender")
            ->type_name("[HOST:]PORT");
    pClient->excludes(pServer);
    app.add_option("--local-port", stOptions.usLocalPort,
                   "Client role: local port to connect from, 0 to 65535 (default 0: any)")
        ->check(qwtools::wholeFromTo(0, 65535))
        ->type_name("PORT")
        ->excludes(pServer);
    std::string strPeer;
    app.add_option("--peer-address", strPeer,
                   "Server role: accept a sender only from this IPv4 address or name (default: "
                   "any); others are turned away and the next is awaited")
        ->type_name("HOST")
        ->excludes(pClient);
    app.add_option("--port-id", stOptions.ulPortId,
                   "Port ID of the source, 0 to 4294967295, printed in every log line (default 1)")
        ->check(qwtools::wholeFromTo(0, 0xFFFFFFFFUL))
        ->type_name("ID");
    app.add_option("--nat-mode", stOptions.ulNatMode,
                   "NAT mode: 1 sends the NAT probe each time the connection comes up (default 0: none)")
        ->check(qwtools::wholeFromTo(0, 0xFFFFFFFFUL))
        ->type_name("MODE");
    app.add_option("--nat-code", stOptions.strNatCode, "NAT code carried by the probe (16 bytes used)")
        ->type_name("TEXT");
    app.add_option("--reconnect", strReconnect,
                   "Reconnect after LIMIT + 1 failed receives in a row (0 keeps the plug-in's: "
                   "none), with a BUDGET of connect or accept attempts (0: no limit), each 0 to "
                   "4294967295. For a camera that restarts or vanishes: --reconnect 20:0. Without "
                   "it the run ends when the sender closes")
        ->type_name("LIMIT:BUDGET");
    app.add_option("--connect-timeout", stOptions.dConnectTimeout,
                   "Give up when no packet has come this many seconds after the open, or after a "
                   "lost connection (default 30; 0: wait for ever)")
        ->check(qwtools::secondsOrZero())
        ->type_name("SECONDS");
    app.add_option("--capacity", stOptions.ulCapacity,
                   "Packet buffer handed to each read, 1 to 16777216 bytes (default 65536, enough "
                   "for every frame)")
        ->check(qwtools::wholeFromTo(1, 16u * 1024 * 1024))
        ->type_name("BYTES");
    app.add_option("--log-level", stOptions.iLogLevel,
                   "Lowest level logged: 1 debug, 2 info, 3 warning, 4 error (default 2)")
        ->check(qwtools::wholeFromTo(1, 4))
        ->type_name("LEVEL");
    app.add_option("--log-file", stOptions.strLogFile,
                   "Write the log to this file instead of stderr (64 MiB, then rotated; 4 old "
                   "files kept)")
        ->type_name("PATH");
    app.add_option("--out", stOptions.strOut,
#if defined(QW_HAVE_PCAP)
                   "Write the packets to FILE: .pcap as UDP datagrams, .mpg or .ps as raw bytes, "
                   "else length-prefixed records")
#else
                   "Write the packets to FILE: .mpg or .ps as raw bytes, else length-prefixed "
                   "records (.pcap output is left out of this build: no libpcap)")
#endif
        ->type_name("FILE");
    app.add_option("--count", stOptions.ullCount, "Stop after this many packets, at least 1")
        ->check(qwtools::positiveWhole())
        ->type_name("N");
    app.add_option("--duration", stOptions.dDuration, "Stop this many seconds after the open (above 0)")
        ->check(qwtools::positiveSeconds())
        ->type_name("SECONDS");
    app.add_option("--stats-json", stOptions.strStatsJson,
                   "Write one JSON line a second to FILE: packets, bytes, bit rate, time-outs, "
                   "failures, reconnects, RTP loss; and a last one at the end")
        ->type_name("FILE");
    app.add_flag("--check-payload", stOptions.bCheckPayload,
                 "Check each packet's payload against the synthetic stream of qw-stream-feeder "
                 "(default: when the first packet carries it)");
    app.add_option("--forward", strForward,
                   "Send each packet received as one UDP datagram to HOST:PORT, for a player")
        ->type_name("udp://HOST:PORT");
    CLI::Option* pSdp =
        app.add_option("--sdp", stOptions.strSdp,
                       "Write the SDP of the --forward stream to FILE (for ffplay or VLC)")
            ->type_name("FILE");
    app.add_option("--sdp-rtpmap", strRtpmap,
                   "Payload type of the SDP, 0 to 127, and its encoding (default '96 H264/90000'; "
                   "the static types of RFC 3551 need no encoding)")
        ->type_name("'PT [ENCODING/CLOCK]'")
        ->needs(pSdp);
    app.add_option("--plugin", stOptions.strPlugin,
                   "Plug-in to load (default: the one installed beside this program, else the "
                   "one of its build tree)")
        ->type_name("PATH");
    app.add_flag("--quiet", stOptions.bQuiet, "No progress line and no status messages; the summary "
                                              "is still printed");

    try {
        app.parse(argc, argv);
        if (pClient->count() == 0 && pServer->count() == 0) {
            throw CLI::RequiredError("one of --client HOST:PORT or --server [HOST:]PORT");
        }
        stOptions.bServer = pServer->count() > 0;
        std::string strError =
            stOptions.bServer
                ? qwtools::parseEndpoint(strServer, true, 1, "0.0.0.0", stOptions.stEndpoint)
                : qwtools::parseEndpoint(strClient, false, 1, "", stOptions.stEndpoint);
        if (!strError.empty()) {
            throw CLI::ValidationError(stOptions.bServer ? "--server" : "--client", strError);
        }
        if (!strPeer.empty()) {
            if (!stOptions.bServer) throw CLI::ValidationError("--peer-address", "is for the server role: give --server");
            strError = qwtools::resolveIpv4(strPeer, stOptions.strPeerIp);
            if (!strError.empty()) throw CLI::ValidationError("--peer-address", strError);
        }
        if (!strReconnect.empty()) {
            strError = qwtools::parseNumberPair(strReconnect, stOptions.ulRecvFailLimit,
                                                stOptions.ulConnectBudget);
            if (!strError.empty()) throw CLI::ValidationError("--reconnect", strError);
            stOptions.bReconnect = true;
        }
        if (!strForward.empty()) {
            strError = parseUdpUrl(strForward, stOptions.stForward);
            if (!strError.empty()) throw CLI::ValidationError("--forward", strError);
            stOptions.bForward = true;
        }
        if (!stOptions.strSdp.empty() && !stOptions.bForward) {
            throw CLI::ValidationError("--sdp", "describes the --forward stream: give --forward udp://HOST:PORT");
        }
        if (!strRtpmap.empty()) {
            strError = parseRtpmap(strRtpmap, stOptions);
            if (!strError.empty()) throw CLI::ValidationError("--sdp-rtpmap", strError);
        }
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e) == 0 ? kExitOk : kExitUsage;  // --help, --version
        std::fprintf(stderr, "qw-stream-receiver: %s\nRun with --help for more information.\n", e.what());
        return kExitUsage;
    }
    return -1;
}

}  // namespace qwreceiver
