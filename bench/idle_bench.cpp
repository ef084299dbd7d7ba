// qw-bench: idle cost: connected without data, waiting to connect, waiting to accept.
#include "bench_suite.h"

namespace qwbench {

namespace {

// Measures what share of a core a source uses while it has nothing to deliver, and sets that
// against threads that only poll. The suite runs each idle state several times, takes the median
// of the runs, then does the same for two bare poll loops and reports all of them. Within a run
// the sockets are prepared first, then one thread per source loops on read while a shared phase
// counter moves from 0 (warm-up) through 1 (measuring) to 2 (stop). Each thread measures its own
// CPU and elapsed time, and the run returns the mean over the threads.
enum class Idle { Connected, Refused, Unanswered, Accepting };

// Returns a fraction of one core, so 0.0005 means 0.05 %. strError is written only on a failure
// and a later failure replaces an earlier one, so the caller can pass the same string to several
// runs. lSources must be above zero because it is the divisor at the end.
double runIdleOnce(const Options& o, Idle e, int lSources, double dWarm, double dWindow, std::string& strError) {
    Socket objListen;
    std::vector<Socket> vecPeers;
    std::vector<Socket> vecFill;
    std::atomic<bool> bStopAccept{false};
    std::thread objAcceptor;
    uint16_t usPort = 0;
    if (e == Idle::Connected) {
        objListen = listenOn(0, 1024);
        usPort = localPort(objListen.get());
        // Accepting runs beside the sources' connects. The 50 ms limit on each wait lets the loop
        // notice bStopAccept when fewer than lSources connections arrive. Accepted sockets stay in
        // vecPeers so that the connections remain open and silent for the whole window.
        objAcceptor = std::thread([&] {
            while (!bStopAccept.load() && (int)vecPeers.size() < lSources) {
                Socket s = acceptWithin(objListen.get(), 0.05);
                if (s.valid()) vecPeers.push_back(std::move(s));
            }
        });
    } else if (e == Idle::Refused) {
        usPort = freePort();  // nobody listens there
    } else if (e == Idle::Unanswered) {
        // A listener whose accept queue is full drops further handshakes, so
        // the sources' connects stay pending.
        objListen = listenOn(0, 0);
        usPort = localPort(objListen.get());
        // On Linux a backlog of 0 still admits one finished connection, so the first connect fills
        // the queue and the second is already left pending. The sockets are non-blocking because a
        // blocking connect would hang here.
        for (int i = 0; i < 2; ++i) {
            Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            setNonBlocking(s.get());
            sockaddr_in a = qwtest::makeAddr("127.0.0.1", usPort);
            ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
            vecFill.push_back(std::move(s));
        }
        // Lets the loopback handshakes settle, so the queue is full before the first source tries
        // to connect.
        sleepFor(0.05);
    }
    std::vector<qwhost::Source> vecSources;
    for (int i = 0; i < lSources; ++i) {
        // A server-role source listens on a port of the system's choice: nobody connects.
        vecSources.push_back(e == Idle::Accepting
                                 ? configuredSource(o, g_ulNextPortID++, "qw-bench-idle", qwhost::Role::Server, 0, "", 0)
                                 : configuredSource(o, g_ulNextPortID++, "qw-bench-idle", qwhost::Role::Client, 0,
                                                    "127.0.0.1", usPort));
        if (vecSources.back().open() != qwhost::Status::Ok) strError = "openDestSource failed";
    }
    std::atomic<int> lPhase{0};
    // Sized before the threads start: each thread writes only its own element, so no lock is
    // needed, and the results are read after the joins.
    std::vector<double> vecShare((size_t)lSources, 0);
    std::vector<uint64_t> vecPackets((size_t)lSources, 0);
    std::vector<std::thread> vecThreads;
    for (int i = 0; i < lSources; ++i) {
        vecThreads.emplace_back([&, i] {
            uint8_t acBuf[2048];
            double t0 = 0, c0 = 0;
            bool bStarted = false;
            for (;;) {
                // The phase is looked at once per read, so a thread may start or stop late by the
                // length of one call.
                int lNow = lPhase.load();
                if (lNow == 1 && !bStarted) {
                    bStarted = true;
                    t0 = now();
                    c0 = threadCpu();
                }
                if (lNow == 2) {
                    // Dividing by the thread's own elapsed time rather than dWindow absorbs that
                    // delay: 0.5 ms of CPU over 1.05 s gives about 0.00048. A thread that never
                    // saw phase 1 has no start values and leaves its share at 0.
                    if (bStarted) vecShare[(size_t)i] = (threadCpu() - c0) / (now() - t0);
                    return;
                }
                uint32_t ulLen = 0;
                if (vecSources[(size_t)i].read(acBuf, sizeof acBuf, ulLen) == qwhost::Status::Ok) ++vecPackets[(size_t)i];
            }
        });
    }
    sleepFor(dWarm);
    lPhase.store(1);
    sleepFor(dWindow);
    lPhase.store(2);
    // The reading threads end before any source is closed, and the acceptor ends before vecPeers
    // is counted, since neither is guarded by a lock.
    for (std::thread& t : vecThreads) t.join();
    bStopAccept.store(true);
    if (objAcceptor.joinable()) objAcceptor.join();
    if (e == Idle::Connected && (int)vecPeers.size() != lSources) strError = "not every source connected";
    for (size_t i = 0; i < vecSources.size(); ++i) {
        vecSources[i].close();
        vecSources[i].reset();
        if (vecPackets[i] != 0) strError = "an idle source delivered a packet";
    }
    double dSum = 0;
    for (double d : vecShare) dSum += d;
    return dSum / (double)lSources;
}

// The floor: host threads that do nothing but the design's timed poll on an
// idle connected socket (15 ms) or a listening socket (50 ms).
double runIdleFloorOnce(int lPollMs, int lSources, double dWarm, double dWindow) {
    Socket objListen = listenOn(0, 1024);
    std::vector<Socket> vecClients, vecPeers;
    // lPollMs also selects the kind of socket: 15 builds one connected pair per thread, any other
    // value leaves the vectors empty and polls the listener. The peers are kept because a closed
    // one would make poll return at once and turn the wait into a busy loop.
    for (int i = 0; i < lSources && lPollMs == 15; ++i) {
        vecClients.push_back(connectLoopback(localPort(objListen.get())));
        vecPeers.push_back(acceptWithin(objListen.get(), 5));
    }
    std::atomic<int> lPhase{0};
    std::vector<double> vecShare((size_t)lSources, 0);
    std::vector<std::thread> vecThreads;
    for (int i = 0; i < lSources; ++i) {
        // In the listening case all threads share one descriptor. fd is captured by value, as it
        // goes out of scope with each pass of this loop.
        int fd = lPollMs == 15 ? vecClients[(size_t)i].get() : objListen.get();
        vecThreads.emplace_back([&, i, fd] {
            double t0 = 0, c0 = 0;
            bool bStarted = false;
            for (;;) {
                int lNow = lPhase.load();
                if (lNow == 1 && !bStarted) {
                    bStarted = true;
                    t0 = now();
                    c0 = threadCpu();
                }
                if (lNow == 2) {
                    if (bStarted) vecShare[(size_t)i] = (threadCpu() - c0) / (now() - t0);
                    return;
                }
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, lPollMs);
            }
        });
    }
    sleepFor(dWarm);
    lPhase.store(1);
    sleepFor(dWindow);
    lPhase.store(2);
    for (std::thread& t : vecThreads) t.join();
    double dSum = 0;
    for (double d : vecShare) dSum += d;
    return dSum / (double)lSources;
}

}  // namespace

void suiteIdle(const Options& o, Report& rep) {
    int lSources = o.bShort ? 16 : 64;
    rep.section("Idle cost per source (" + std::to_string(lSources) + " sources, one host thread each)");
    std::vector<std::vector<std::string>> vecRows;
    double dConnected = 0;
    const std::vector<std::pair<Idle, std::string>> vecCases = {
        {Idle::Connected, "connected, no data"},
        {Idle::Refused, "waiting to connect (refused: nobody listens)"},
        {Idle::Unanswered, "waiting to connect (handshake unanswered)"},
        {Idle::Accepting, "waiting to accept (server role, no peer)"}};
    for (const auto& c : vecCases) {
        std::cout << "idle: " << c.second << " ..." << std::endl;
        std::vector<double> vecShare;
        // Shared by all runs of one state, so a state reports at most one failure, and its row is
        // still added to the table.
        std::string strError;
        for (int r = 0; r < o.lIdleRuns; ++r) {
            vecShare.push_back(runIdleOnce(o, c.first, lSources, 0.3, o.dIdleWindow, strError));
        }
        if (!strError.empty()) rep.failure(c.second + ": " + strError);
        double dShare = median(vecShare);
        if (c.first == Idle::Connected) dConnected = dShare;
        vecRows.push_back({c.second, pct(dShare)});
    }
    for (int lMs : {15, 50}) {
        std::vector<double> vecShare;
        for (int r = 0; r < o.lIdleRuns; ++r) vecShare.push_back(runIdleFloorOnce(lMs, lSources, 0.3, o.dIdleWindow));
        // The ratio needs a floor above zero to divide by. For example, 0.0003 connected over a
        // floor of 0.0002 gives 1.5.
        if (lMs == 15 && median(vecShare) > 0) {
            rep.figure("idle connected / poll(15 ms) floor", dConnected / median(vecShare), false, 3);
        }
        vecRows.push_back({"floor: a thread doing nothing but poll(" + std::to_string(lMs) + " ms)" +
                               (lMs == 15 ? " on an idle connection" : " on a listening socket"),
                           pct(median(vecShare))});
    }
    rep.table({"state", "CPU per source (share of a core)"}, vecRows);
    rep.note("Each source is driven by its own host thread calling readDataPacket in a loop; CPU from "
             "getrusage(RUSAGE_THREAD). A connected idle source makes one 15 ms poll per call, a source waiting "
             "to accept or for an unanswered handshake one 50 ms poll, and a refused connect one attempt and a "
             "15 ms sleep (with its two level-4 messages) per call. The floor rows are bare poll loops: what the "
             "design's time-outs cost on this machine before any code of the plug-in runs.");
    rep.goal(dConnected <= 0.0005, "an idle connected source costs <= 0.05 % of a core: " + pct(dConnected));
}

}  // namespace qwbench
