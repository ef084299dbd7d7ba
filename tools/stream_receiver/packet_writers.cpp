#include "packet_writers.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#if defined(QW_HAVE_PCAP)
#include <pcap/pcap.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qwreceiver {

namespace {

constexpr size_t kIpHeaderLen = 20;
constexpr size_t kUdpHeaderLen = 8;
constexpr size_t kFileBuffer = 1 << 20;

// Folds only the text to lower case, so the suffix must be given in lower case: "A.PCAP" matches
// ".pcap", but a suffix of ".PCAP" would match nothing.
bool endsWith(const std::string& strText, const char* pszSuffix) {
    size_t ulLen = std::strlen(pszSuffix);
    if (strText.size() < ulLen) return false;
    for (size_t i = 0; i < ulLen; ++i) {
        char c = strText[strText.size() - ulLen + i];
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        if (c != pszSuffix[i]) return false;
    }
    return true;
}

// Plain files through stdio: the raw stream and the length-prefixed records.
class StdioWriter : public PacketWriter {
public:
    StdioWriter(FILE* pFile, const std::string& strPath, bool bPrefixed)
        : m_pFile(pFile), m_strPath(strPath), m_bPrefixed(bPrefixed), m_vecBuffer(kFileBuffer) {
        // setvbuf has to come before any other operation on the stream. stdio keeps using this
        // memory until fclose, so the vector must not be resized while the file is open.
        std::setvbuf(m_pFile, reinterpret_cast<char*>(m_vecBuffer.data()), _IOFBF, m_vecBuffer.size());
    }
    ~StdioWriter() override { close(); }

    bool write(const uint8_t* pcData, size_t ulLen, const timeval&) override {
        if (m_bPrefixed) {
            // The prefix is four bytes, most significant first, on any host: a packet of 300 bytes
            // is preceded by 00 00 01 2C.
            uint32_t ulNetLen = htonl((uint32_t)ulLen);
            if (std::fwrite(&ulNetLen, sizeof ulNetLen, 1, m_pFile) != 1) return failed();
        }
        // An empty packet writes no data here and leaves pcData untouched; in the prefixed layout
        // it still leaves a record of length 0.
        if (ulLen > 0 && std::fwrite(pcData, 1, ulLen, m_pFile) != ulLen) return failed();
        return true;
    }
    bool flush() override { return std::fflush(m_pFile) == 0 || failed(); }
    bool close() override {
        if (m_pFile == nullptr) return m_strError.empty();
        // fclose writes out what is still buffered, so a full disk may show up only here. An
        // earlier write error keeps its own message and still makes the result false.
        bool bOk = std::fclose(m_pFile) == 0;
        m_pFile = nullptr;
        if (!bOk && m_strError.empty()) m_strError = "cannot write " + m_strPath + ": " + std::strerror(errno);
        return bOk && m_strError.empty();
    }

private:
    bool failed() {
        m_strError = "cannot write " + m_strPath + ": " + std::strerror(errno);
        return false;
    }

    FILE* m_pFile;
    std::string m_strPath;
    bool m_bPrefixed;
    std::vector<uint8_t> m_vecBuffer;  // outlives the FILE that uses it
};

#if defined(QW_HAVE_PCAP)
// A capture with link type "raw IPv4": each packet the payload of a UDP
// datagram from kPcapSourceIp to kPcapDestinationIp, port kPcapUdpPort at
// both ends, stamped with the time it was received.
class PcapWriter : public PacketWriter {
public:
    // Takes over both handles, which close releases. The datagram buffer is sized once for the
    // largest packet and reused by each write.
    PcapWriter(pcap_t* pPcap, pcap_dumper_t* pDumper, const std::string& strPath)
        : m_pPcap(pPcap), m_pDumper(pDumper), m_strPath(strPath),
          m_vecDatagram(kIpHeaderLen + kUdpHeaderLen + kMaxUdpPayload) {
        // inet_pton stores the address bytes in network order, so write can copy them into the
        // header without swapping.
        inet_pton(AF_INET, kPcapSourceIp, &m_ulSource);
        inet_pton(AF_INET, kPcapDestinationIp, &m_ulDestination);
    }
    ~PcapWriter() override { close(); }

    bool write(const uint8_t* pcData, size_t ulLen, const timeval& stWhen) override {
        // The cut keeps the total within the 16-bit length field: 20 + 8 + 65507 is 65535, the
        // largest value it holds.
        if (ulLen > kMaxUdpPayload) {
            ulLen = kMaxUdpPayload;
            ++m_ullTruncated;
        }
        size_t ulTotal = kIpHeaderLen + kUdpHeaderLen + ulLen;
        uint8_t* pcIp = m_vecDatagram.data();
        pcIp[0] = 0x45;  // version 4, 20-byte header
        pcIp[1] = 0;
        putU16(pcIp + 2, (uint16_t)ulTotal);
        putU16(pcIp + 4, m_usIdent++);
        putU16(pcIp + 6, 0x4000);  // don't fragment
        pcIp[8] = 64;              // time to live
        pcIp[9] = 17;              // UDP
        // The checksum is computed over the header with this field at zero. The buffer still holds
        // the previous packet's checksum, which would otherwise be summed in.
        putU16(pcIp + 10, 0);
        std::memcpy(pcIp + 12, &m_ulSource, 4);
        std::memcpy(pcIp + 16, &m_ulDestination, 4);
        putU16(pcIp + 10, headerChecksum(pcIp));
        uint8_t* pcUdp = pcIp + kIpHeaderLen;
        putU16(pcUdp + 0, kPcapUdpPort);
        putU16(pcUdp + 2, kPcapUdpPort);
        // The UDP length counts its own header but not the IP one: a payload of 1316 bytes gives
        // 1324 here and 1344 in the IP header.
        putU16(pcUdp + 4, (uint16_t)(kUdpHeaderLen + ulLen));
        putU16(pcUdp + 6, 0);  // no checksum, as IPv4 allows
        std::memcpy(pcUdp + kUdpHeaderLen, pcData, ulLen);

        pcap_pkthdr stHeader;
        stHeader.ts = stWhen;
        stHeader.caplen = (bpf_u_int32)ulTotal;
        stHeader.len = (bpf_u_int32)ulTotal;
        // pcap_dump returns nothing, so write cannot report a failure; this class looks for one in
        // flush.
        pcap_dump(reinterpret_cast<u_char*>(m_pDumper), &stHeader, pcIp);
        return true;
    }
    bool flush() override {
        if (pcap_dump_flush(m_pDumper) != 0) {
            m_strError = "cannot write " + m_strPath;
            return false;
        }
        return true;
    }
    bool close() override {
        if (m_pDumper == nullptr) return m_strError.empty();
        // Flushing first gives close a result to return, since pcap_dump_close has none.
        bool bOk = flush();
        pcap_dump_close(m_pDumper);
        pcap_close(m_pPcap);
        m_pDumper = nullptr;
        m_pPcap = nullptr;
        return bOk;
    }
    uint64_t truncated() const override { return m_ullTruncated; }

private:
    static void putU16(uint8_t* pc, uint16_t usValue) {
        pc[0] = (uint8_t)(usValue >> 8);
        pc[1] = (uint8_t)usValue;
    }
    // Adds the header as big-endian 16-bit words, folds the carries back in and inverts the
    // result. With a total length of 1344 and identification 0 the words add up to 0x24E54, which
    // folds to 0x4E56 and inverts to 0xB1A9.
    static uint16_t headerChecksum(const uint8_t* pcIp) {
        uint32_t ulSum = 0;
        for (size_t i = 0; i < kIpHeaderLen; i += 2) ulSum += (uint32_t)((pcIp[i] << 8) | pcIp[i + 1]);
        while (ulSum >> 16) ulSum = (ulSum & 0xFFFF) + (ulSum >> 16);
        return (uint16_t)~ulSum;
    }

    pcap_t* m_pPcap;
    pcap_dumper_t* m_pDumper;
    std::string m_strPath;
    std::vector<uint8_t> m_vecDatagram;
    uint32_t m_ulSource = 0;
    uint32_t m_ulDestination = 0;
    uint16_t m_usIdent = 0;
    uint64_t m_ullTruncated = 0;
};
#endif

}  // namespace

std::unique_ptr<PacketWriter> openPacketWriter(const std::string& strPath, std::string& strError) {
    if (endsWith(strPath, ".pcap")) {
#if !defined(QW_HAVE_PCAP)
        strError = "cannot write " + strPath + ": this build has no pcap output (no libpcap)";
        return nullptr;
#else
        pcap_t* pPcap = pcap_open_dead(DLT_RAW, (int)(kIpHeaderLen + kUdpHeaderLen + kMaxUdpPayload));
        if (pPcap == nullptr) {
            strError = "cannot set up a pcap capture";
            return nullptr;
        }
        pcap_dumper_t* pDumper = pcap_dump_open(pPcap, strPath.c_str());
        if (pDumper == nullptr) {
            // libpcap's text begins with the path itself: "PATH: REASON".
            std::string strWhy = pcap_geterr(pPcap);
            if (strWhy.compare(0, strPath.size() + 2, strPath + ": ") == 0) strWhy.erase(0, strPath.size() + 2);
            strError = "cannot create " + strPath + ": " + strWhy;
            pcap_close(pPcap);
            return nullptr;
        }
        return std::unique_ptr<PacketWriter>(new PcapWriter(pPcap, pDumper, strPath));
#endif
    }
    FILE* pFile = std::fopen(strPath.c_str(), "wb");
    if (pFile == nullptr) {
        strError = "cannot create " + strPath + ": " + std::strerror(errno);
        return nullptr;
    }
    bool bRaw = endsWith(strPath, ".mpg") || endsWith(strPath, ".ps");
    return std::unique_ptr<PacketWriter>(new StdioWriter(pFile, strPath, !bRaw));
}

}  // namespace qwreceiver
