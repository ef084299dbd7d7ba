// qw-stream-receiver on its own: bad command lines, plug-ins that cannot be
// loaded, opens that fail, options that must reach the source, signals,
// and the progress line on a terminal. Peers are the test's own sockets or
// the feeder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>

#include <csignal>
#include <set>
#include <sstream>

#include "frames.h"
#include "loopback.h"
#include "synthetic_rtp.h"
#include "tool_outputs.h"
#include "tool_process.h"

using namespace qwtest;

namespace {

// Both paths come from macros set by the build, so the tests run the real executables as child
// processes and judge them by exit status, stdout, stderr and the files they leave.
const std::string kReceiver = QW_RECEIVER_PATH;
const std::string kFeeder = QW_FEEDER_PATH;

std::string local(uint16_t usPort) { return "127.0.0.1:" + std::to_string(usPort); }

// Puts a space before each argument, so the result can be appended straight to the tool's name in
// a trace: {"--server", "9"} gives " --server 9", and an empty list gives "".
std::string joined(const std::vector<std::string>& vecArgs) {
    std::string strLine;
    for (const std::string& s : vecArgs) strLine += " " + s;
    return strLine;
}


}  // namespace

// Runs the receiver once per case and waits for it to end by itself. Status 2 is the one for a bad
// command line; the tests below expect 1 for a file that cannot be created, 3 for a plug-in, 4 for
// a failed open, 5 for no packet and 6 for a stream that did not come back.
TEST(ReceiverCommandLine, RejectsBadArgumentsWithAReason) {
    // A well-formed address, so that what stands beside it is the thing to be rejected. Nobody has
    // to listen there, as these runs must end before a connection matters.
    const std::string c = "127.0.0.1:9";
    struct Case {
        std::vector<std::string> vecArgs;
        std::string strMessage;
    };
    // Each message is looked for as a part of stderr, so a short one such as "excludes" leaves the
    // rest of the wording free. Limits are tried just outside the range: port 0, and a capacity of
    // 16777217 where 16777216 is the largest allowed. Names under .invalid are reserved and never
    // resolve, which makes the lookup failures repeatable.
    const std::vector<Case> vecCases = {
        {{}, "--client HOST:PORT or --server [HOST:]PORT"},
        {{"--client", c, "--server", "9"}, "excludes"},
        {{"--client", "127.0.0.1"}, "expected HOST:PORT"},
        {{"--client", "127.0.0.1:0"}, "not a port number from 1 to 65535"},
        {{"--client", "no-such-host.invalid:80"}, "--client: cannot resolve 'no-such-host.invalid': "},
        {{"--server", "0"}, "not a port number from 1 to 65535"},
        {{"--server", "9", "--local-port", "5"}, "excludes"},
        {{"--client", c, "--local-port", "70000"}, "--local-port"},
        {{"--client", c, "--log-level", "5"}, "--log-level"},
        {{"--client", c, "--log-level", "0"}, "--log-level"},
        {{"--client", c, "--capacity", "0"}, "--capacity"},
        {{"--client", c, "--reconnect", "3"}, "--reconnect: expected two unsigned numbers"},
        {{"--client", c, "--reconnect", "3:-1"}, "--reconnect: expected two unsigned numbers"},
        {{"--client", c, "--count", "0"}, "--count: '0' is not a whole number of at least 1"},
        {{"--client", c, "--duration", "soon"}, "--duration: 'soon' is not a number of seconds above 0"},
        {{"--client", c, "--nat-mode", "-1"}, "--nat-mode"},
        {{"--client", c, "--port-id", "x"}, "--port-id"},
        {{"--client", c, "--unknown"}, "--unknown"},
        {{"--client", c, "--capacity", "16777217"}, "--capacity: '16777217' is not a whole number from 1 to 16777216"},
        {{"--client", c, "--connect-timeout", "-2"}, "--connect-timeout: '-2' is not a number of seconds from 0 up"},
        {{"--client", c, "--forward", "127.0.0.1:5004"}, "--forward: expected udp://HOST:PORT"},
        {{"--client", c, "--forward", "udp://no-such-host.invalid:5004"}, "--forward: cannot resolve"},
        {{"--client", c, "--sdp", "x.sdp"}, "--sdp: describes the --forward stream"},
        {{"--client", c, "--forward", "udp://127.0.0.1:5004", "--sdp", "x.sdp", "--sdp-rtpmap", "200"},
         "--sdp-rtpmap: expected 'PT' or 'PT ENCODING/CLOCK'"},
        {{"--client", c, "--forward", "udp://127.0.0.1:5004", "--sdp", "x.sdp", "--sdp-rtpmap", "96 H264"},
         "--sdp-rtpmap: the encoding needs its clock rate"},
        {{"--client", c, "--sdp-rtpmap", "33"}, "--sdp-rtpmap requires --sdp"},
        {{"--client", c, "--peer-address", "127.0.0.2"}, "--peer-address"},
        {{"--server", "9", "--peer-address", "no-such-host.invalid"}, "--peer-address: cannot resolve"},
    };
    for (const Case& stCase : vecCases) {
        SCOPED_TRACE("qw-stream-receiver" + joined(stCase.vecArgs));
        ToolProcess objReceiver(kReceiver, stCase.vecArgs);
        ASSERT_TRUE(objReceiver.wait());
        EXPECT_EQ(objReceiver.exitCode(), 2);
        EXPECT_NE(objReceiver.err().find(stCase.strMessage), std::string::npos) << objReceiver.err();
        // rfind with position 0 can match at the very start and nowhere else, so this checks that
        // stderr begins with the tool's name.
        EXPECT_EQ(objReceiver.err().rfind("qw-stream-receiver: ", 0), 0u) << objReceiver.err();
        // "packets=" is a field of the summary line; without it on stdout, no run was reported for
        // a command line that was refused.
        EXPECT_EQ(objReceiver.out().find("packets="), std::string::npos);
    }
}

// Help is a success: status 0, with the text on stdout rather than stderr. The list is kept by
// hand, so an option added to the receiver is covered here once its name is added too.
TEST(ReceiverCommandLine, HelpListsEveryOption) {
    ToolProcess objReceiver(kReceiver, {"--help"});
    ASSERT_TRUE(objReceiver.wait());
    EXPECT_EQ(objReceiver.exitCode(), 0);
    for (const char* pszOption :
         {"--client", "--server", "--local-port", "--port-id", "--nat-mode", "--nat-code", "--reconnect",
          "--capacity", "--log-level", "--log-file", "--out", "--count", "--duration", "--plugin", "--quiet",
          "--connect-timeout", "--stats-json", "--check-payload", "--forward", "--sdp", "--sdp-rtpmap",
          "--peer-address"}) {
        EXPECT_NE(objReceiver.out().find(pszOption), std::string::npos) << pszOption;
    }
}

// Three stages of loading fail in turn: the path does not exist, the file exists but is no shared
// library, and a library loads but lacks the entry point createSourceFilter. All three end with
// status 3.
TEST(ReceiverPlugin, ReportsAPluginThatCannotBeLoaded) {
    ScratchDir objDir;
    // Plain text under a .so name: the file can be opened, so the failure must come from its
    // content and not from a missing path.
    writeFile(objDir.file("not_a_library.so"), Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    struct Case {
        std::string strPlugin;
        std::string strMessage;
    };
    // The first two messages stop after the colon because the reason that follows is left open.
    // The third is the receiver's own sentence and is checked up to its line end.
    const std::vector<Case> vecCases = {
        {"/nonexistent/qw_tcp_source.so", "qw-stream-receiver: cannot load /nonexistent/qw_tcp_source.so: "},
        {objDir.file("not_a_library.so"), "qw-stream-receiver: cannot load " + objDir.file("not_a_library.so") + ": "},
        {QW_NOT_A_PLUGIN_PATH, std::string("qw-stream-receiver: ") + QW_NOT_A_PLUGIN_PATH +
                                   " does not export createSourceFilter\n"},
    };
    for (const Case& stCase : vecCases) {
        SCOPED_TRACE(stCase.strPlugin);
        ToolProcess objReceiver(kReceiver, {"--client", "127.0.0.1:9", "--plugin", stCase.strPlugin});
        ASSERT_TRUE(objReceiver.wait());
        EXPECT_EQ(objReceiver.exitCode(), 3);
        EXPECT_NE(objReceiver.err().find(stCase.strMessage), std::string::npos) << objReceiver.err();
    }
}

// Both roles need a local port: the server to listen on, the client to connect from when
// --local-port is given. With that port taken, opening the source fails at once with status 4, and
// no connection is attempted for the reason to be mixed up with.
TEST(ReceiverOpen, ReportsAnOpenThatFails) {
    // It has to live through both runs; once it is destroyed the port is free and the opens could
    // succeed.
    Listener objBusy;  // holds the port both cases need
    // The vector type is spelled out for each element because a range-for cannot deduce the
    // element type from nested braces alone.
    for (const std::vector<std::string>& vecArgs :
         {std::vector<std::string>{"--server", local(objBusy.port())},
          std::vector<std::string>{"--client", "127.0.0.1:9", "--local-port", std::to_string(objBusy.port())}}) {
        SCOPED_TRACE("qw-stream-receiver" + joined(vecArgs));
        ToolProcess objReceiver(kReceiver, vecArgs);
        ASSERT_TRUE(objReceiver.wait());
        EXPECT_EQ(objReceiver.exitCode(), 4);
        // The error number is taken from EADDRINUSE while the text before it is fixed, so the
        // message must carry both the system's wording and its code.
        EXPECT_NE(objReceiver.err().find("qw-stream-receiver: openDestSource failed with 14301 (ERR_OPEN_SOURCE_FAIL): "
                                         "Address already in use (system error " + std::to_string(EADDRINUSE) + ")\n"),
                  std::string::npos)
            << objReceiver.err();
        // A source that never opened has no run to sum up, so even the summary line is absent.
        EXPECT_EQ(objReceiver.out(), "");
    }
}

// Every case must end with status 1. Nobody listens on the client's port either, so a run that got
// past the file would end with another status, such as 5 for no packet.
TEST(ReceiverFiles, ReportsFilesItCannotCreate) {
    ScratchDir objDir;
    writeFile(objDir.file("plain"), Bytes{1});
    // Using a regular file as a folder fails with "Not a directory" for any user, root included,
    // whereas a folder without write permission would not stop root.
    const std::string strUnder = objDir.file("plain") + "/";  // a file is no directory
    struct Case {
        const char* pszOption;
        std::string strPath;
    };
    // Three suffixes are tried for --out, so that each kind of name reports the failure in the
    // same way as the log file does.
    const std::vector<Case> vecCases = {
        {"--out", strUnder + "x.pcap"},
        {"--out", strUnder + "x.mpg"},
        {"--out", strUnder + "x.qwp"},
        {"--log-file", strUnder + "x.log"},
    };
    for (const Case& stCase : vecCases) {
        SCOPED_TRACE(std::string(stCase.pszOption) + " " + stCase.strPath);
        ToolProcess objReceiver(kReceiver, {"--client", "127.0.0.1:9", stCase.pszOption, stCase.strPath});
        ASSERT_TRUE(objReceiver.wait());
        EXPECT_EQ(objReceiver.exitCode(), 1);
        const std::string& strErr = objReceiver.err();
        // The first hit is kept so that a second search can start one character after it; finding
        // the path again would mean that two layers of the message both added it.
        std::string::size_type pos = strErr.find(stCase.strPath);
        ASSERT_NE(pos, std::string::npos) << strErr;
        EXPECT_EQ(strErr.find(stCase.strPath, pos + 1), std::string::npos) << "the path is named once: " << strErr;
        EXPECT_NE(strErr.find(stCase.strPath + ": Not a directory\n"), std::string::npos) << strErr;
    }
}

// The options reach the source: the local port it connects from, the NAT
// probe and its code, the port ID in the log, the log file, the count.
TEST(ReceiverOptions, ConfigureTheSourceAsGiven) {
    ScratchDir objDir;
    Listener objSender;
    uint16_t usLocalPort = freePort();
    // The NAT code is 18 letters long, two more than the probe below carries. --count 3 lets the
    // receiver end by itself after the third packet, which the wait for the closed connection
    // relies on.
    ToolProcess objReceiver(kReceiver, {"--client", local(objSender.port()), "--local-port",
                                        std::to_string(usLocalPort), "--nat-mode", "1", "--nat-code",
                                        "ABCDEFGHIJKLMNOPQR", "--port-id", "77", "--log-file",
                                        objDir.file("receiver.log"), "--count", "3", "--out",
                                        objDir.file("packets.qwp"), "--quiet"});
    Fd objPeer = objSender.accept(std::chrono::milliseconds(20000));
    ASSERT_TRUE(objPeer.valid()) << objReceiver.err();
    sockaddr_in stPeer;
    socklen_t ulLen = sizeof stPeer;
    // The peer's address as seen from the accepted socket shows which port the receiver bound. It
    // is in network byte order, hence the ntohs before the comparison with usLocalPort.
    ASSERT_EQ(::getpeername(objPeer.get(), reinterpret_cast<sockaddr*>(&stPeer), &ulLen), 0);
    EXPECT_EQ(ntohs(stPeer.sin_port), usLocalPort);

    // The 28 bytes are 10 fixed ones, 16 of the code and 2 zeros. Of "ABCDEFGHIJKLMNOPQR" the
    // letters A to P are expected and Q and R are cut off, so an overlong code must not make the
    // probe longer.
    Bytes vecProbe = recvExact(objPeer.get(), 28);
    Bytes vecExpected{0x24, 0x00, 0x00, 0x18, 0xFF, 0xFD, 0x00, 0x18, 0x00, 0x01};
    for (char c : std::string("ABCDEFGHIJKLMNOP")) vecExpected.push_back((uint8_t)c);
    vecExpected.insert(vecExpected.end(), {0x00, 0x00});
    EXPECT_EQ(vecProbe, vecExpected);

    // One ordinary payload, one of 1400 bytes and one of a single byte. Their number matches
    // --count, and none has to be an RTP packet, since the output is compared byte for byte.
    std::vector<Bytes> vecPayloads = {Bytes{1, 2, 3}, Bytes(1400, 0x5A), Bytes{9}};
    for (const Bytes& vecPayload : vecPayloads) ASSERT_TRUE(sendAll(objPeer.get(), dollarFrame(vecPayload)));
    // The test keeps its own end open, so the end of the connection seen here is the receiver
    // closing after its third packet.
    EXPECT_TRUE(waitPeerClosed(objPeer.get(), std::chrono::milliseconds(20000)));
    ASSERT_TRUE(objReceiver.wait());
    EXPECT_EQ(objReceiver.exitCode(), 0) << objReceiver.err();
    EXPECT_EQ(summaryNumber(summaryFields(objReceiver.out(), "qw-stream-receiver:"), "packets"), 3);
    // Comparing whole vectors checks the number, order, lengths and content of the packets at
    // once; a joined or split frame would show up here.
    EXPECT_EQ(readLengthPrefixedFile(objDir.file("packets.qwp")), vecPayloads);

    std::string strLog;
    for (uint8_t b : readFile(objDir.file("receiver.log"))) strLog += (char)b;
    // The port ID is part of the log text, so "[PortID: 77]" proves that --port-id arrived;
    // without the option the entries say "[PortID: 1]", as other tests here expect.
    EXPECT_NE(strLog.find("[CTcpNetSource::readDataPacket] [PortID: 77] already receive one packet."),
              std::string::npos)
        << strLog;
}

// Both tools name themselves and their release on --version (the manual
// pages are made from it and from --help).
TEST(ToolsCommandLine, VersionNamesTheToolAndItsRelease) {
    for (const auto& stTool : {std::make_pair(kReceiver, std::string("qw-stream-receiver")),
                               std::make_pair(kFeeder, std::string("qw-stream-feeder"))}) {
        SCOPED_TRACE(stTool.second);
        ToolProcess objTool(stTool.first, {"--version"});
        ASSERT_TRUE(objTool.wait());
        EXPECT_EQ(objTool.exitCode(), 0);
        // An exact match: one line holding the name and the release, and nothing else on either
        // stream, so that a script can read it.
        EXPECT_EQ(objTool.out(), stTool.second + " " + QW_VERSION + "\n");
        EXPECT_EQ(objTool.err(), "");
    }
}

// --quiet silences the receiver's own status line (and the progress line),
// not the plug-in's log, which --log-level or --log-file govern; the summary
// comes either way.
TEST(ReceiverOptions, QuietSilencesTheReceiverNotThePluginLog) {
    // The same one-packet run is made with and without --quiet, and just the check on the status
    // line differs between the two.
    for (bool bQuiet : {false, true}) {
        SCOPED_TRACE(bQuiet ? "--quiet" : "not quiet");
        uint16_t usPort = freePort();
        std::vector<std::string> vecArgs = {"--server", local(usPort), "--count", "1"};
        if (bQuiet) vecArgs.push_back("--quiet");
        ToolProcess objReceiver(kReceiver, vecArgs);
        // The receiver is a separate process and may not be listening yet when this line is
        // reached, so the connect is given up to 20 seconds.
        Fd objPeer = connectWithin(usPort, std::chrono::milliseconds(20000));
        ASSERT_TRUE(objPeer.valid());
        ASSERT_TRUE(sendAll(objPeer.get(), dollarFrame(Bytes{1, 2, 3})));
        ASSERT_TRUE(objReceiver.wait());
        EXPECT_EQ(objReceiver.exitCode(), 0) << objReceiver.err();
        // Both sides are booleans: the status line must be there without --quiet and missing with
        // it. Either mismatch fails.
        EXPECT_EQ(objReceiver.err().find("qw-stream-receiver: listening on") != std::string::npos, !bQuiet)
            << objReceiver.err();
        // No --log-file is given, so the plug-in's log goes to stderr, at the default level, in
        // both runs.
        EXPECT_NE(objReceiver.err().find(" INFO code=0 "), std::string::npos) << objReceiver.err();
        // The accepted connection's notice, level 4 with code 0, is no error.
        EXPECT_NE(objReceiver.err().find(" INFO code=0 module=0x06000002 tcp_connect_obj:"), std::string::npos)
            << objReceiver.err();
        EXPECT_EQ(objReceiver.err().find(" ERROR code=0 "), std::string::npos) << objReceiver.err();
        EXPECT_NE(objReceiver.err().find("[PortID: 1] already receive one packet."), std::string::npos)
            << objReceiver.err();
        EXPECT_EQ(summaryNumber(summaryFields(objReceiver.out(), "qw-stream-receiver:"), "packets"), 1);
    }
}

// The log level filters what the plug-in writes; the default lets level 2
// (the first-data notice) and the notices written at INFO through, level 4
// does not.
TEST(ReceiverOptions, LogLevelReachesTheLoggingLibrary) {
    // The empty string stands for leaving --log-level out, which tests the default; "4" is passed
    // on as it is.
    for (const char* pszLevel : {"", "4"}) {
        SCOPED_TRACE(std::string("--log-level ") + pszLevel);
        ScratchDir objDir;
        uint16_t usPort = freePort();
        std::vector<std::string> vecArgs = {"--server", local(usPort), "--count", "1", "--log-file",
                                            objDir.file("receiver.log"), "--quiet"};
        // The option is added just for a non-empty level, because an empty value would be a bad
        // command line and not the default.
        if (pszLevel[0] != '\0') vecArgs.insert(vecArgs.end(), {"--log-level", pszLevel});
        ToolProcess objReceiver(kReceiver, vecArgs);
        Fd objPeer = connectWithin(usPort, std::chrono::milliseconds(20000));
        ASSERT_TRUE(objPeer.valid());
        ASSERT_TRUE(sendAll(objPeer.get(), dollarFrame(Bytes{1, 2, 3, 4, 5})));
        ASSERT_TRUE(objReceiver.wait());
        EXPECT_EQ(objReceiver.exitCode(), 0) << objReceiver.err();
        std::string strLog;
        for (uint8_t b : readFile(objDir.file("receiver.log"))) strLog += (char)b;
        // Notices are written at INFO: level 4 keeps them out, as it keeps out
        // the first-data notice.
        EXPECT_EQ(strLog.find("Success to establish Tcp connect.") != std::string::npos, pszLevel[0] == '\0') << strLog;
        EXPECT_EQ(strLog.find("already receive one packet.") != std::string::npos, pszLevel[0] == '\0') << strLog;
    }
}

// "--reconnect LIMIT:BUDGET" reaches setReconnectParam in that order: with a
// budget of 1 the plug-in gives up connecting to a port where nobody listens
// within the second, and the receiver with it; with its own budget of 2400
// it does not, and the run ends by --duration with nothing received.
TEST(ReceiverOptions, ReconnectBudgetReachesTheSource) {
    // A port that was just free and that nobody listens on, so each connect is refused at once and
    // several attempts fit into one second.
    uint16_t usNobody = freePort();
    for (bool bBudget : {true, false}) {
        SCOPED_TRACE(bBudget ? "--reconnect 0:1" : "no --reconnect");
        ScratchDir objDir;
        // Level 1 is needed because the record that tells of the used-up budget is written at
        // DEBUG. --duration 1 is what ends the run that has no small budget.
        std::vector<std::string> vecArgs = {"--client", local(usNobody), "--duration", "1", "--log-level", "1",
                                            "--log-file", objDir.file("receiver.log"), "--quiet"};
        if (bBudget) vecArgs.insert(vecArgs.end(), {"--reconnect", "0:1"});
        ToolProcess objReceiver(kReceiver, vecArgs);
        ASSERT_TRUE(objReceiver.wait());
        // No packet came in either run, so both give status 5; the stopped= field is what tells
        // the used-up budget from the elapsed time.
        EXPECT_EQ(objReceiver.exitCode(), 5) << objReceiver.err();
        auto mapSummary = summaryFields(objReceiver.out(), "qw-stream-receiver:");
        EXPECT_EQ(mapSummary["stopped"], bBudget ? "attempts-used-up" : "duration");
        EXPECT_GT(summaryNumber(mapSummary, "read_failures"), 0);
        std::string strLog;
        for (uint8_t b : readFile(objDir.file("receiver.log"))) strLog += (char)b;
        // The message itself also appears at ERROR for each failed attempt, so it proves nothing
        // alone. The DEBUG prefix with code 1 marks the final record, and that has to be in the
        // log exactly when the budget was given.
        EXPECT_EQ(strLog.find("DEBUG code=1 module=0x06000002 ") != std::string::npos &&
                      strLog.find("[CTcpConnectObj::createTcpConnect] [PortID: 1] failed to create tcp connect.") !=
                          std::string::npos,
                  bBudget)
            << strLog;
    }
}

namespace {

// A listener whose accept queue is full, so that the system drops further
// connection requests: a connect to it stays pending, as to a host that
// does not answer.
struct SilentListener {
    Listener objListener{0, "127.0.0.1", 0};
    std::vector<Fd> vecQueued;
    SilentListener() {
        // The sockets are non-blocking so that a connect which finds the queue full stays pending
        // instead of holding up the constructor. The result of connect is not looked at, since "in
        // progress" is the normal answer here.
        for (int i = 0; i < 2; ++i) {
            Fd objFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            sockaddr_in stAddr = makeAddr("127.0.0.1", objListener.port());
            ::connect(objFd.get(), reinterpret_cast<sockaddr*>(&stAddr), sizeof stAddr);
            // The vector takes over the descriptors, so the connections stay open as long as the
            // struct lives; a pending connect would be given up if its socket were closed.
            vecQueued.push_back(std::move(objFd));
        }
    }
};

}  // namespace

// Without a stream the receiver gives up and says why in one line, with the
// cause the plug-in logged at level 1 (which the default level keeps off
// stderr): exit 5, the summary's stopped= naming the limit.
TEST(ReceiverGivesUp, SaysWhyWhenNoPacketComes) {
    // What the receiver meets at the other end. For a client, None is a port that refuses and
    // Silent is one that never answers; for a server, None means that nobody connects.
    enum class Peer { None, Silent, ConnectsAndSendsNothing, AcceptsAndSendsNothing };
    struct Case {
        const char* pszName;
        Peer ePeer;
        bool bServer;
        std::vector<std::string> vecArgs;
        const char* pszStopped;
        // Each text must contain the word PORT once: the loop replaces the first one found, and a
        // text without it would make std::string::replace throw.
        std::string strWhy;  // after "qw-stream-receiver: "; PORT stands for the port
    };
    // The cases pair a limit that ends the run with a cause the plug-in met. Three of them share
    // the refused connection and differ in the limit, which shows that stopped= follows the limit
    // while the end of the sentence follows the cause.
    const std::vector<Case> vecCases = {
        {"refused", Peer::None, false, {"--connect-timeout", "1"}, "connect-timeout",
         "no packet from 127.0.0.1:PORT within 1 s (--connect-timeout): Connection refused (system error 111)"},
        {"budget used up", Peer::None, false, {"--reconnect", "0:3"}, "attempts-used-up",
         "the connect attempts are used up (3 allowed, --reconnect), no packet from 127.0.0.1:PORT: "
         "Connection refused (system error 111)"},
        {"duration", Peer::None, false, {"--duration", "0.5"}, "duration",
         "no packet from 127.0.0.1:PORT in 0.5 s: Connection refused (system error 111)"},
        {"no answer", Peer::Silent, false, {"--connect-timeout", "1"}, "connect-timeout",
         "no packet from 127.0.0.1:PORT within 1 s (--connect-timeout): no answer: the connect attempts timed out"},
        {"no sender", Peer::None, true, {"--connect-timeout", "0.5"}, "connect-timeout",
         "no packet on port PORT within 0.5 s (--connect-timeout): no sender connected"},
        // Long enough for the fold count of the accepts before the sender's
        // connect to be written after it: a count, not a new attempt.
        {"silent sender", Peer::ConnectsAndSendsNothing, true, {"--connect-timeout", "2.5"}, "connect-timeout",
         "no packet on port PORT within 2.5 s (--connect-timeout): a sender connected, but no packet came"},
        {"silent listener", Peer::AcceptsAndSendsNothing, false, {"--connect-timeout", "2.5"}, "connect-timeout",
         "no packet from 127.0.0.1:PORT within 2.5 s (--connect-timeout): connected to the sender, but no packet "
         "came"},
    };
    for (const Case& stCase : vecCases) {
        SCOPED_TRACE(stCase.pszName);
        // The peers are declared before the receiver process, so they are destroyed after it and
        // stay in place for as long as it runs. Both are made afresh for each case.
        std::unique_ptr<SilentListener> pSilent;
        std::unique_ptr<Listener> pAccepting;
        // In the cases without a listener of the test's own this port is used as it is: a client
        // is refused on it and a server listens on it. The two branches below replace it by the
        // port that their listener really has.
        uint16_t usPort = freePort();
        if (stCase.ePeer == Peer::Silent) {
            pSilent.reset(new SilentListener());
            usPort = pSilent->objListener.port();
        } else if (stCase.ePeer == Peer::AcceptsAndSendsNothing) {
            pAccepting.reset(new Listener());
            usPort = pAccepting->port();
        }
        // The role and address come first and the case's own options after them. --quiet takes the
        // status and progress lines away, which leaves the log and the final reason on stderr.
        std::vector<std::string> vecArgs = {stCase.bServer ? "--server" : "--client", local(usPort), "--quiet"};
        vecArgs.insert(vecArgs.end(), stCase.vecArgs.begin(), stCase.vecArgs.end());
        // The sender connects after accepts that found nobody: their fold
        // count, when there are repeats, comes after the accept (the route's
        // own suite checks that it does not mislead the reason).
        const bool bLateSender = stCase.ePeer == Peer::ConnectsAndSendsNothing;
        // The accept time-out that is waited for below is written at DEBUG, so at the default
        // level it would never reach stderr and the wait would fail.
        if (bLateSender) vecArgs.insert(vecArgs.end(), {"--log-level", "1"});
        ToolProcess objReceiver(kReceiver, vecArgs);
        // Declared outside the branches so that the connection stays open until the run is over.
        // If it closed earlier the receiver would stop for peer-closed and not for the time limit
        // being tested.
        Fd objSender;
        if (bLateSender) {
            // At least one accept must have found nobody before the sender connects. The cause
            // known to the receiver is then "no sender connected" and has to change once the
            // connection is made.
            ASSERT_TRUE(objReceiver.waitForErr("failed to accept client request for timeout.")) << objReceiver.err();
            objSender = connectWithin(usPort, std::chrono::milliseconds(20000));
            ASSERT_TRUE(objSender.valid());
        } else if (stCase.ePeer == Peer::AcceptsAndSendsNothing) {
            objSender = pAccepting->accept(std::chrono::milliseconds(20000));
            ASSERT_TRUE(objSender.valid());
        }
        ASSERT_TRUE(objReceiver.wait());
        EXPECT_EQ(objReceiver.exitCode(), 5) << objReceiver.err();
        std::string strWhy = stCase.strWhy;
        // Only the first PORT is replaced: with port 40000, "no packet on port PORT within 0.5 s"
        // becomes "no packet on port 40000 within 0.5 s".
        strWhy.replace(strWhy.find("PORT"), 4, std::to_string(usPort));
        EXPECT_NE(objReceiver.err().find("qw-stream-receiver: " + strWhy + "\n"), std::string::npos)
            << objReceiver.err();
        // True must meet true or false meet false: DEBUG lines are absent in each case but the
        // late sender's, which asked for level 1.
        EXPECT_EQ(objReceiver.err().find("DEBUG code=") == std::string::npos, !bLateSender)
            << "level 1 stays off stderr unless asked for";
        auto mapSummary = summaryFields(objReceiver.out(), "qw-stream-receiver:");
        EXPECT_EQ(mapSummary["stopped"], stCase.pszStopped);
        EXPECT_EQ(summaryNumber(mapSummary, "packets"), 0);
        // With no packet there is nothing to measure, and the summary says so in a word instead of
        // giving 0, which would read as a measured rate.
        EXPECT_EQ(mapSummary["bit_rate"], "unmeasured");
        // These are the three cases of the refused client. Their failed attempts are logged at
        // ERROR, so they show at the default level although the DEBUG record with the cause does
        // not.
        if (!stCase.bServer && stCase.ePeer == Peer::None) {
            // What the user sees of the plug-in's log: each failed attempt at level 4.
            EXPECT_NE(objReceiver.err().find(" ERROR code=1 module=0x06000002 "), std::string::npos);
            EXPECT_NE(objReceiver.err().find("[PortID: 1] failed to create tcp connect."), std::string::npos)
                << objReceiver.err();
        }
    }
}

// An address the system has no route to: a network namespace of the test's
// own, whose loopback interface is down.
TEST(ReceiverGivesUp, NamesAnUnreachableNetwork) {
    std::string strUnshare = findOnPath("unshare");
    if (strUnshare.empty()) GTEST_SKIP() << "unshare is not installed";
    // "unshare -n" starts a program in a new network namespace, which not every user may do.
    // Running "true" in one first turns a missing right into a skipped test instead of a failure.
    ToolProcess objProbe(strUnshare, {"-n", "true"});
    ASSERT_TRUE(objProbe.wait());
    if (objProbe.exitCode() != 0) GTEST_SKIP() << "no network namespace for this user: " << objProbe.err();

    ToolProcess objReceiver(strUnshare, {"-n", kReceiver, "--client", "127.0.0.1:9", "--connect-timeout", "0.5",
                                         "--quiet"});
    ASSERT_TRUE(objReceiver.wait());
    EXPECT_EQ(objReceiver.exitCode(), 5) << objReceiver.err();
    EXPECT_NE(objReceiver.err().find("qw-stream-receiver: no packet from 127.0.0.1:9 within 0.5 s "
                                     "(--connect-timeout): Network is unreachable (system error 101)\n"),
              std::string::npos)
        << objReceiver.err();
}

// The sender's close ends the run where no --reconnect asks for more: exit 0
// with every packet, stopped=peer-closed, in both roles. With --reconnect the
// receiver waits for the stream to come back, until --connect-timeout: exit
// 6, packets came and the connection was not made again.
TEST(ReceiverEnd, StopsWhenTheSenderCloses) {
    struct Case {
        const char* pszName;
        bool bReceiverServes;
        std::vector<std::string> vecArgs;
        int iExit;
        const char* pszStopped;
        // Counts connections that were made again, not connections lost. It is 0 in the
        // --reconnect cases too, because no sender returns.
        long long llReconnects;
    };
    const std::vector<Case> vecCases = {
        {"client", false, {}, 0, "peer-closed", 0},
        {"server", true, {}, 0, "peer-closed", 0},
        {"client reconnecting", false, {"--reconnect", "1:0", "--connect-timeout", "1"}, 6, "connect-timeout", 0},
        {"server reconnecting", true, {"--reconnect", "1:0", "--connect-timeout", "1"}, 6, "connect-timeout", 0},
    };
    for (const Case& stCase : vecCases) {
        SCOPED_TRACE(stCase.pszName);
        // The feeder sends 100 packets while the receiver is told to stop at 1000, so --count can
        // never end the run. What is left is the sender's close, or the time limit after it.
        std::vector<std::string> vecFeeder = {"--count", "100", "--size", "700", "--quiet"};
        std::vector<std::string> vecReceiver = {"--count", "1000", "--quiet"};
        vecReceiver.insert(vecReceiver.end(), stCase.vecArgs.begin(), stCase.vecArgs.end());
        std::unique_ptr<ToolProcess> pFeeder;
        std::unique_ptr<ToolProcess> pReceiver;
        // The order of starting follows from who listens. A serving receiver gets a port chosen
        // beforehand; a listening feeder asks for port 0, lets the system choose, and its real
        // port must be read before the receiver can be given it.
        if (stCase.bReceiverServes) {
            uint16_t usPort = freePort();
            // The role goes to the front of the argument list; the options already collected stay
            // behind it in their order.
            vecReceiver.insert(vecReceiver.begin(), {"--server", local(usPort)});
            pReceiver.reset(new ToolProcess(kReceiver, vecReceiver));
            vecFeeder.insert(vecFeeder.begin(), {"--connect", local(usPort)});
            pFeeder.reset(new ToolProcess(kFeeder, vecFeeder));
        } else {
            vecFeeder.insert(vecFeeder.begin(), {"--listen", "127.0.0.1:0"});
            pFeeder.reset(new ToolProcess(kFeeder, vecFeeder));
            uint16_t usPort = feederListeningPort(*pFeeder);
            ASSERT_NE(usPort, 0);
            vecReceiver.insert(vecReceiver.begin(), {"--client", local(usPort)});
            pReceiver.reset(new ToolProcess(kReceiver, vecReceiver));
        }
        ASSERT_TRUE(pReceiver->wait());
        ASSERT_TRUE(pFeeder->wait());
        EXPECT_EQ(pReceiver->exitCode(), stCase.iExit) << pReceiver->err();
        EXPECT_EQ(pFeeder->exitCode(), 0) << pFeeder->err();
        auto mapSummary = summaryFields(pReceiver->out(), "qw-stream-receiver:");
        EXPECT_EQ(mapSummary["stopped"], stCase.pszStopped);
        // All 100 packets must be there even in the runs that end with status 6: losing the
        // connection afterwards takes nothing away from what was delivered.
        EXPECT_EQ(summaryNumber(mapSummary, "packets"), 100);
        EXPECT_EQ(summaryNumber(mapSummary, "lost"), 0);
        EXPECT_EQ(summaryNumber(mapSummary, "reconnects"), stCase.llReconnects);
        if (stCase.iExit != 0) {
            // Status 6 has a wording of its own: the time is counted from the lost connection, not
            // from the start of the run.
            EXPECT_NE(pReceiver->err().find(" within 1 s of the lost connection (--connect-timeout): "),
                      std::string::npos)
                << pReceiver->err();
        }
    }
}

TEST(ReceiverSignals, StopCleanlyWhileWaitingForASender) {
    for (int iSignal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(iSignal));
        uint16_t usPort = freePort();
        ToolProcess objReceiver(kReceiver, {"--server", local(usPort)});
        // The signal is sent once the receiver reports that it listens. One that arrived before
        // the process was ready to handle it would kill it by the default action, with no summary.
        // The line is also why --quiet is not used here.
        ASSERT_TRUE(objReceiver.waitForErr("qw-stream-receiver: listening on")) << objReceiver.err();
        objReceiver.signal(iSignal);
        ASSERT_TRUE(objReceiver.wait());
        // Being stopped by the user counts as a normal end, so the status is 0 although no packet
        // came; running into a time limit with nothing received gives 5.
        EXPECT_EQ(objReceiver.exitCode(), 0) << objReceiver.err();
        auto mapSummary = summaryFields(objReceiver.out(), "qw-stream-receiver:");
        EXPECT_EQ(mapSummary["stopped"], "signal");
        EXPECT_EQ(summaryNumber(mapSummary, "packets"), 0);
    }
}

// Ctrl-C in the middle of a stream closes the source (the sender sees the
// connection end), leaves a whole output file that holds exactly the
// packets counted, and prints the summary.
TEST(ReceiverSignals, SigintWhileStreamingClosesTheSourceAndKeepsTheOutputWhole) {
    ScratchDir objDir;
    // Neither --count nor --duration is given, so the feeder keeps sending until its connection
    // ends. That makes its own exit, checked at the end, a proof that the receiver closed the
    // socket.
    ToolProcess objFeeder(kFeeder, {"--listen", "127.0.0.1:0", "--size", "500", "--rate", "2000000"});
    uint16_t usPort = feederListeningPort(objFeeder);
    ASSERT_NE(usPort, 0);
    const std::string strOut = objDir.file("packets.qwp");
    ToolProcess objReceiver(kReceiver, {"--client", local(usPort), "--out", strOut});
    // The output is flushed once a second: something in it means the stream flows.
    ASSERT_TRUE(waitUntil([&] { return fileSize(strOut) > 0; }, std::chrono::milliseconds(20000)))
        << objReceiver.err();
    objReceiver.signal(SIGINT);
    ASSERT_TRUE(objReceiver.wait());
    EXPECT_EQ(objReceiver.exitCode(), 0) << objReceiver.err();
    auto mapSummary = summaryFields(objReceiver.out(), "qw-stream-receiver:");
    EXPECT_EQ(mapSummary["stopped"], "signal");

    std::vector<Bytes> vecPackets = readLengthPrefixedFile(strOut);
    // Holds only if what was still buffered is written out after the signal and no packet is
    // counted without being stored.
    EXPECT_EQ(summaryNumber(mapSummary, "packets"), (long long)vecPackets.size());
    ASSERT_FALSE(vecPackets.empty());
    // The first packet's sequence number is the base for the others, because the receiver stores
    // whatever the stream begins with.
    qwtools::RtpFields stFirst;
    for (size_t i = 0; i < vecPackets.size(); ++i) {
        qwtools::RtpFields stFields;
        ASSERT_EQ(qwtools::checkSyntheticRtp(vecPackets[i].data(), vecPackets[i].size(), &stFields), "");
        if (i == 0) stFirst = stFields;
        // The cast keeps the expected number within 16 bits, as RTP does: with a first number of
        // 65535, the packet at i = 1 must carry 0, not 65536. A gap, a repeat or a swap in the
        // file fails here.
        ASSERT_EQ(stFields.usSeq, (uint16_t)(stFirst.usSeq + i));
    }
    // " time-out" is part of the progress line that the terminal test below looks for, so its
    // absence shows that the line is left out when stderr is no terminal.
    EXPECT_EQ(objReceiver.err().find(" time-out"), std::string::npos) << "no progress line off a terminal";

    // Nobody signals the feeder; it ends because its connection did. For a sender that was still
    // sending this is a failure, hence status 1 and connection-lost.
    ASSERT_TRUE(objFeeder.wait()) << "the sender did not see the connection end";
    EXPECT_EQ(objFeeder.exitCode(), 1);
    EXPECT_EQ(summaryFields(objFeeder.out(), "qw-stream-feeder:")["stopped"], "connection-lost");
}

// Uses a pseudo-terminal: the receiver is handed the slave end and takes it for a real terminal,
// while the test reads from the master end what would be shown on the screen.
TEST(ReceiverProgress, ShowsAProgressLineOnATerminal) {
    int iMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(iMaster, 0);
    Fd objMaster(iMaster);
    ASSERT_EQ(::grantpt(iMaster), 0);
    ASSERT_EQ(::unlockpt(iMaster), 0);
    // O_NOCTTY keeps this terminal from becoming the controlling terminal of the test process. The
    // slave can be opened only after grantpt and unlockpt.
    Fd objSlave(::open(::ptsname(iMaster), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(objSlave.valid());

    uint16_t usPort = freePort();
    ToolProcess objReceiver(kReceiver, {"--server", local(usPort)}, objSlave.get());
    // The receiver has its own copy by now. With the test's copy closed, the receiver alone keeps
    // the slave side open, and reading the master can report its end.
    objSlave.reset();
    std::string strTerminal;
    // Each call takes whatever has arrived and adds it to strTerminal, which lives outside the
    // lambda, so a line that comes in several pieces is still found. poll with a time-out of 0
    // keeps read from blocking once nothing is left.
    bool bShown = waitUntil([&] {
        char acBuf[4096];
        pollfd stPoll{iMaster, POLLIN, 0};
        while (::poll(&stPoll, 1, 0) > 0) {
            ssize_t lRead = ::read(iMaster, acBuf, sizeof acBuf);
            if (lRead <= 0) break;
            strTerminal.append(acBuf, (size_t)lRead);
        }
        // The carriage return draws the line over the previous one, and the escape sequence at its
        // end clears what a longer line left behind. The later parts are searched from pos on, so
        // they cannot come from text before the progress line; the counts between them are left
        // open.
        std::string::size_type pos = strTerminal.find("\r0 packets, 0 bytes, bit rate not yet measured, ");
        return pos != std::string::npos &&
               strTerminal.find(" time-out", pos) != std::string::npos &&
               strTerminal.find(", 0 read failures\033[K", pos) != std::string::npos;
    }, std::chrono::milliseconds(20000), std::chrono::milliseconds(20));
    // An EXPECT and not an ASSERT, so that a missing line still leads to the signal and the wait,
    // and the receiver is ended in order.
    EXPECT_TRUE(bShown) << strTerminal;
    objReceiver.signal(SIGINT);
    ASSERT_TRUE(objReceiver.wait());
    EXPECT_EQ(objReceiver.exitCode(), 0);
    EXPECT_NE(objReceiver.out().find("stopped=signal"), std::string::npos);
}

// A log file that cannot be opened is named with the system's reason, and
// nothing but the file itself is ever created: no missing folder.
TEST(ReceiverFiles, SaysWhyTheLogFileCannotBeOpenedAndCreatesNoFolder) {
    ScratchDir objDir;
    writeFile(objDir.file("plain"), Bytes{1});
    struct Case {
        std::string strPath;
        const char* pszReason;
    };
    // Covers a missing folder, two missing levels, a file in the place of a folder, and a path
    // that is the existing scratch folder itself, which is what file("") gives here.
    const std::vector<Case> vecCases = {
        {objDir.file("missing/x.log"), "No such file or directory"},
        {objDir.file("missing/deeper/x.log"), "No such file or directory"},
        {objDir.file("plain") + "/x.log", "Not a directory"},
        {objDir.file(""), "Is a directory"},
    };
    for (const Case& stCase : vecCases) {
        SCOPED_TRACE(stCase.strPath);
        ToolProcess objReceiver(kReceiver, {"--client", "127.0.0.1:9", "--log-file", stCase.strPath});
        ASSERT_TRUE(objReceiver.wait());
        EXPECT_EQ(objReceiver.exitCode(), 1);
        // The whole of stderr is compared, so the reason must be the single line written, with no
        // log or status text around it.
        EXPECT_EQ(objReceiver.err(),
                  "qw-stream-receiver: cannot open the log file " + stCase.strPath + ": " + stCase.pszReason + "\n");
        // fileSize gives -1 for a path that does not exist. It is checked after each case, since
        // one wrongly created folder would also change what the next case meets.
        EXPECT_EQ(fileSize(objDir.file("missing")), -1) << "a folder was created";
    }
}

namespace {

// Builds a packet from the SSRC, sequence number and length alone; the timestamp is derived from
// the number, so 3 gives 270. Two calls with the same arguments therefore describe the same
// packet, which is how a duplicate is made below.
Bytes syntheticRtp(uint32_t ulSsrc, uint16_t usSeq, size_t ulLen) {
    qwtools::RtpFields stFields;
    stFields.ulSsrc = ulSsrc;
    stFields.usSeq = usSeq;
    stFields.ulTimestamp = 90u * usSeq;
    Bytes vecPacket;
    qwtools::appendRtpPacket(vecPacket, stFields, ulLen);
    return vecPacket;
}

// A line break at the end adds no empty line: "a\nb\n" gives two entries, and an empty text gives
// none. The last entry is thus the last line really written.
std::vector<std::string> lines(const std::string& strText) {
    std::vector<std::string> vecLines;
    std::istringstream objIn(strText);
    std::string strLine;
    while (std::getline(objIn, strLine)) vecLines.push_back(strLine);
    return vecLines;
}

// The value of "key": in one JSON line, as text ("" when missing).
std::string jsonField(const std::string& strLine, const std::string& strKey) {
    // The opening quote is part of the marker, so asking for "packets" does not match a longer key
    // that ends in it, such as "rtp_packets".
    std::string strMarker = "\"" + strKey + "\":";
    std::string::size_type pos = strLine.find(strMarker);
    if (pos == std::string::npos) return std::string();
    pos += strMarker.size();
    // The value ends at the next comma or closing brace, which suits flat lines of numbers and
    // short words. Quotes are kept, so in {"stopped":"count"} the result is "count" with its
    // quotes, and the callers compare with them.
    std::string::size_type end = strLine.find_first_of(",}", pos);
    return strLine.substr(pos, end - pos);
}

}  // namespace

// The summary checks the stream by RTP sequence number per SSRC (lost,
// duplicated, late) and, with --check-payload, the synthetic payload; the
// last --stats-json line says the same.
TEST(ReceiverStreamCheck, CountsLossDuplicatesLatePacketsAndBadPayloadsPerSsrc) {
    ScratchDir objDir;
    uint16_t usPort = freePort();
    // No --count and no --reconnect, so the run ends when the test closes its socket after the
    // last frame.
    ToolProcess objReceiver(kReceiver, {"--server", local(usPort), "--check-payload", "--stats-json",
                                        objDir.file("stats.json"), "--quiet", "--log-level", "4"});
    Fd objPeer = connectWithin(usPort, std::chrono::milliseconds(20000));
    ASSERT_TRUE(objPeer.valid());
    // SSRC A wraps, loses 4 and 5, has 1 late and 3 twice; SSRC B is whole
    // but for one payload byte of packet 15.
    std::vector<Bytes> vecPackets;
    // The numbers run from 65533 over 0 to 6, which makes 10 places. Nine packets are sent, 8 of
    // them different, so 2 are lost; the second 3 is the duplicate, and the 1 that follows the 2
    // is late but not lost. Treating the wrap as a jump backwards would upset all three counts.
    for (uint16_t usSeq : {65533, 65534, 65535, 0, 2, 1, 3, 3, 6}) {
        vecPackets.push_back(syntheticRtp(0xA0A0A0A0u, usSeq, 300 + usSeq % 50));
    }
    for (uint16_t usSeq = 10; usSeq < 20; ++usSeq) {
        vecPackets.push_back(syntheticRtp(0x0B0B0B0Bu, usSeq, 200));
        // Offset 12 is the end of the fixed RTP header, so this flips one bit in byte 7 of the
        // payload. The header stays intact, and the sequence counts of this SSRC must not be
        // affected.
        if (usSeq == 15) vecPackets.back()[12 + 7] ^= 0x01;
    }
    // These frames use prefixedFrame, where the other tests in this file that send their own bytes
    // use dollarFrame, so the receiver must handle this framing too.
    for (const Bytes& vecPacket : vecPackets) ASSERT_TRUE(sendAll(objPeer.get(), prefixedFrame(vecPacket)));
    // Closing the socket ends the run with peer-closed; without it the receiver would go on
    // waiting for packets.
    objPeer.reset();
    ASSERT_TRUE(objReceiver.wait());
    EXPECT_EQ(objReceiver.exitCode(), 0) << objReceiver.err();
    auto mapSummary = summaryFields(objReceiver.out(), "qw-stream-receiver:");
    EXPECT_EQ(mapSummary["stopped"], "peer-closed");
    // 9 packets of the first SSRC and 10 of the second. The duplicate and the late one are counted
    // as received, as is the one with the damaged payload.
    EXPECT_EQ(summaryNumber(mapSummary, "packets"), 19);
    EXPECT_EQ(summaryNumber(mapSummary, "rtp_packets"), 19);
    EXPECT_EQ(summaryNumber(mapSummary, "ssrcs"), 2);
    EXPECT_EQ(summaryNumber(mapSummary, "lost"), 2);
    EXPECT_EQ(summaryNumber(mapSummary, "duplicated"), 1);
    EXPECT_EQ(summaryNumber(mapSummary, "reordered"), 1);
    EXPECT_EQ(summaryNumber(mapSummary, "payload_errors"), 1);
    // The two lines must follow each other directly, in the order in which the sources first
    // appeared: 0xa0a0a0a0 stands before the smaller 0x0b0b0b0b.
    EXPECT_NE(objReceiver.out().find("\nqw-stream-receiver: ssrc=0xa0a0a0a0 packets=9 lost=2 duplicated=1 reordered=1\n"
                                     "qw-stream-receiver: ssrc=0x0b0b0b0b packets=10 lost=0 duplicated=0 reordered=0\n"),
              std::string::npos)
        << objReceiver.out();
    // The damaged packet carries sequence number 15 and is also the fifteenth of the run: nine of
    // the first SSRC, then 10 to 15 of the second. The byte is counted from the start of the
    // payload, so the 12 header bytes do not show in the 7.
    EXPECT_NE(objReceiver.err().find("qw-stream-receiver: payload check failed for 1 packets; the first: packet 15: "
                                     "payload differs at byte 7 of packet 15\n"),
              std::string::npos)
        << objReceiver.err();

    std::string strStats;
    for (uint8_t b : readFile(objDir.file("stats.json"))) strStats += (char)b;
    std::vector<std::string> vecLines = lines(strStats);
    ASSERT_FALSE(vecLines.empty());
    const std::string& strLast = vecLines.back();
    EXPECT_EQ(jsonField(strLast, "stopped"), "\"peer-closed\"") << strLast;
    EXPECT_EQ(jsonField(strLast, "packets"), "19");
    EXPECT_EQ(jsonField(strLast, "lost"), "2");
    EXPECT_EQ(jsonField(strLast, "duplicated"), "1");
    EXPECT_EQ(jsonField(strLast, "reordered"), "1");
}

// --stats-json writes a line a second while the stream runs: the counts
// only grow, and the bit rate is null (not yet measured) until the plug-in
// has measured one, never a 0 in the middle of a stream.
TEST(ReceiverStreamCheck, StatsJsonLinesShowTheRunOnceASecond) {
    ScratchDir objDir;
    // 3.5 seconds leave room for lines after 1, 2 and 3 seconds plus the final one, which is where
    // the minimum of 4 lines comes from.
    ToolProcess objFeeder(kFeeder, {"--listen", "127.0.0.1:0", "--size", "1000", "--rate", "800000", "--duration",
                                    "3.5", "--quiet"});
    uint16_t usPort = feederListeningPort(objFeeder);
    ASSERT_NE(usPort, 0);
    ToolProcess objReceiver(kReceiver, {"--client", local(usPort), "--stats-json", objDir.file("stats.json"),
                                        "--check-payload", "--quiet"});
    ASSERT_TRUE(objReceiver.wait());
    ASSERT_TRUE(objFeeder.wait());
    EXPECT_EQ(objReceiver.exitCode(), 0) << objReceiver.err();
    std::string strStats;
    for (uint8_t b : readFile(objDir.file("stats.json"))) strStats += (char)b;
    std::vector<std::string> vecLines = lines(strStats);
    ASSERT_GE(vecLines.size(), 4u) << strStats;
    long long llPackets = 0;
    bool bMeasured = false;
    for (size_t i = 0; i < vecLines.size(); ++i) {
        const std::string& strLine = vecLines[i];
        SCOPED_TRACE(strLine);
        ASSERT_EQ(strLine.front(), '{');
        ASSERT_EQ(strLine.back(), '}');
        for (const char* pszKey : {"seconds", "packets", "bytes", "bit_rate", "timeouts", "read_failures",
                                   "reconnects", "lost", "duplicated", "reordered"}) {
            // jsonField gives "" for a missing key, so this checks that the key is there; a null
            // value is returned as the text null and passes.
            EXPECT_NE(jsonField(strLine, pszKey), "") << pszKey;
        }
        long long llNow = std::atoll(jsonField(strLine, "packets").c_str());
        EXPECT_GE(llNow, llPackets);
        llPackets = llNow;
        // bMeasured is set by the first number and never cleared, so null is accepted before it
        // and not after. A number must be above 0, which rules out a 0 standing for "not
        // measured".
        std::string strRate = jsonField(strLine, "bit_rate");
        if (strRate != "null") {
            bMeasured = true;
            EXPECT_GT(std::atoll(strRate.c_str()), 0);
        } else {
            EXPECT_FALSE(bMeasured) << "null again after a measured rate";
        }
        EXPECT_EQ(jsonField(strLine, "lost"), "0");
        // The stopped key belongs to the final line alone: it must be missing in the lines before
        // and present in the last, so a reader can tell a finished run from one still going.
        EXPECT_EQ(jsonField(strLine, "stopped") != "", i + 1 == vecLines.size());
    }
    EXPECT_TRUE(bMeasured);
    // After the loop llPackets holds the count of the last line, which must agree with the summary
    // on stdout.
    EXPECT_EQ(llPackets, summaryNumber(summaryFields(objReceiver.out(), "qw-stream-receiver:"), "packets"));
    EXPECT_EQ(summaryNumber(summaryFields(objReceiver.out(), "qw-stream-receiver:"), "payload_errors"), 0);
}

// Help (and so the manual pages made from it) names each value plainly and
// says ranges in words: none of the parser's own notation.
TEST(ToolsCommandLine, HelpNamesValuesPlainly) {
    // Names are compared as the first word after the option. "'PT" looks cut off because the value
    // 'PT ENCODING/CLOCK' contains a blank and is split there.
    const std::set<std::string> setNames = {"HOST:PORT", "[HOST:]PORT", "SECONDS", "FRAMING", "PATH", "BYTES",
                                            "MIN:MAX", "HEX", "N", "PT", "BITS_PER_SECOND", "PORT", "ID", "MODE",
                                            "TEXT", "LIMIT:BUDGET", "LEVEL", "FILE", "udp://HOST:PORT", "'PT", "HZ",
                                            "HOST"};
    for (const std::string& strTool : {kReceiver, kFeeder}) {
        SCOPED_TRACE(strTool);
        ToolProcess objTool(strTool, {"--help"});
        ASSERT_TRUE(objTool.wait());
        EXPECT_EQ(objTool.exitCode(), 0);
        std::string strHelp = objTool.out();
        for (const char* pszInternal : {"UINT", "INT ", "FLOAT", "TEXT:", " in [", "Excludes", "Needs", ":{"}) {
            EXPECT_EQ(strHelp.find(pszInternal), std::string::npos) << pszInternal << " in\n" << strHelp;
        }
        size_t ulOptions = 0;
        for (const std::string& strLine : lines(strHelp)) {
            // Lines that describe an option start with two blanks and two dashes; headings and
            // continued descriptions are passed over.
            if (strLine.compare(0, 4, "  --") != 0) continue;
            ++ulOptions;
            std::istringstream objWords(strLine);
            std::string strOption, strValue;
            objWords >> strOption >> strValue;
            // Tells a flag from an option with a value by the second word. A capital followed by a
            // small letter, as in "Print", begins the description, so the option is a flag; "PORT"
            // has two capitals and "N" is a single letter, so both are taken as value names and
            // must be in the set.
            bool bFlag = strValue.empty() || (strValue[0] >= 'A' && strValue[0] <= 'Z' && strValue.size() > 1 &&
                                              strValue[1] >= 'a' && strValue[1] <= 'z');
            EXPECT_TRUE(bFlag || setNames.count(strValue) == 1) << strLine;
        }
        // Guards the loop itself: if the layout of the help changed and no line matched the
        // prefix, the checks above would pass without having looked at anything.
        EXPECT_GT(ulOptions, 15u);
    }
}

#ifdef QW_MAN_DIR
// The manual pages carry the same plain value names.
TEST(ToolsCommandLine, ManualPagesNameValuesPlainly) {
    std::string strGzip = findOnPath("gzip");
    if (strGzip.empty()) GTEST_SKIP() << "gzip is not installed";
    for (const char* pszTool : {"qw-stream-receiver", "qw-stream-feeder"}) {
        SCOPED_TRACE(pszTool);
        // The pages are installed compressed; -dc unpacks to stdout and leaves the file alone, so
        // the text can be read from the process like any other output.
        ToolProcess objGzip(strGzip, {"-dc", std::string(QW_MAN_DIR) + "/" + pszTool + ".1.gz"});
        ASSERT_TRUE(objGzip.wait());
        ASSERT_EQ(objGzip.exitCode(), 0) << objGzip.err();
        const std::string strPage = objGzip.out();
        // These two must be present, so that an empty or wrong page cannot pass the checks for
        // absent words below.
        EXPECT_NE(strPage.find("SECONDS"), std::string::npos);
        EXPECT_NE(strPage.find("HOST:PORT"), std::string::npos);
        for (const char* pszInternal : {"UINT", "FLOAT", "TEXT:", " in [", "Excludes", "Needs"}) {
            EXPECT_EQ(strPage.find(pszInternal), std::string::npos) << pszInternal;
        }
    }
}
#endif

// With --reconnect a sender that comes back continues the run: the
// connection made again is counted in reconnects= (the loss at the end of a
// run is none), and the two senders' streams are checked apart. A run that
// delivered packets and then waits in vain after a loss ends with status 6.
TEST(ReceiverEnd, GoesOnWithASenderThatComesBack) {
    struct Case {
        const char* pszName;
        std::vector<std::string> vecArgs;
        int iExit;
        const char* pszStopped;
        long long llPackets;
    };
    // With --count 150 the run takes all 100 packets of the first sender and 50 of the second.
    // Without it both send their full 100, and the wait for a third sender runs out after one
    // second.
    const std::vector<Case> vecCases = {
        {"count reached", {"--count", "150"}, 0, "count", 150},
        {"lost at the end", {"--connect-timeout", "1"}, 6, "connect-timeout", 200},
    };
    for (const Case& stCase : vecCases) {
        SCOPED_TRACE(stCase.pszName);
        uint16_t usPort = freePort();
        std::vector<std::string> vecArgs = {"--server", local(usPort), "--reconnect", "1:0", "--quiet", "--log-level", "4"};
        vecArgs.insert(vecArgs.end(), stCase.vecArgs.begin(), stCase.vecArgs.end());
        ToolProcess objReceiver(kReceiver, vecArgs);
        std::vector<std::unique_ptr<ToolProcess>> vecFeeders;
        // The senders differ in their seed, and the summary below must show two SSRCs. Their
        // sequence numbers are then judged apart, and the change from one sender to the next is
        // not taken for loss.
        for (const char* pszSeed : {"1", "2"}) {
            SCOPED_TRACE(std::string("sender with seed ") + pszSeed);
            vecFeeders.emplace_back(new ToolProcess(kFeeder, {"--connect", local(usPort), "--count", "100", "--size",
                                                              "300", "--seed", pszSeed, "--quiet"}));
            // The next sender starts once this one has sent all (its summary is out).
            ASSERT_TRUE(waitUntil([&] { return !vecFeeders.back()->out().empty(); }, std::chrono::milliseconds(30000)));
        }
        for (auto& pFeeder : vecFeeders) {
            ASSERT_TRUE(pFeeder->wait());
            // Holds for the second sender too when the receiver stops at 150 packets, halfway
            // through its stream.
            EXPECT_EQ(pFeeder->exitCode(), 0) << pFeeder->err();
        }
        ASSERT_TRUE(objReceiver.wait());
        EXPECT_EQ(objReceiver.exitCode(), stCase.iExit) << objReceiver.err();
        auto mapSummary = summaryFields(objReceiver.out(), "qw-stream-receiver:");
        EXPECT_EQ(mapSummary["stopped"], stCase.pszStopped);
        EXPECT_EQ(summaryNumber(mapSummary, "packets"), stCase.llPackets);
        // 1 in both cases: the second sender's connection counts, while the loss after it, which
        // nobody follows, does not.
        EXPECT_EQ(summaryNumber(mapSummary, "reconnects"), 1);
        EXPECT_EQ(summaryNumber(mapSummary, "ssrcs"), 2);
        EXPECT_EQ(summaryNumber(mapSummary, "lost"), 0);
        EXPECT_EQ(summaryNumber(mapSummary, "duplicated"), 0);
        if (stCase.iExit == 6) {
            EXPECT_NE(objReceiver.err().find("qw-stream-receiver: no packet on port " + std::to_string(usPort) +
                                             " within 1 s of the lost connection (--connect-timeout): "),
                      std::string::npos)
                << objReceiver.err();
        }
    }
}

// Every frame larger than --capacity: no packet is delivered, and the
// reason says so (the plug-in's first-data notice means only that bytes
// came). Some frames larger: the packets that fit come, and the receiver
// names what was dropped.
TEST(ReceiverGivesUp, NamesFramesLargerThanTheCapacity) {
    ToolProcess objFeeder(kFeeder, {"--listen", "127.0.0.1:0", "--count", "20", "--size", "1400", "--quiet"});
    uint16_t usPort = feederListeningPort(objFeeder);
    ASSERT_NE(usPort, 0);
    // All 20 frames are 1400 bytes long and the buffer holds 1000, so not one can be delivered
    // although the connection works and bytes arrive.
    ToolProcess objReceiver(kReceiver, {"--client", local(usPort), "--capacity", "1000", "--quiet"});
    ASSERT_TRUE(objReceiver.wait());
    ASSERT_TRUE(objFeeder.wait());
    // The sender's close gives status 0 when packets came; here it has to be 5, because the run
    // ends without a single one.
    EXPECT_EQ(objReceiver.exitCode(), 5) << objReceiver.err();
    auto mapSummary = summaryFields(objReceiver.out(), "qw-stream-receiver:");
    EXPECT_EQ(summaryNumber(mapSummary, "packets"), 0);
    EXPECT_EQ(mapSummary["stopped"], "peer-closed");
    const std::string& strErr = objReceiver.err();
    // Begins with the unit "s" because the elapsed seconds before it vary from run to run. The
    // sentence is therefore checked in two parts, up to " in " and from here on.
    const std::string strWhy = "s: bytes came, but every frame was larger than the packet buffer (--capacity 1000; "
                               "a frame of 1400 bytes)\n";
    EXPECT_NE(strErr.find("qw-stream-receiver: no packet from 127.0.0.1:" + std::to_string(usPort) + " in "),
              std::string::npos)
        << strErr;
    EXPECT_NE(strErr.find(strWhy), std::string::npos) << strErr;
    // No connect error may be named as the cause when the sender was reached and the frames
    // themselves were the trouble.
    EXPECT_EQ(strErr.find("Connection refused"), std::string::npos) << strErr;
}

// The server role listens on every local address, whatever HOST --server
// names, and says so; --peer-address is what limits who is accepted: a
// sender from another address is turned away, one from it is taken.
TEST(ReceiverOptions, ServerRoleListensOnEveryAddressAndPeerAddressLimitsWho) {
    struct Case {
        const char* pszName;
        std::vector<std::string> vecExtra;
        const char* pszStatus;
        const char* pszTurnedAwayFrom;  // null: none turned away
    };
    const std::vector<Case> vecCases = {
        {"any sender", {}, "(every local address, not only 127.0.0.1; any sender)", nullptr},
        {"peer address", {"--peer-address", "127.0.0.2"},
         "(every local address, not only 127.0.0.1; senders from 127.0.0.2 only)", "127.0.0.1"},
    };
    for (const Case& stCase : vecCases) {
        SCOPED_TRACE(stCase.pszName);
        uint16_t usPort = freePort();
        // --quiet is left out because the status line is checked below. The run ends after one
        // packet, which only an accepted sender can deliver.
        std::vector<std::string> vecArgs = {"--server", local(usPort), "--count", "1", "--log-level", "3"};
        vecArgs.insert(vecArgs.end(), stCase.vecExtra.begin(), stCase.vecExtra.end());
        ToolProcess objReceiver(kReceiver, vecArgs);
        ASSERT_TRUE(objReceiver.waitForErr("qw-stream-receiver: listening on")) << objReceiver.err();
        EXPECT_NE(objReceiver.err().find("qw-stream-receiver: listening on 0.0.0.0:" + std::to_string(usPort) + " " +
                                         stCase.pszStatus + ", plug-in "),
                  std::string::npos)
            << objReceiver.err();
        if (stCase.pszTurnedAwayFrom != nullptr) {
            // Connects to the receiver from the address that is not allowed. The system completes
            // the handshake before the receiver sees the peer, so the connect itself succeeds, and
            // the refusal shows as the connection being closed.
            Fd objStranger = connectTo(usPort, "127.0.0.1", stCase.pszTurnedAwayFrom);
            ASSERT_TRUE(objStranger.valid());
            EXPECT_TRUE(waitPeerClosed(objStranger.get(), std::chrono::milliseconds(20000)));
        }
        // A connection to 127.0.0.2 reaches a receiver given 127.0.0.1: the
        // socket listens on the wildcard address.
        Fd objPeer = connectTo(usPort, "127.0.0.2", "127.0.0.2");
        ASSERT_TRUE(objPeer.valid());
        ASSERT_TRUE(sendAll(objPeer.get(), dollarFrame(Bytes{1, 2, 3})));
        ASSERT_TRUE(objReceiver.wait());
        EXPECT_EQ(objReceiver.exitCode(), 0) << objReceiver.err();
        EXPECT_EQ(summaryNumber(summaryFields(objReceiver.out(), "qw-stream-receiver:"), "packets"), 1);
        // The rejection must be logged exactly when a sender was turned away, so an open receiver
        // that logs one fails as well.
        EXPECT_EQ(objReceiver.err().find("rejected tcp client") != std::string::npos,
                  stCase.pszTurnedAwayFrom != nullptr)
            << objReceiver.err();
    }
}
