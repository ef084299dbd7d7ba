// Child processes for the real-peer tests (GStreamer, FFmpeg): started from
// an argument list, their output kept in a file for the failure message, and
// killed by their own pid if still running at the end.
#ifndef QW_E2E_CHILD_PROCESS_H
#define QW_E2E_CHILD_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "wait_until.h"

extern char** environ;

namespace qwtest {

// The full path of a program found on PATH, or "".
inline std::string findProgram(const std::string& strName) {
    const char* pszPath = std::getenv("PATH");
    std::stringstream objDirs(pszPath != nullptr ? pszPath : "/usr/bin:/bin");
    std::string strDir;
    while (std::getline(objDirs, strDir, ':')) {
        std::string strFull = (strDir.empty() ? "." : strDir) + "/" + strName;
        if (::access(strFull.c_str(), X_OK) == 0) return strFull;
    }
    return "";
}

// The words of a command line, split at spaces; then each "@OUT@" in a
// word is replaced by the path given (which may itself hold spaces).
inline std::vector<std::string> words(const std::string& strLine, const std::string& strOut = "") {
    std::vector<std::string> vecOut;
    std::stringstream objIn(strLine);
    std::string strWord;
    while (objIn >> strWord) {
        size_t nAt = strWord.find("@OUT@");
        if (nAt != std::string::npos) strWord.replace(nAt, 5, strOut);
        vecOut.push_back(strWord);
    }
    return vecOut;
}

inline std::string readFile(const std::string& strPath) {
    std::ifstream objIn(strPath, std::ios::binary);
    std::stringstream objText;
    objText << objIn.rdbuf();
    return objText.str();
}

// A directory of its own under $TMPDIR (or /tmp), removed with its files.
class TempDir {
public:
    TempDir() {
        const char* pszBase = std::getenv("TMPDIR");
        std::string strTemplate =
            std::string(pszBase != nullptr ? pszBase : "/tmp") + "/qw_e2e_XXXXXX";
        std::vector<char> vecName(strTemplate.begin(), strTemplate.end());
        vecName.push_back('\0');
        if (::mkdtemp(vecName.data()) != nullptr) m_strPath = vecName.data();
    }
    ~TempDir() {
        for (const std::string& strFile : m_vecFiles) ::unlink(strFile.c_str());
        if (!m_strPath.empty()) ::rmdir(m_strPath.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool valid() const { return !m_strPath.empty(); }
    // The path of a file in the directory, removed with it.
    std::string file(const std::string& strName) {
        m_vecFiles.push_back(m_strPath + "/" + strName);
        return m_vecFiles.back();
    }

private:
    std::string m_strPath;
    std::vector<std::string> m_vecFiles;
};

class ChildProcess {
public:
    // Starts the program with the arguments (argv[0] included); stdin is
    // /dev/null, stdout and stderr go to the output file.
    ChildProcess(const std::vector<std::string>& vecArgs, const std::string& strOutputFile)
        : m_strOutputFile(strOutputFile) {
        std::vector<char*> vecArgv;
        for (const std::string& s : vecArgs) vecArgv.push_back(const_cast<char*>(s.c_str()));
        vecArgv.push_back(nullptr);
        posix_spawn_file_actions_t stActions;
        posix_spawn_file_actions_init(&stActions);
        posix_spawn_file_actions_addopen(&stActions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&stActions, 1, strOutputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&stActions, 1, 2);
        if (posix_spawn(&m_pid, vecArgv[0], &stActions, nullptr, vecArgv.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&stActions);
    }
    ~ChildProcess() {
        if (running()) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &m_iStatus, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }
    bool running() {
        if (m_pid <= 0 || m_bExited) return false;
        if (::waitpid(m_pid, &m_iStatus, WNOHANG) == m_pid) m_bExited = true;
        return !m_bExited;
    }
    bool waitExit(std::chrono::milliseconds deadline) {
        return waitUntil([&] { return !running(); }, deadline, std::chrono::milliseconds(5));
    }
    // True when it ran to its end and returned 0.
    bool succeeded() const {
        return m_bExited && WIFEXITED(m_iStatus) && WEXITSTATUS(m_iStatus) == 0;
    }
    std::string output() const { return readFile(m_strOutputFile); }

private:
    pid_t m_pid = -1;
    int m_iStatus = 0;
    bool m_bExited = false;
    std::string m_strOutputFile;
};

}  // namespace qwtest

#endif
