// --forward and --sdp: each packet the plug-in hands over is sent on as one
// UDP datagram, and an SDP file describes that stream, so that a player
// (ffplay, VLC) shows a live stream the receiver takes in over TCP.
#ifndef QW_RECEIVER_RTP_FORWARD_H
#define QW_RECEIVER_RTP_FORWARD_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "net_util.h"
#include "receiver_options.h"

namespace qwreceiver {

// The SDP text for RTP to stIp:usPort with this payload type and encoding
// ("H264/90000"; empty: the static encoding of RFC 3551 for the type, else
// H264/90000). Video when the clock runs at 90 kHz, else audio.
std::string sdpText(const std::string& strIp, uint16_t usPort, uint32_t ulPayloadType,
                    const std::string& strEncoding);

class RtpForwarder {
public:
    // Creates the socket and writes the SDP file when one is asked for.
    bool open(const ReceiverOptions& stOptions, std::string& strError);
    // Sends one packet; false when the system refused it (the reason is in
    // lastError(): a packet too large for a datagram, say).
    bool forward(const uint8_t* pcData, size_t ulLen);
    const std::string& lastError() const { return m_strError; }
    // Whether the first RTP packet's payload type differs from the SDP's;
    // then the player may not play it, and the user is told once.
    bool payloadTypeMismatch(const uint8_t* pcData, size_t ulLen, uint32_t& ulSeen);

private:
    qwtools::UdpSender m_objSender;
    std::string m_strError;
    bool m_bSdp = false;
    bool m_bTypeChecked = false;
    uint32_t m_ulSdpType = 0;
};

}  // namespace qwreceiver

#endif
