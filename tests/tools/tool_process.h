// Runs the tools as child processes, as a user or a script would: with a
// command line, stdout and stderr captured (or stderr on a terminal), and
// signals delivered on request.
#ifndef QW_TEST_TOOL_PROCESS_H
#define QW_TEST_TOOL_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "wait_until.h"

extern char** environ;

namespace qwtest {

class ToolProcess {
public:
    // Starts strPath with the arguments. When iStderrFd is given, the
    // child's stderr is that descriptor (a terminal, say) instead of a pipe.
    ToolProcess(const std::string& strPath, const std::vector<std::string>& vecArgs, int iStderrFd = -1) {
        int aiOut[2];
        int aiErr[2] = {-1, -1};
        if (::pipe2(aiOut, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (iStderrFd < 0 && ::pipe2(aiErr, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t stActions;
        posix_spawn_file_actions_init(&stActions);
        posix_spawn_file_actions_adddup2(&stActions, aiOut[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&stActions, iStderrFd >= 0 ? iStderrFd : aiErr[1], STDERR_FILENO);
        std::vector<char*> vecArgv;
        vecArgv.push_back(const_cast<char*>(strPath.c_str()));
        for (const std::string& s : vecArgs) vecArgv.push_back(const_cast<char*>(s.c_str()));
        vecArgv.push_back(nullptr);
        int iResult = posix_spawn(&m_pid, strPath.c_str(), &stActions, nullptr, vecArgv.data(), environ);
        posix_spawn_file_actions_destroy(&stActions);
        ::close(aiOut[1]);
        if (aiErr[1] >= 0) ::close(aiErr[1]);
        if (iResult != 0) {
            ::close(aiOut[0]);
            if (aiErr[0] >= 0) ::close(aiErr[0]);
            throw std::runtime_error("cannot start " + strPath);
        }
        m_thrReader = std::thread([this, iOut = aiOut[0], iErr = aiErr[0]] { readOutputs(iOut, iErr); });
    }

    ~ToolProcess() {
        if (!m_bReaped) {
            ::kill(m_pid, SIGKILL);
            int iStatus = 0;
            ::waitpid(m_pid, &iStatus, 0);
        }
        if (m_thrReader.joinable()) m_thrReader.join();
    }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    void signal(int iSignal) { ::kill(m_pid, iSignal); }

    // Waits for the exit; false when the deadline passed first.
    bool wait(std::chrono::milliseconds deadline = std::chrono::milliseconds(60000)) {
        if (m_bReaped) return true;
        bool bDone = waitUntil([&] {
            int iStatus = 0;
            if (::waitpid(m_pid, &iStatus, WNOHANG) != m_pid) return false;
            m_iStatus = iStatus;
            return true;
        }, deadline, std::chrono::milliseconds(5));
        if (!bDone) return false;
        m_bReaped = true;
        if (m_thrReader.joinable()) m_thrReader.join();  // the pipes are at their end
        return true;
    }
    bool exited() const { return m_bReaped && WIFEXITED(m_iStatus); }
    // The exit code, or -1 when the process did not exit normally.
    int exitCode() const { return exited() ? WEXITSTATUS(m_iStatus) : -1; }

    std::string out() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_strOut;
    }
    std::string err() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_strErr;
    }
    bool waitForErr(const std::string& strFragment,
                    std::chrono::milliseconds deadline = std::chrono::milliseconds(20000)) const {
        return waitUntil([&] { return err().find(strFragment) != std::string::npos; }, deadline,
                         std::chrono::milliseconds(5));
    }

private:
    void readOutputs(int iOut, int iErr) {
        char acBuf[65536];
        std::vector<pollfd> vecPoll{{iOut, POLLIN, 0}};
        if (iErr >= 0) vecPoll.push_back({iErr, POLLIN, 0});
        size_t ulOpen = vecPoll.size();
        while (ulOpen > 0) {
            if (::poll(vecPoll.data(), vecPoll.size(), -1) < 0) continue;
            for (size_t i = 0; i < vecPoll.size(); ++i) {
                if (vecPoll[i].fd < 0 || vecPoll[i].revents == 0) continue;
                ssize_t lRead = ::read(vecPoll[i].fd, acBuf, sizeof acBuf);
                if (lRead <= 0) {
                    ::close(vecPoll[i].fd);
                    vecPoll[i].fd = -1;
                    --ulOpen;
                    continue;
                }
                std::lock_guard<std::mutex> guard(m_mutex);
                (vecPoll[i].fd == iOut ? m_strOut : m_strErr).append(acBuf, (size_t)lRead);
            }
        }
    }

    pid_t m_pid = -1;
    bool m_bReaped = false;
    int m_iStatus = 0;
    mutable std::mutex m_mutex;
    std::string m_strOut;
    std::string m_strErr;
    std::thread m_thrReader;
};

// The key=value fields of the first output line that starts with strPrefix.
inline std::map<std::string, std::string> summaryFields(const std::string& strText,
                                                        const std::string& strPrefix) {
    std::map<std::string, std::string> mapFields;
    std::istringstream objLines(strText);
    std::string strLine;
    while (std::getline(objLines, strLine)) {
        if (strLine.compare(0, strPrefix.size(), strPrefix) != 0) continue;
        std::istringstream objWords(strLine.substr(strPrefix.size()));
        std::string strWord;
        while (objWords >> strWord) {
            std::string::size_type pos = strWord.find('=');
            if (pos != std::string::npos) mapFields[strWord.substr(0, pos)] = strWord.substr(pos + 1);
        }
        break;
    }
    return mapFields;
}

// A numeric summary field, or -1 when it is missing.
inline long long summaryNumber(const std::map<std::string, std::string>& mapFields, const std::string& strKey) {
    auto it = mapFields.find(strKey);
    return it == mapFields.end() ? -1 : std::atoll(it->second.c_str());
}

// The port number that follows strMarker in the text, or 0.
inline uint16_t portAfter(const std::string& strText, const std::string& strMarker) {
    std::string::size_type pos = strText.find(strMarker);
    if (pos == std::string::npos) return 0;
    pos += strMarker.size();
    std::string::size_type end = strText.find_first_not_of("0123456789", pos);
    std::string strDigits = strText.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    return strDigits.empty() ? 0 : (uint16_t)std::atoi(strDigits.c_str());
}

// The port a feeder started with --listen 127.0.0.1:0 reports, or 0.
inline uint16_t feederListeningPort(const ToolProcess& objFeeder) {
    if (!objFeeder.waitForErr("listening on 127.0.0.1:")) return 0;
    return portAfter(objFeeder.err(), "listening on 127.0.0.1:");
}

// The first directory of PATH that holds an executable of this name, or "".
inline std::string findOnPath(const std::string& strName) {
    const char* pszPath = std::getenv("PATH");
    std::istringstream objDirs(pszPath != nullptr ? pszPath : "");
    std::string strDir;
    while (std::getline(objDirs, strDir, ':')) {
        std::string strCandidate = strDir + "/" + strName;
        if (::access(strCandidate.c_str(), X_OK) == 0) return strCandidate;
    }
    return std::string();
}

}  // namespace qwtest

#endif
