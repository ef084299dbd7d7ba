// qw-bench: the throughput case again with the feeder tool as the sender.
#include "bench_suite.h"

namespace qwbench {

namespace {

// Starts qw-stream-feeder listening on 127.0.0.1:port with the arguments
// given; its summary line goes to strSummaryFile.
pid_t spawnFeeder(const Options& o, uint16_t usPort, const std::vector<std::string>& vecMore,
                  const std::string& strSummaryFile) {
    std::vector<std::string> vecArgs = {o.strFeeder, "--listen", "127.0.0.1:" + std::to_string(usPort), "--quiet"};
    vecArgs.insert(vecArgs.end(), vecMore.begin(), vecMore.end());
    // The pointers refer to the strings inside vecArgs, so that list must be complete before this
    // loop and must outlive the posix_spawn call. The null pointer added last ends the argument
    // list.
    std::vector<char*> vecArgv;
    for (std::string& str : vecArgs) vecArgv.push_back(&str[0]);
    vecArgv.push_back(nullptr);
    posix_spawn_file_actions_t stActions;
    posix_spawn_file_actions_init(&stActions);
    posix_spawn_file_actions_addopen(&stActions, 0, "/dev/null", O_RDONLY, 0);
    // Truncating here means the file stays empty until the feeder writes to it, which
    // runWithFeeder takes as the sign that it is still sending.
    posix_spawn_file_actions_addopen(&stActions, 1, strSummaryFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&stActions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn returns an error number and leaves pid unspecified on failure, so -1 is set
    // again for the caller's test. The path is used as given, without a search of PATH.
    if (posix_spawn(&pid, o.strFeeder.c_str(), &stActions, nullptr, vecArgv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&stActions);
    return pid;
}

// True when a socket listens on 127.0.0.1 (or any address) at the port.
bool isListening(uint16_t usPort) {
    std::ifstream objIn("/proc/net/tcp");
    std::string strLine;
    char szPort[8];
    // The kernel's table gives ports as four upper-case hex digits, so port 5000 is looked for as
    // ":1388".
    std::snprintf(szPort, sizeof szPort, ":%04X", usPort);
    while (std::getline(objIn, strLine)) {
        std::istringstream ss(strLine);
        std::string strSlot, strLocal, strRemote, strState;
        if (!(ss >> strSlot >> strLocal >> strRemote >> strState)) continue;
        // State 0A is LISTEN. Only the last five characters of the local address are compared, so
        // "0100007F:1388" and "00000000:1388" both match port 5000. The table's heading line fails
        // the state test.
        if (strState == "0A" && strLocal.size() > 5 && strLocal.compare(strLocal.size() - 5, 5, szPort) == 0) {
            return true;
        }
    }
    return false;
}

// A file that is absent, empty or holds only line ends gives an empty string, which callers read
// as "no summary yet".
std::string readFile(const std::string& strPath) {
    std::ifstream objIn(strPath);
    std::stringstream ss;
    ss << objIn.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// One plug-in source reading what the feeder sends; dRate 0: as fast as the
// feeder can (in 256 KiB writes).
Measured runWithFeeder(const Options& o, Framing e, size_t ulPayload, double dRate, std::string& strSummary) {
    Measured m;
    uint16_t usPort = freePort();
    // mkstemp creates the file and writes its unique name into szPath. The descriptor is closed at
    // once because only the name is needed: the feeder's stdout is opened on it by path.
    char szPath[] = "/tmp/qw-bench-feeder-XXXXXX";
    int fd = mkstemp(szPath);
    if (fd >= 0) ::close(fd);
    // The extra second lets the sending outlast the warm-up and the window.
    double dDuration = o.dWarm + o.dWindow + 1.0;
    std::vector<std::string> vecMore = {"--framing", framingName(e), "--size", std::to_string(ulPayload),
                                        "--duration", fmt("%.2f", dDuration)};
    if (dRate > 0) {
        vecMore.push_back("--rate");
        vecMore.push_back(fmt("%.0f", dRate));
    } else {
        vecMore.push_back("--chunk");
        vecMore.push_back("262144");
    }
    pid_t pid = spawnFeeder(o, usPort, vecMore, szPath);
    if (pid < 0) {
        m.strError = "cannot start " + o.strFeeder;
        return m;
    }
    // Connect once the feeder listens (a connect would be its peer).
    double dListenBy = now() + 10;
    while (!isListening(usPort) && now() < dListenBy) sleepFor(0.002);
    {
        // The client lives only in this block: its end closes the connection before the wait for
        // the feeder's exit below.
        PluginClient objClient(plugin(o), g_ulNextPortID++, usPort);
        SeqCheck objCheck;
        objCheck.ulWantLen = ulPayload;
        std::thread t([&] {
            m = measureWindow([&](uint8_t* p, uint32_t n) { return objClient.call(p, n); }, &objCheck, o.dWarm,
                              o.dWindow);
        });
        // Joining before anything else touches m or objCheck lets the two threads share them
        // without a lock.
        t.join();
        // Read on until the feeder has sent its last frame (it prints its
        // summary then), so that it can finish its duration.
        const CallFn fnCall = [&](uint8_t* p, uint32_t n) { return objClient.call(p, n); };
        PacketSink<SeqCheck> objSink{&objCheck, m};
        std::vector<uint8_t> vecDst(65536);
        double dEnd = now() + dDuration + 10;
        // The file is looked at again after each read. The loop also ends on a failed measurement
        // or at the deadline; a negative result is not counted and the read is tried again.
        while (m.bOk && readFile(szPath).empty() && now() < dEnd) {
            int64_t n = fnCall(vecDst.data(), (uint32_t)vecDst.size());
            if (n >= 0) objSink.see(vecDst.data(), n);
        }
        // Every frame the feeder says it sent must arrive.
        const std::string strSent = readFile(szPath);
        const size_t ulAt = strSent.find("frames=");
        // The count starts seven characters after the match and ends at the first non-digit, so
        // "frames=1200 x" gives 1200.
        const uint64_t ullSent = ulAt == std::string::npos ? 0 : std::strtoull(strSent.c_str() + ulAt + 7, nullptr, 10);
        // The summary can appear while frames are still in the socket buffers, so the rest is read
        // here. The target is in stream bytes: 1000 RFC 4571 frames of 1400 bytes make 1000 * 1402
        // = 1402000.
        if (m.bOk) drainTo(fnCall, &objCheck, m, headerLen(e), ullSent * (headerLen(e) + ulPayload));
        if (m.bOk && (ulAt == std::string::npos || m.ullAllPackets < ullSent)) {
            m.bOk = false;
            m.strError = "delivered " + std::to_string(m.ullAllPackets) + " of the " + std::to_string(ullSent) +
                         " frames the feeder sent (" + (strSent.empty() ? std::string("no summary") : strSent) + ")";
        }
        // Copied last, so that the counts cover the packets read after the window too.
        m.ullGaps = objCheck.ullGaps;
        m.ullBadLen = objCheck.ullBadLen;
    }
    // The source is closed now; the feeder ends.
    int lStatus = 0;
    double dEnd = now() + 10;
    // Polled every 5 ms for up to 10 s; after SIGKILL the blocking wait reaps the child, so no
    // zombie is left.
    while (waitpid(pid, &lStatus, WNOHANG) != pid) {
        if (now() > dEnd) {
            ::kill(pid, SIGKILL);  // our own child, stuck
            waitpid(pid, &lStatus, 0);
            break;
        }
        sleepFor(0.005);
    }
    // Read after the child has gone, when the summary can no longer grow.
    strSummary = readFile(szPath);
    ::unlink(szPath);
    return m;
}

}  // namespace

// A feeder that is absent or not executable gives a note, not a failure.
void suiteFeeder(const Options& o, Report& rep) {
    if (o.strFeeder.empty() || ::access(o.strFeeder.c_str(), X_OK) != 0) {
        rep.section("Cross-check with the feeder tool");
        rep.note("qw-stream-feeder not found: skipped.");
        return;
    }
    rep.section("Cross-check with the feeder tool (qw-stream-feeder as the sender, plug-in receiving)");
    std::vector<std::vector<std::string>> vecRows;
    std::string strLastSummary;
    struct Case {
        Framing e;
        size_t ul;
        // Bits per second; 0 means unpaced.
        double dRate;
    };
    for (const Case& c : {Case{Framing::Rfc4571, 1400, 0}, Case{Framing::Dollar, 1400, 0},
                          Case{Framing::Rfc4571, 200, 0}, Case{Framing::Rfc4571, 1400, 4e6}}) {
        std::cout << "feeder: " << framingName(c.e) << " " << c.ul << (c.dRate > 0 ? " paced" : "") << " ..."
                  << std::endl;
        std::vector<Measured> vecRuns;
        for (int r = 0; r < (o.bShort ? 1 : 3); ++r) vecRuns.push_back(runWithFeeder(o, c.e, c.ul, c.dRate, strLastSummary));
        Median p = medianOf(vecRuns);
        std::string strCase = std::string(framingName(c.e)) + " " + std::to_string(c.ul) +
                              (c.dRate > 0 ? ", paced 4 Mbit/s" : ", as fast as the feeder sends");
        if (p.lFailed != 0) rep.failure("feeder " + strCase + ": " + std::to_string(p.lFailed) + " run(s) failed: " + p.strError);
        if (p.ullGaps != 0 || p.ullBadLen != 0)
            rep.failure("feeder " + strCase + ": " + std::to_string(p.ullGaps) + " sequence errors");
        // Rates are scaled to MB/s and CPU seconds to nanoseconds: 1.5e-6 s per frame prints as
        // 1500.
        vecRows.push_back({strCase, human(p.dFps), fmt("%.0f", p.dBps / 1e6), fmt("%.0f", p.dCpuPerFrame * 1e9),
                           pct(p.dCpuShare), std::to_string(p.ullGaps)});
    }
    rep.table({"case", "plug-in fr/s", "MB/s", "CPU ns/fr", "receiver CPU (share of a core)", "seq errors"}, vecRows);
    // Each run overwrites strLastSummary, so the one shown belongs to the last run of the paced
    // case.
    rep.note("The feeder writes 256 KiB at a time when unpaced; it builds every packet as it goes, so these rows "
             "are limited by the feeder, not by the plug-in (compare the receiver's CPU share). Its --rate counts "
             "the framing bytes. Last feeder summary: " + strLastSummary);
}

}  // namespace qwbench
