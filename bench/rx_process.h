// A receiver process of the benchmark (qw-burst-rx), started with
// posix_spawn and driven by lines on its stdin; its stderr goes to a log file.
#ifndef QW_BENCH_RX_PROCESS_H
#define QW_BENCH_RX_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace qwbench {

// One qw-burst-rx process, driven by lines on its stdin.
class RxProcess {
public:
    RxProcess(const std::vector<std::string>& vecArgs, const std::string& strLog) {
        int aiIn[2], aiOut[2];
        if (pipe2(aiIn, O_CLOEXEC) != 0 || pipe2(aiOut, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> vecCopy = vecArgs;
        std::vector<char*> vecArgv;
        for (std::string& s : vecCopy) vecArgv.push_back(&s[0]);
        vecArgv.push_back(nullptr);
        posix_spawn_file_actions_t stActions;
        posix_spawn_file_actions_init(&stActions);
        posix_spawn_file_actions_adddup2(&stActions, aiIn[0], 0);
        posix_spawn_file_actions_adddup2(&stActions, aiOut[1], 1);
        posix_spawn_file_actions_addopen(&stActions, 2, strLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int lSpawn = posix_spawn(&m_pid, vecArgv[0], &stActions, nullptr, vecArgv.data(), environ);
        posix_spawn_file_actions_destroy(&stActions);
        ::close(aiIn[0]);
        ::close(aiOut[1]);
        m_pIn = fdopen(aiIn[1], "w");
        m_pOut = fdopen(aiOut[0], "r");
        if (lSpawn != 0) {
            m_pid = -1;
            throw std::runtime_error("cannot start " + vecArgs[0]);
        }
    }
    ~RxProcess() {
        if (m_pIn != nullptr) std::fclose(m_pIn);
        if (m_pOut != nullptr) std::fclose(m_pOut);
        if (m_pid > 0) {
            int lStatus = 0;
            if (waitpid(m_pid, &lStatus, WNOHANG) == 0) {
                ::kill(m_pid, SIGKILL);  // our own child, left behind by a failed run
                waitpid(m_pid, &lStatus, 0);
            }
        }
    }
    RxProcess(const RxProcess&) = delete;
    RxProcess& operator=(const RxProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // The next line of its output, without the newline; empty once it exited.
    std::string line() {
        char sz[256];
        if (std::fgets(sz, sizeof sz, m_pOut) == nullptr) return std::string();
        std::string s = sz;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    void send(const char* pszCommand) {
        std::fputs(pszCommand, m_pIn);
        std::fflush(m_pIn);
    }
    // Exits after "quit": true with its exit status 0.
    bool reap() {
        std::fclose(m_pIn);
        m_pIn = nullptr;
        int lStatus = 0;
        pid_t pid = m_pid;
        m_pid = -1;
        return waitpid(pid, &lStatus, 0) == pid && WIFEXITED(lStatus) && WEXITSTATUS(lStatus) == 0;
    }

private:
    pid_t m_pid = -1;
    FILE* m_pIn = nullptr;
    FILE* m_pOut = nullptr;
};

// Peak resident set size of a live process, in bytes (VmHWM of
// /proc/PID/status): the pages it has held at once, which does not move with
// the buffers in flight at the moment it is read.
inline long long processPeakResidentBytes(pid_t pid) {
    std::ifstream objIn("/proc/" + std::to_string(pid) + "/status");
    std::string strKey;
    while (objIn >> strKey) {
        if (strKey == "VmHWM:") {
            long long llKiB = 0;
            objIn >> llKiB;
            return llKiB * 1024;
        }
        objIn.ignore(4096, '\n');
    }
    return -1;
}

}  // namespace qwbench

#endif
