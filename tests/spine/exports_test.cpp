// The built plug-in exports its two entry points and nothing else, and takes
// the two platform libraries as shared libraries, so that a host can put its
// own builds of them in their place.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

// The standard output of a command; fails the test if it cannot run.
std::string runCommand(const std::string& strCommand) {
    std::string strOut;
    FILE* pPipe = popen(strCommand.c_str(), "r");
    if (pPipe == nullptr) {
        ADD_FAILURE() << "cannot run " << strCommand;
        return strOut;
    }
    char acBuf[4096];
    size_t ulRead;
    while ((ulRead = fread(acBuf, 1, sizeof acBuf, pPipe)) > 0) strOut.append(acBuf, ulRead);
    int lStatus = pclose(pPipe);
    EXPECT_EQ(lStatus, 0) << strCommand;
    return strOut;
}

}  // namespace

TEST(Exports, OnlyTheTwoEntryPointsAreDefined) {
    std::string strOut = runCommand(std::string("'") + QW_NM + "' -D --defined-only '" +
                                    QW_PLUGIN_PATH + "'");
    std::set<std::string> setNames;
    std::istringstream in(strOut);
    std::string strLine;
    while (std::getline(in, strLine)) {
        std::istringstream fields(strLine);
        std::string strAddr, strType, strName;
        fields >> strAddr >> strType >> strName;
        if (strName.empty()) continue;
        EXPECT_TRUE(strName == "createSourceFilter" || strName == "deleteSourceFilter")
            << "also exported: " << strLine;
        if (strName == "createSourceFilter" || strName == "deleteSourceFilter") {
            EXPECT_EQ(strType, "T") << strLine;
        }
        setNames.insert(strName);
    }
    EXPECT_EQ(setNames, (std::set<std::string>{"createSourceFilter", "deleteSourceFilter"})) << strOut;
}

TEST(Exports, PlatformLibrariesAreLinkedDynamically) {
    std::string strOut = runCommand(std::string("'") + QW_READELF + "' -d '" + QW_PLUGIN_PATH + "'");
    EXPECT_NE(strOut.find("[libqelm.so"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("[libqwlog.so"), std::string::npos) << strOut;
}
