// The three filter interfaces through which the host drives a source object.
// The order of the virtual operations is binding: the host calls through
// these tables, slot by slot.
#ifndef QW_TCP_SOURCE_SOURCE_FILTER_H
#define QW_TCP_SOURCE_SOURCE_FILTER_H

#include <cstdint>
#include <string>

#include "media_packet.h"
#include "status_codes.h"

class CISourceFilter {
public:
    virtual ~CISourceFilter() {}                                                  // slot 0
    virtual uint32_t initSource(uint32_t ulProtocolType) = 0;                     // slot 1
    virtual void closeDestSource() = 0;                                           // slot 2
    virtual void setLocalAddr(const std::string& strLocalIP, uint16_t usLocalPort) = 0;    // 3
    virtual void setRemoteAddr(const std::string& strRemoteIP, uint16_t usRemotePort) = 0; // 4
    virtual void setExtParam1(int32_t /*lParam*/) {}                              // slot 5
    virtual void setExtParam2(int32_t /*lParam*/) {}                              // slot 6
    virtual void setExtParam3(int32_t /*lParam*/) {}                              // slot 7
    virtual void setReconnectParam(uint32_t /*ulMaxRecvFailTimes*/,
                                   uint32_t /*ulMaxConnectTimes*/) {}             // slot 8
    virtual uint32_t openDestSource() = 0;                                        // slot 9
    virtual uint32_t readDataPacket(CMediaPacket* pstPacket) = 0;                 // slot 10
    virtual uint32_t sendDataPacket(const uint8_t* pcData, uint32_t ulLen,
                                    int32_t lParam) = 0;                          // slot 11
    virtual std::string getFilterName() = 0;                                      // slot 12
    virtual int32_t getExtParam(int32_t /*lParam*/) { return 0; }                 // slot 13
    virtual std::string getExtInfo() { return std::string(); }                    // slot 14
};

class CIGetSourceInfo {
public:
    virtual ~CIGetSourceInfo() {}                           // slot 0
    virtual uint32_t getBitRate(uint32_t* pulBitRate) = 0;  // slot 1: bits per second
};

class CISourceNat {
public:
    virtual ~CISourceNat() {}                                                    // slot 0
    virtual void setNatInfo(uint32_t ulNatMode, const std::string& strNatCode) = 0;  // slot 1
};

#endif
