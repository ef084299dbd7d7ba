// The host's record for one media packet, as far as the source filter uses it.
#ifndef QW_TCP_SOURCE_MEDIA_PACKET_H
#define QW_TCP_SOURCE_MEDIA_PACKET_H

#include <cstdint>

// On entry to readDataPacket the data length is the capacity of the data
// buffer; after a successful read it is the length of the packet written.
// A host may derive from this record to carry members of its own.
class CMediaPacket {
public:
    CMediaPacket() = default;
    CMediaPacket(uint8_t* pcBuf, uint32_t ulLen) : m_pcDataBuf(pcBuf), m_ulDataLen(ulLen) {}

    uint32_t getDataLen() const { return m_ulDataLen; }
    void setDataLen(uint32_t ulLen) { m_ulDataLen = ulLen; }
    uint8_t* getDataBuf() const { return m_pcDataBuf; }
    void setDataBuf(uint8_t* pcBuf) { m_pcDataBuf = pcBuf; }

private:
    uint8_t* m_pcDataBuf = nullptr;
    uint32_t m_ulDataLen = 0;
};

#endif
