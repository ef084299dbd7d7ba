// What the tools leave behind, read independently of the tools' own code:
// the receiver's length-prefixed and pcap files, and streams of '$' or
// RFC 4571 frames. Also a scratch directory for such files.
#ifndef QW_TEST_TOOL_OUTPUTS_H
#define QW_TEST_TOOL_OUTPUTS_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "frames.h"

namespace qwtest {

// A directory of its own, removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        char szTemplate[] = "/tmp/qw_tools_XXXXXX";
        if (::mkdtemp(szTemplate) == nullptr) throw std::runtime_error("mkdtemp");
        m_strPath = szTemplate;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_strPath, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string file(const std::string& strName) const { return m_strPath + "/" + strName; }

private:
    std::string m_strPath;
};

inline Bytes readFile(const std::string& strPath) {
    std::ifstream objIn(strPath, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(objIn), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& strPath, const Bytes& vecData) {
    std::ofstream objOut(strPath, std::ios::binary);
    objOut.write(reinterpret_cast<const char*>(vecData.data()), (std::streamsize)vecData.size());
}

inline long long fileSize(const std::string& strPath) {
    struct stat st;
    return ::stat(strPath.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

inline uint16_t be16(const uint8_t* pc) { return (uint16_t)((pc[0] << 8) | pc[1]); }
inline uint32_t be32(const uint8_t* pc) {
    return ((uint32_t)pc[0] << 24) | ((uint32_t)pc[1] << 16) | ((uint32_t)pc[2] << 8) | pc[3];
}
inline uint32_t le32(const uint8_t* pc) {
    return ((uint32_t)pc[3] << 24) | ((uint32_t)pc[2] << 16) | ((uint32_t)pc[1] << 8) | pc[0];
}
inline uint16_t le16(const uint8_t* pc) { return (uint16_t)((pc[1] << 8) | pc[0]); }

// The records of a length-prefixed file: a 32-bit big-endian length, then
// that many bytes, repeated. Throws on a cut record.
inline std::vector<Bytes> readLengthPrefixedFile(const std::string& strPath) {
    Bytes vecData = readFile(strPath);
    std::vector<Bytes> vecRecords;
    size_t i = 0;
    while (i < vecData.size()) {
        if (vecData.size() - i < 4) throw std::runtime_error("cut record length");
        size_t ulLen = be32(&vecData[i]);
        i += 4;
        if (vecData.size() - i < ulLen) throw std::runtime_error("cut record");
        vecRecords.emplace_back(vecData.begin() + (std::ptrdiff_t)i,
                                vecData.begin() + (std::ptrdiff_t)(i + ulLen));
        i += ulLen;
    }
    return vecRecords;
}

// One record of a pcap file.
struct PcapRecord {
    uint32_t ulSeconds;
    uint32_t ulMicros;
    uint32_t ulOrigLen;
    Bytes vecData;
};

struct PcapFile {
    uint32_t ulMagic = 0;
    uint16_t usMajor = 0, usMinor = 0;
    uint32_t ulSnapLen = 0;
    uint32_t ulLinkType = 0;
    std::vector<PcapRecord> vecRecords;
};

// A little-endian pcap file as libpcap writes it on this machine.
inline PcapFile readPcapFile(const std::string& strPath) {
    Bytes vecData = readFile(strPath);
    if (vecData.size() < 24) throw std::runtime_error("no pcap header");
    PcapFile stFile;
    stFile.ulMagic = le32(&vecData[0]);
    stFile.usMajor = le16(&vecData[4]);
    stFile.usMinor = le16(&vecData[6]);
    stFile.ulSnapLen = le32(&vecData[16]);
    stFile.ulLinkType = le32(&vecData[20]);
    size_t i = 24;
    while (i < vecData.size()) {
        if (vecData.size() - i < 16) throw std::runtime_error("cut record header");
        PcapRecord stRecord;
        stRecord.ulSeconds = le32(&vecData[i]);
        stRecord.ulMicros = le32(&vecData[i + 4]);
        uint32_t ulCapLen = le32(&vecData[i + 8]);
        stRecord.ulOrigLen = le32(&vecData[i + 12]);
        i += 16;
        if (vecData.size() - i < ulCapLen) throw std::runtime_error("cut record");
        stRecord.vecData.assign(vecData.begin() + (std::ptrdiff_t)i,
                                vecData.begin() + (std::ptrdiff_t)(i + ulCapLen));
        i += ulCapLen;
        stFile.vecRecords.push_back(std::move(stRecord));
    }
    return stFile;
}

}  // namespace qwtest

#endif
