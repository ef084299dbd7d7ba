#include "receiver_options.h"

#include <CLI/CLI.hpp>

#include "cli_checks.h"

namespace qwreceiver {

int parseReceiverOptions(int argc, char** argv, ReceiverOptions& stOptions) {
    CLI::App app{"Loads the TCP source plug-in as a host does, receives one stream through it and "
                 "reports what arrives.",
                 "qw-stream-receiver"};
    app.set_version_flag("--version", "qw-stream-receiver " QW_VERSION);
    app.footer(
        "Exit status: 0 after --count, --duration or a signal; 1 when the output or log file "
        "fails or the plug-in returns an unexpected status; 2 for a bad command line; 3 when the "
        "plug-in cannot be loaded; 4 when the source cannot be created or opened.\n");

    std::string strClient;
    std::string strServer;
    std::string strReconnect;
    CLI::Option* pClient =
        app.add_option("--client", strClient, "Client role: connect to the sender at IP:PORT")
            ->type_name("IP:PORT");
    CLI::Option* pServer =
        app.add_option("--server", strServer,
                       "Server role: listen on [IP:]PORT and accept one sender")
            ->type_name("[IP:]PORT");
    pClient->excludes(pServer);
    app.add_option("--local-port", stOptions.usLocalPort,
                       "Client role: local port to connect from (default: any)")
            ->excludes(pServer);
    app.add_option("--port-id", stOptions.ulPortId, "Port ID of the source (printed in every log line)")
        ->capture_default_str();
    app.add_option("--nat-mode", stOptions.ulNatMode,
                   "NAT mode: 1 sends the NAT probe each time the connection comes up")
        ->capture_default_str();
    app.add_option("--nat-code", stOptions.strNatCode, "NAT code carried by the probe (16 bytes used)")
        ->type_name("TEXT");
    app.add_option("--reconnect", strReconnect,
                   "Receive failures before a reconnect (0 keeps the plug-in's: none) and the "
                   "budget of connect or accept attempts (0: no limit). For a camera that "
                   "restarts or vanishes: --reconnect 20:0")
        ->type_name("LIMIT:BUDGET");
    app.add_option("--capacity", stOptions.ulCapacity, "Packet buffer handed to each read, in bytes")
        ->check(CLI::Range(1u, 16u * 1024 * 1024))
        ->capture_default_str();
    app.add_option("--log-level", stOptions.iLogLevel,
                   "Lowest level logged: 1 debug, 2 info, 3 warning, 4 error (default: 2)")
        ->check(CLI::Range(1, 4));
    app.add_option("--log-file", stOptions.strLogFile, "Write the log to this file instead of stderr")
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
    app.add_option("--count", stOptions.ullCount, "Stop after this many packets")
        ->check(qwtools::positiveWhole())
        ->type_name("N");
    app.add_option("--duration", stOptions.dDuration, "Stop this many seconds after the open")
        ->check(qwtools::positiveSeconds())
        ->type_name("SECONDS");
    app.add_option("--plugin", stOptions.strPlugin,
                   "Plug-in to load (default: the one installed beside this program, else the "
                   "one of its build tree)")
        ->type_name("PATH");
    app.add_flag("--quiet", stOptions.bQuiet, "No progress line and no status messages; the summary "
                                              "is still printed");

    try {
        app.parse(argc, argv);
        if (pClient->count() == 0 && pServer->count() == 0) {
            throw CLI::RequiredError("one of --client IP:PORT or --server [IP:]PORT");
        }
        stOptions.bServer = pServer->count() > 0;
        std::string strError =
            stOptions.bServer
                ? qwtools::parseEndpoint(strServer, true, 1, "0.0.0.0", stOptions.stEndpoint)
                : qwtools::parseEndpoint(strClient, false, 1, "", stOptions.stEndpoint);
        if (!strError.empty()) {
            throw CLI::ValidationError(stOptions.bServer ? "--server" : "--client", strError);
        }
        if (!strReconnect.empty()) {
            strError = qwtools::parseNumberPair(strReconnect, stOptions.ulRecvFailLimit,
                                                stOptions.ulConnectBudget);
            if (!strError.empty()) throw CLI::ValidationError("--reconnect", strError);
            stOptions.bReconnect = true;
        }
    } catch (const CLI::ParseError& e) {
        int iCode = app.exit(e);
        return iCode == 0 ? kExitOk : kExitUsage;
    }
    return -1;
}

}  // namespace qwreceiver
