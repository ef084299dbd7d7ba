// A directory of the test's own under the system's temporary folder
// ($TMPDIR or /tmp; %TEMP% on Windows), removed with everything in it.
#ifndef QW_TEST_TEMP_DIR_H
#define QW_TEST_TEMP_DIR_H

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "sockets.h"

namespace qwtest {

class TempDir {
public:
    explicit TempDir(const std::string& strPrefix = "qw_test") {
        static std::atomic<unsigned> s_uNext{0};
        std::error_code ec;
        std::filesystem::path objBase = std::filesystem::temp_directory_path(ec);
        if (ec) return;
        for (int iTry = 0; iTry < 100; ++iTry) {
            unsigned uTag = (unsigned)std::chrono::steady_clock::now().time_since_epoch().count() ^
                            (s_uNext.fetch_add(1) * 2654435761u);
            std::filesystem::path objDir = objBase / (strPrefix + "_" + std::to_string(processId()) +
                                                      "_" + std::to_string(uTag));
            if (std::filesystem::create_directory(objDir, ec) && !ec) {
                m_strPath = objDir.string();
                return;
            }
        }
    }
    ~TempDir() {
        std::error_code ec;
        if (!m_strPath.empty()) std::filesystem::remove_all(m_strPath, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool valid() const { return !m_strPath.empty(); }
    const std::string& path() const { return m_strPath; }
    // The path of a file in the directory.
    std::string file(const std::string& strName) const { return m_strPath + "/" + strName; }
    // The names of the files in it.
    std::vector<std::string> names() const {
        std::vector<std::string> vecNames;
        std::error_code ec;
        for (const auto& objEntry : std::filesystem::directory_iterator(m_strPath, ec)) {
            vecNames.push_back(objEntry.path().filename().string());
        }
        return vecNames;
    }

private:
    std::string m_strPath;
};

}  // namespace qwtest

#endif
