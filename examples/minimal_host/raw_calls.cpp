// The minimal host of main.cpp through the raw calls: loads the plug-in with
// dlopen, resolves the two exports, opens a client-role source to HOST:PORT
// through the filter interfaces and reads COUNT packets, then closes and
// deletes it.
//
//   minimal_host_raw 127.0.0.1 29554 100
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qw_tcp_source/filter_exports.h"
#include "qw_tcp_source/qw_write_log.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s HOST PORT COUNT\n", argv[0]);
        return 2;
    }
    const std::string strHost = argv[1];
    const uint16_t usPort = (uint16_t)std::atoi(argv[2]);
    const long lWanted = std::atol(argv[3]);

    CQWWriteLog::setMinLevel(QW_LOG_WARNING);
    void* pPlugin = dlopen(QW_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (pPlugin == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", QW_PLUGIN_PATH, dlerror());
        return 1;
    }
    auto pfnCreate = reinterpret_cast<PFN_createSourceFilter>(dlsym(pPlugin, "createSourceFilter"));
    auto pfnDelete = reinterpret_cast<PFN_deleteSourceFilter>(dlsym(pPlugin, "deleteSourceFilter"));
    if (pfnCreate == nullptr || pfnDelete == nullptr) {
        std::fprintf(stderr, "the plug-in lacks its exports\n");
        return 1;
    }

    const uint32_t ulPortID = 1;
    CISourceFilter* pSource = pfnCreate(ulPortID, "minimal_host");
    if (pSource == nullptr || pSource->initSource(PROTOCOL_TCP_CLIENT) != ERR_OK) {
        std::fprintf(stderr, "cannot create a client-role source\n");
        return 1;
    }
    pSource->setLocalAddr("0.0.0.0", 0);
    pSource->setRemoteAddr(strHost, usPort);
    pSource->setReconnectParam(0, 0);  // keep trying until the feeder is up
    if (pSource->openDestSource() != ERR_OK) {
        std::fprintf(stderr, "open failed\n");
        pfnDelete(ulPortID);
        return 1;
    }

    std::vector<uint8_t> vecBuf(65536);  // room for the largest frame
    long lPackets = 0;
    unsigned long long ullBytes = 0;
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (lPackets < lWanted && std::chrono::steady_clock::now() < tEnd) {
        CMediaPacket objPacket(vecBuf.data(), (uint32_t)vecBuf.size());
        uint32_t ulResult = pSource->readDataPacket(&objPacket);
        if (ulResult == ERR_OK) {
            ++lPackets;
            ullBytes += objPacket.getDataLen();
        } else if (ulResult != ERR_TIMEOUT && ulResult != ERR_READ_FAIL) {
            // ERR_READ_FAIL: a connect attempt failed; the next read tries again.
            std::fprintf(stderr, "read failed: %u\n", ulResult);
            break;
        }
    }
    uint32_t ulBitRate = 0;
    if (auto* pInfo = dynamic_cast<CIGetSourceInfo*>(pSource)) {
        pInfo->getBitRate(&ulBitRate);
    }
    pSource->closeDestSource();
    pfnDelete(ulPortID);
    std::printf("received %ld packets, %llu bytes, bit rate %u\n", lPackets, ullBytes, ulBitRate);
    return lPackets == lWanted ? 0 : 1;
}
