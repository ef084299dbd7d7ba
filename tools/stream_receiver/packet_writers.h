// Where the receiver writes the packets it is handed (--out), chosen by the
// file name: ".pcap" a capture of IPv4/UDP datagrams, ".mpg" or ".ps" the raw
// bytes, anything else length-prefixed records.
#ifndef QW_RECEIVER_PACKET_WRITERS_H
#define QW_RECEIVER_PACKET_WRITERS_H

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qwreceiver {

// The fixed addresses of the datagrams in a pcap file (documentation
// addresses of RFC 5737): decode them with tshark -d udp.port==5004,rtp.
constexpr const char* kPcapSourceIp = "192.0.2.1";
constexpr const char* kPcapDestinationIp = "192.0.2.2";
constexpr uint16_t kPcapUdpPort = 5004;
// The largest payload one IPv4/UDP datagram holds; longer packets are cut.
constexpr size_t kMaxUdpPayload = 65507;

class PacketWriter {
public:
    virtual ~PacketWriter() = default;
    // Writes one packet received at the wall-clock time given.
    virtual bool write(const uint8_t* pcData, size_t ulLen, const timeval& stWhen) = 0;
    // Hands what is buffered to the file.
    virtual bool flush() = 0;
    // Finishes the file; false when a write failed on the way.
    virtual bool close() = 0;
    // Packets that had to be cut to fit the format.
    virtual uint64_t truncated() const { return 0; }
    // Why the last call failed.
    const std::string& error() const { return m_strError; }

protected:
    std::string m_strError;
};

// The writer for the file name, or null with strError set.
std::unique_ptr<PacketWriter> openPacketWriter(const std::string& strPath, std::string& strError);

}  // namespace qwreceiver

#endif
