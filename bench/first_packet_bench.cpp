// qw-bench: time to first packet from openDestSource in both roles.
#include "bench_suite.h"

namespace qwbench {

namespace {

// Returns the seconds from just before open() to the first successful read, or 0 with strError set
// when no packet came within 10 s.
double firstPacketOnce(const Options& o, bool bServer, std::string& strError) {
    uint8_t acFrame[4 + 100];
    writeFrameHeader(acFrame, Framing::Dollar, 100);
    writeRtp(acFrame + 4, 100, 1, 0, 7);
    const uint32_t ulId = g_ulNextPortID++;
    qwhost::Source objSource;
    std::atomic<bool> bOpened{false};
    std::thread objPeer;
    Socket objListen;
    uint16_t usPort = 0;
    if (bServer) {
        usPort = freePort();
        objSource = configuredSource(o, ulId, "qw-bench-first", qwhost::Role::Server, usPort, "", 0);
        objPeer = std::thread([&] {
            // Spins instead of sleeping, so that no wake-up delay of the peer ends up in the
            // measured time.
            while (!bOpened.load()) {
            }
            Socket s;
            double dEnd = now() + 10;
            while (!s.valid() && now() < dEnd) s = connectLoopback(usPort, 0);
            if (s.valid()) {
                ::send(s.get(), acFrame, sizeof acFrame, MSG_NOSIGNAL);
                // Keeps the socket in scope for a while after the send, so the connection is not
                // torn down while the source is still reading.
                sleepFor(0.2);
            }
        });
    } else {
        // The socket listens before the source opens, so the kernel can complete the connection
        // even if the peer thread has not reached its accept yet.
        objListen = listenOn(0, 4);
        usPort = localPort(objListen.get());
        objSource = configuredSource(o, ulId, "qw-bench-first", qwhost::Role::Client, 0, "127.0.0.1", usPort);
        objPeer = std::thread([&] {
            Socket s = acceptWithin(objListen.get(), 10);
            if (s.valid()) {
                ::send(s.get(), acFrame, sizeof acFrame, MSG_NOSIGNAL);
                sleepFor(0.2);
            }
        });
    }
    uint8_t acBuf[2048];
    double t0 = now();
    if (objSource.open() != qwhost::Status::Ok) strError = "openDestSource failed";
    // Set even when open() failed; otherwise the server-role peer would spin forever and the join
    // below would never return.
    bOpened.store(true);
    double t1 = 0;
    while (now() - t0 < 10) {
        uint32_t ulLen = 0;
        if (objSource.read(acBuf, sizeof acBuf, ulLen) == qwhost::Status::Ok) {
            t1 = now();
            break;
        }
    }
    // The peer uses this function's locals by reference, so it must end before they go. Its 0.2 s
    // sleep does not count, as t1 is already taken.
    objPeer.join();
    objSource.close();
    objSource.reset();
    if (t1 == 0) {
        strError = "no first packet within 10 s";
        return 0;
    }
    return t1 - t0;
}

}  // namespace

void suiteFirstPacket(const Options& o, Report& rep) {
    rep.section("Time to first packet from openDestSource (peer sends at once)");
    std::cout << "first packet ..." << std::endl;
    std::vector<std::vector<std::string>> vecRows;
    for (bool bServer : {false, true}) {
        std::vector<double> vecT;
        std::string strError;
        for (int i = 0; i < o.lFirstPacketRuns; ++i) vecT.push_back(firstPacketOnce(o, bServer, strError));
        if (!strError.empty()) rep.failure(std::string("first packet: ") + strError);
        // Ascending order makes back() the slowest run, which the table shows as the worst.
        std::sort(vecT.begin(), vecT.end());
        vecRows.push_back({bServer ? "server role (peer connects after open)" : "client role (peer listening)",
                           fmt("%.3f ms", median(vecT) * 1e3), fmt("%.3f ms", vecT.back() * 1e3)});
    }
    rep.table({"role", "median", "worst of " + std::to_string(o.lFirstPacketRuns)}, vecRows);
}

}  // namespace qwbench
