// GStreamer as a peer receiver: gst-launch-1.0 runs
//   tcpclientsrc ! application/x-rtp-stream ! rtpstreamdepay ! fakesink
// against the fast sender, which sends RFC 4571 frames for a set time and
// then closes. GStreamer cannot report a frame count from the command line
// without printing every buffer, so the timed run counts on the sender's
// side: every frame sent reaches fakesink (TCP loses nothing and the stream
// ends with an end-of-stream once the sender closes), so
//   frames/s = frames sent / (exit of gst-launch - accept of its connection)
//   CPU/frame = (CPU of gst-launch at exit - CPU at the accept) / frames.
// A separate short run with fakesink silent=false -v prints one "chain" line
// per buffer and checks that this count matches the frames sent.
#ifndef QW_BENCH_GST_PEER_H
#define QW_BENCH_GST_PEER_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "senders.h"

extern char** environ;

namespace qwbench {

struct GstResult {
    bool bOk = false;
    std::string strError;
    uint64_t ullFrames = 0;
    double dSeconds = 0;
    double dCpu = 0;
    uint64_t ullPayloadBytes = 0;
    double framesPerSecond() const { return dSeconds > 0 ? (double)ullFrames / dSeconds : 0; }
    double cpuPerFrame() const { return ullFrames > 0 ? dCpu / (double)ullFrames : 0; }
};

inline bool gstAvailable() {
    return ::access("/usr/bin/gst-launch-1.0", X_OK) == 0 || std::system("command -v gst-launch-1.0 >/dev/null 2>&1") == 0;
}

// CPU seconds (user + system) of a live process, all its threads.
inline double procCpu(pid_t pid) {
    std::ifstream objIn("/proc/" + std::to_string(pid) + "/stat");
    std::string strLine;
    std::getline(objIn, strLine);
    size_t ulClose = strLine.rfind(')');
    if (ulClose == std::string::npos) return 0;
    std::istringstream objFields(strLine.substr(ulClose + 2));
    std::string strField;
    double dTicks = 0;
    // After the command name: state is field 3; utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && objFields >> strField; ++i) {
        if (i == 14 || i == 15) dTicks += std::atof(strField.c_str());
    }
    return dTicks / (double)sysconf(_SC_CLK_TCK);
}

// Runs gst-launch-1.0 with vecArgs (its argv, the program name first) while
// objSender sends ulPayload-byte RTP packets for dSendFor seconds, and times it
// from the accept of its connection to its exit. Its standard output goes to
// pszStdout (created) or to /dev/null.
inline GstResult runGstLaunch(FastSender& objSender, size_t ulPayload, double dSendFor,
                              std::vector<std::string> vecArgs, const char* pszStdout = nullptr) {
    GstResult r;
    std::vector<char*> vecArgv;
    for (std::string& s : vecArgs) vecArgv.push_back(&s[0]);
    vecArgv.push_back(nullptr);

    posix_spawn_file_actions_t stActions;
    posix_spawn_file_actions_init(&stActions);
    posix_spawn_file_actions_addopen(&stActions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&stActions, 1, pszStdout != nullptr ? pszStdout : "/dev/null",
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&stActions, 2, "/dev/null", O_WRONLY, 0);
    objSender.start(dSendFor);
    pid_t pid = 0;
    int lSpawn = posix_spawnp(&pid, "gst-launch-1.0", &stActions, nullptr, vecArgv.data(), environ);
    posix_spawn_file_actions_destroy(&stActions);
    if (lSpawn != 0) {
        objSender.stop();
        r.strError = "cannot start gst-launch-1.0";
        return r;
    }
    double dCpu0 = -1;
    int lStatus = 0;
    rusage stUsage{};
    const double dDeadline = now() + dSendFor * 20 + 30;
    for (;;) {
        if (dCpu0 < 0 && objSender.accepted()) dCpu0 = procCpu(pid);
        if (wait4(pid, &lStatus, WNOHANG, &stUsage) == pid) break;
        if (now() > dDeadline) {
            ::kill(pid, SIGKILL);  // our own child, stuck
            wait4(pid, &lStatus, 0, &stUsage);
            objSender.stop();
            r.strError = "gst-launch-1.0 did not finish";
            return r;
        }
        sleepFor(dCpu0 < 0 ? 0.0002 : 0.001);
    }
    const double t1 = now();
    objSender.join();
    if (!objSender.accepted() || !WIFEXITED(lStatus) || WEXITSTATUS(lStatus) != 0) {
        r.strError = "gst-launch-1.0 failed (exit status " + std::to_string(WEXITSTATUS(lStatus)) + ")";
        return r;
    }
    r.ullFrames = objSender.framesSent();
    r.ullPayloadBytes = r.ullFrames * ulPayload;
    r.dSeconds = t1 - objSender.acceptTime();
    r.dCpu = toSeconds(stUsage.ru_utime) + toSeconds(stUsage.ru_stime) - (dCpu0 < 0 ? 0 : dCpu0);
    r.bOk = true;
    return r;
}

// Runs tcpclientsrc ! rtpstreamdepay ! fakesink against a sender of
// ulPayload-byte RTP packets for dSendFor seconds. With pszCountFile set, the
// pipeline prints every buffer (-v, fakesink silent=false) into that file.
inline GstResult runGst(size_t ulPayload, double dSendFor, const char* pszCountFile = nullptr) {
    FastSender objSender(Framing::Rfc4571, ulPayload);
    std::string strPort = "port=" + std::to_string(objSender.port());
    std::vector<std::string> vecArgs = {"gst-launch-1.0"};
    vecArgs.push_back(pszCountFile != nullptr ? "-v" : "-q");
    for (const char* psz : {"tcpclientsrc", "host=127.0.0.1"}) vecArgs.push_back(psz);
    vecArgs.push_back(strPort);
    for (const char* psz : {"!", "application/x-rtp-stream", "!", "rtpstreamdepay", "!", "fakesink", "sync=false"}) {
        vecArgs.push_back(psz);
    }
    if (pszCountFile != nullptr) vecArgs.push_back("silent=false");
    return runGstLaunch(objSender, ulPayload, dSendFor, std::move(vecArgs), pszCountFile);
}

// Sends a short stream and counts the buffers fakesink reports.
inline bool checkGstFrameCount(size_t ulPayload, uint64_t& ullSent, uint64_t& ullSeen) {
    char szPath[] = "/tmp/qw-bench-gst-XXXXXX";
    int fd = mkstemp(szPath);
    if (fd < 0) return false;
    ::close(fd);
    GstResult r = runGst(ulPayload, 0.001, szPath);
    ullSent = r.ullFrames;
    ullSeen = 0;
    std::ifstream objIn(szPath);
    std::string strLine;
    while (std::getline(objIn, strLine)) {
        if (strLine.find("last-message = chain") != std::string::npos) ++ullSeen;
    }
    ::unlink(szPath);
    return r.bOk && ullSent > 0 && ullSent == ullSeen;
}

}  // namespace qwbench

#endif
