// A minimal host through the wrapper of qw_tcp_source/plugin_host.h: loads
// the plug-in, opens a client-role source to HOST:PORT and reads COUNT
// packets, then closes and deletes it. raw_calls.cpp does the same through
// the exported functions and the interfaces themselves.
//
//   minimal_host 127.0.0.1 29554 100
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qw_tcp_source/plugin_host.h"
#include "qw_tcp_source/qw_write_log.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s HOST PORT COUNT\n", argv[0]);
        return 2;
    }
    CQWWriteLog::setMinLevel(QW_LOG_WARNING);
    qwhost::PluginLibrary objPlugin(QW_PLUGIN_PATH);
    if (!objPlugin.loaded()) {
        std::fprintf(stderr, "%s\n", objPlugin.error().c_str());
        return 1;
    }
    qwhost::Source objSource = objPlugin.createSource(1, "minimal_host");
    if (!objSource) {
        std::fprintf(stderr, "cannot create a source\n");
        return 1;
    }
    qwhost::SourceSettings stSettings;  // client role, any local port
    stSettings.strRemoteIp = argv[1];
    stSettings.usRemotePort = (uint16_t)std::atoi(argv[2]);
    stSettings.bReconnect = true;  // 0, 0: keep trying until the feeder is up
    qwhost::Status eResult = objSource.configure(stSettings);
    if (eResult == qwhost::Status::Ok) eResult = objSource.open();
    if (eResult != qwhost::Status::Ok) {
        std::fprintf(stderr, "open failed: %s\n", qwhost::statusName(eResult));
        return 1;
    }

    const long lWanted = std::atol(argv[3]);
    std::vector<uint8_t> vecBuf(65536);  // room for the largest frame
    long lPackets = 0;
    unsigned long long ullBytes = 0;
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (lPackets < lWanted && std::chrono::steady_clock::now() < tEnd) {
        uint32_t ulLen = 0;
        eResult = objSource.read(vecBuf.data(), (uint32_t)vecBuf.size(), ulLen);
        if (eResult == qwhost::Status::Ok) {
            ++lPackets;
            ullBytes += ulLen;
        } else if (eResult != qwhost::Status::Timeout && eResult != qwhost::Status::ReadFail) {
            // Timeout: nothing yet, and the call has waited. ReadFail: a
            // connect attempt failed (the feeder is not up yet); with an
            // unlimited budget the next read tries again.
            std::fprintf(stderr, "read failed: %s\n", qwhost::statusName(eResult));
            break;
        }
    }
    uint32_t ulBitRate = 0;
    objSource.bitRate(ulBitRate);
    objSource.close();
    objSource.reset();  // deleteSourceFilter; the end of objSource would do it too
    std::printf("received %ld packets, %llu bytes, bit rate %u\n", lPackets, ullBytes, ulBitRate);
    return lPackets == lWanted ? 0 : 1;
}
