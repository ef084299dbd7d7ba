// The feeder's one TCP connection: listen and accept one peer, or connect
// with retries; blocking writes; reading and discarding whatever the peer
// sends (a NAT probe, say), so that closing never turns into a reset that
// would cut the end of the stream at the receiver.
#ifndef QW_FEEDER_LINK_H
#define QW_FEEDER_LINK_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "feeder_options.h"
#include "net_util.h"

namespace qwfeeder {

using Clock = std::chrono::steady_clock;

// SIGINT and SIGTERM ask the feeder to stop; a second one stops a write
// that the peer does not drain (on Windows, where it cannot interrupt the
// write, it ends the feeder). SIGPIPE is ignored.
void installStopHandlers();
bool stopRequested();

class FeederLink {
public:
    FeederLink() = default;
    ~FeederLink();
    FeederLink(const FeederLink&) = delete;
    FeederLink& operator=(const FeederLink&) = delete;

    // Accepts one peer or connects, as the options say. False with
    // strError set on failure, or with strError empty when a stop was
    // requested first.
    bool open(const FeederOptions& stOptions, std::string& strError);
    // Writes every byte. False with strError set when the connection failed
    // or a second stop request interrupted the write.
    bool writeAll(const uint8_t* pcData, size_t ulLen, std::string& strError);
    // Reads and discards what the peer sent until the time given, or less
    // when a stop is requested. False with strError set when the peer closed
    // the connection.
    bool waitUntil(Clock::time_point tWhen, std::string& strError);
    // The same without waiting.
    bool drain(std::string& strError) { return waitUntil(Clock::time_point(), strError); }
    // Half-closes the connection, reads until the peer closes it (at most
    // 10 s, less on a stop request) and closes.
    void finish();

private:
    bool acceptPeer(const FeederOptions& stOptions, std::string& strError);
    bool connectPeer(const FeederOptions& stOptions, std::string& strError);

    qwtools::SocketHandle m_hSocket = qwtools::kNoSocket;
};

}  // namespace qwfeeder

#endif
