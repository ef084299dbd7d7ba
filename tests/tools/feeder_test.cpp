// qw-stream-feeder against a peer of the test's own: what it writes on the
// wire (frames, RTP fields, payloads, RTCP reports, garbage, a file as it
// stands, the RTP packets of a file), when it stops, and how it reports bad
// command lines, bad files and failures.
#include <gtest/gtest.h>

#include <csignal>
#include <set>

#include "loopback.h"
#include "synthetic_rtp.h"
#include "tool_outputs.h"
#include "tool_process.h"

using namespace qwtest;

namespace {

// The path is compiled in through a macro, and the tests run the program as a child process. They
// can therefore judge it by what it leaves outside itself: the bytes on the socket, stderr, the
// summary on stdout and the exit status.
const std::string kFeeder = QW_FEEDER_PATH;

std::string local(uint16_t usPort) { return "127.0.0.1:" + std::to_string(usPort); }

// Everything the peer sends until it half-closes.
Bytes readUntilClosed(int iFd, std::chrono::milliseconds deadline = std::chrono::milliseconds(60000)) {
    Bytes vecOut;
    // The steady clock keeps the limit independent of changes to the wall clock. The limit goes
    // through scaled(), while the 100 ms poll below stays as it is.
    auto tEnd = std::chrono::steady_clock::now() + scaled(deadline);
    uint8_t acBuf[65536];
    while (std::chrono::steady_clock::now() < tEnd) {
        pollfd stPoll{iFd, POLLIN, 0};
        // The short timeout brings a silent connection back to the deadline check ten times a
        // second. A failed poll is treated like a quiet one and tried again until the deadline.
        if (::poll(&stPoll, 1, 100) <= 0) continue;
        ssize_t lRead = ::recv(iFd, acBuf, sizeof acBuf, 0);
        // Zero is the orderly end of the stream, but a receive error lands here as well and
        // returns what came so far without a failure. Callers find a broken stream by checking the
        // bytes, the summary or the exit status.
        if (lRead <= 0) return vecOut;
        vecOut.insert(vecOut.end(), acBuf, acBuf + lRead);
    }
    // ADD_FAILURE marks the test failed and carries on, so the bytes read so far still reach the
    // caller's checks. An ASSERT macro would not compile here, as it returns without a value.
    ADD_FAILURE() << "the feeder did not end its stream";
    return vecOut;
}

// Streams from a feeder that connects to a listener of the test, until the
// feeder ends the stream; then closes, so that the feeder can exit.
Bytes streamFromConnectingFeeder(std::vector<std::string> vecArgs, ToolProcess*& pFeeder,
                                 std::unique_ptr<ToolProcess>& pOwner) {
    // The listener exists before the feeder starts, so the port is known for the command line and
    // the first attempt to connect can succeed.
    Listener objListener;
    vecArgs.insert(vecArgs.begin(), {"--connect", local(objListener.port())});
    // The caller owns the process through pOwner and reads it through pFeeder, which dangles once
    // pOwner is reset or destroyed. Both are set before the accept, so a caller may still call
    // wait() and err() when no connection came.
    pOwner.reset(new ToolProcess(kFeeder, vecArgs));
    pFeeder = pOwner.get();
    Fd objPeer = objListener.accept(std::chrono::milliseconds(20000));
    if (!objPeer.valid()) {
        ADD_FAILURE() << "the feeder did not connect: " << pFeeder->err();
        return Bytes();
    }
    // The result is complete before objPeer goes out of scope. Callers call wait() after this
    // function returns, when the test's end of the connection is gone.
    return readUntilClosed(objPeer.get());
}

// The number of whole RFC 4571 frames at the start of the bytes, and
// whether the bytes end exactly after the last of them.
std::pair<size_t, bool> wholePrefixedFrames(const Bytes& vecStream) {
    size_t ulAt = 0;
    size_t ulFrames = 0;
    // ulAt stays at or below the size, because it advances over frames already known to fit. The
    // unsigned subtraction therefore cannot wrap around.
    while (vecStream.size() - ulAt >= 2) {
        size_t ulLen = be16(&vecStream[ulAt]);
        // A frame that claims more bytes than are left ends the count, with ulAt still at its
        // length field. For 00 03 AA BB CC 00 05 DD the first frame moves ulAt to 5; the second
        // wants 5 bytes and has 1, so the result is {1, false}.
        if (vecStream.size() - ulAt - 2 < ulLen) break;
        ulAt += 2 + ulLen;
        ++ulFrames;
    }
    // An empty stream gives {0, true}, so a caller that needs frames to have been sent has to
    // check the count too.
    return {ulFrames, ulAt == vecStream.size()};
}

}  // namespace

TEST(FeederCommandLine, RejectsBadArgumentsWithAReason) {
    // A well-formed address for the cases whose fault lies in another argument. Nothing has to
    // listen there, as the feeder is expected to exit with a usage error.
    const std::string c = "127.0.0.1:9";
    struct Case {
        std::vector<std::string> vecArgs;
        // Looked up as a part of stderr, so a case may name just the option or quote the whole
        // reason.
        std::string strMessage;
    };
    // The size limits follow the framing: with its header the largest frame is 65527 bytes either
    // way, 2 + 65525 for rfc4571 and 4 + 65523 for dollar. The lower limit of 12 is the fixed RTP
    // header with no payload. A file that cannot be opened counts as a bad argument (status 2),
    // whereas bad contents of an RTP file give status 1 in RefusesABadFileBeforeSending.
    const std::vector<Case> vecCases = {
        {{}, "--connect HOST:PORT or --listen [HOST:]PORT"},
        {{"--connect", c, "--listen", "9"}, "excludes"},
        {{"--connect", "127.0.0.1"}, "expected HOST:PORT"},
        {{"--connect", "no-such-host.invalid:80"}, "--connect: cannot resolve 'no-such-host.invalid': "},
        {{"--connect", "127.0.0.1:0"}, "not a port number from 1 to 65535"},
        {{"--listen", "70000"}, "not a port number from 0 to 65535"},
        {{"--connect", c, "--framing", "tcp"}, "--framing"},
        {{"--connect", c, "--framing", "raw"}, "raw needs --file"},
        {{"--connect", c, "--framing", "raw", "--file", "/nonexistent/stream.mpg"}, "/nonexistent/stream.mpg"},
        {{"--connect", c, "--file", "/dev/null"}, "is sent only with --framing raw"},
        {{"--connect", c, "--size", "11"}, "11 is outside 12 to 65525 for rfc4571 framing"},
        {{"--connect", c, "--size", "65526"}, "65526 is outside 12 to 65525"},
        {{"--connect", c, "--framing", "dollar", "--size", "65524"}, "65524 is outside 12 to 65523 for dollar"},
        {{"--connect", c, "--size-range", "500:100"}, "MIN is larger than MAX"},
        {{"--connect", c, "--size-range", "100"}, "expected two unsigned numbers"},
        {{"--connect", c, "--size", "100", "--size-range", "20:30"}, "excludes"},
        {{"--connect", c, "--ssrc", "xyz"}, "not 1 to 8 hexadecimal digits"},
        {{"--connect", c, "--payload-type", "128"}, "--payload-type"},
        {{"--connect", c, "--rtcp-every", "3"}, "--rtcp-every: needs --framing dollar"},
        {{"--connect", c, "--garbage-bytes", "5"}, "--garbage-every"},
        {{"--connect", c, "--framing", "raw", "--file", "/dev/null", "--garbage-every", "2"},
         "--garbage-every: needs --framing dollar or rfc4571"},
        {{"--connect", c, "--count", "0"}, "--count"},
        {{"--connect", c, "--count", "-3"}, "--count"},
        {{"--connect", c, "--duration", "soon"}, "--duration"},
        {{"--connect", c, "--rate", "fast"}, "--rate"},
        {{"--connect", c, "--chunk", "0"}, "--chunk"},
        {{"--connect", c, "--bogus"}, "--bogus"},
        {{"--connect", c, "--accept-timeout", "5"}, "--accept-timeout requires --listen"},
        {{"--listen", "9", "--accept-timeout", "-1"}, "--accept-timeout: '-1' is not a number of seconds from 0 up"},
        {{"--connect", c, "--payload-type", "x"}, "--payload-type: 'x' is not a whole number from 0 to 127"},
        {{"--connect", c, "--framing", "raw", "--rtp-file", "/dev/null"},
         "--rtp-file: is sent with --framing dollar or rfc4571"},
        {{"--connect", c, "--rtp-file", "/nonexistent/camera.rtp"}, "/nonexistent/camera.rtp"},
        {{"--connect", c, "--rtp-file", "/dev/null", "--framing", "raw", "--file", "/dev/null"}, "excludes"},
        {{"--connect", c, "--rtp-file", "/dev/null", "--size", "100"}, "--rtp-file excludes --size"},
        {{"--connect", c, "--rtp-file", "/dev/null", "--size-range", "20:30"}, "--rtp-file excludes --size-range"},
        {{"--connect", c, "--rtp-file", "/dev/null", "--ssrc", "1"}, "--rtp-file excludes --ssrc"},
        {{"--connect", c, "--rtp-file", "/dev/null", "--payload-type", "8"}, "--rtp-file excludes --payload-type"},
        {{"--connect", c, "--rtp-file", "/dev/null", "--rtcp-every", "3"}, "--rtcp-every: needs --framing dollar"},
        {{"--connect", c, "--clock-rate", "90000"}, "--clock-rate requires --rtp-file"},
        {{"--connect", c, "--rtp-file", "/dev/null", "--clock-rate", "90000", "--rate", "1000"}, "excludes --clock-rate"},
        {{"--connect", c, "--rtp-file", "/dev/null", "--clock-rate", "0"},
         "--clock-rate: '0' is not a whole number from 1 to 4294967295"},
    };
    for (const Case& stCase : vecCases) {
        // The trace shows the command line as it would be typed, so a failure among these many
        // cases can be repeated by hand.
        std::string strLine;
        for (const std::string& s : stCase.vecArgs) strLine += " " + s;
        SCOPED_TRACE("qw-stream-feeder" + strLine);
        ToolProcess objFeeder(kFeeder, stCase.vecArgs);
        // Without a finished process the exit code and the captured output mean nothing, so this
        // check is fatal. It ends the whole test, not just the case.
        ASSERT_TRUE(objFeeder.wait());
        EXPECT_EQ(objFeeder.exitCode(), 2);
        EXPECT_NE(objFeeder.err().find(stCase.strMessage), std::string::npos) << objFeeder.err();
        // "frames=" belongs to the summary line, which must not appear when the arguments were
        // refused.
        EXPECT_EQ(objFeeder.out().find("frames="), std::string::npos);
    }
}

TEST(FeederCommandLine, HelpListsEveryOption) {
    ToolProcess objFeeder(kFeeder, {"--help"});
    ASSERT_TRUE(objFeeder.wait());
    EXPECT_EQ(objFeeder.exitCode(), 0);
    // Help goes to stdout with status 0, unlike the usage errors, which go to stderr with status
    // 2. An option added to the feeder needs an entry here to be covered.
    for (const char* pszOption :
         {"--connect", "--listen", "--framing", "--file", "--size", "--size-range", "--ssrc", "--seed",
          "--payload-type", "--rate", "--count", "--duration", "--rtcp-every", "--garbage-every",
          "--garbage-bytes", "--chunk", "--accept-timeout", "--rtp-file PATH", "--clock-rate HZ", "--quiet"}) {
        EXPECT_NE(objFeeder.out().find(pszOption), std::string::npos) << pszOption;
    }
}

// Frame k (from 1): '$' channel 0 with RTP sequence first + k - 1, then a
// sender report on channel 1 when 7 divides k, then 9 bytes of garbage when
// 5 divides k. Without --rate the media clock runs 1 ms per frame.
TEST(FeederStream, DollarFramesCarryCheckableRtpWithReportsAndGarbageWhereAsked) {
    ToolProcess* pFeeder = nullptr;
    std::unique_ptr<ToolProcess> pOwner;
    Bytes vecStream = streamFromConnectingFeeder(
        {"--framing", "dollar", "--count", "60", "--size-range", "12:700", "--rtcp-every", "7",
         "--garbage-every", "5", "--garbage-bytes", "9", "--seed", "7", "--ssrc", "0A0B0C0D",
         "--payload-type", "33", "--quiet"},
        pFeeder, pOwner);
    ASSERT_TRUE(pFeeder->wait());

    // ulAt is the read position in the captured stream. Each part of a frame is checked and then
    // stepped over, so one wrong length makes every later check fail; the fatal asserts stop the
    // walk at the first such place.
    size_t ulAt = 0;
    uint64_t ullOctets = 0;
    qwtools::RtpFields stFirst;
    std::set<size_t> setSizes;
    // Computed afresh at each call, as the lambda holds ulAt by reference. The ASSERT_GE checks on
    // it come before the reads they cover, which keeps the indexing inside the vector.
    auto left = [&] { return vecStream.size() - ulAt; };
    for (uint32_t k = 1; k <= 60; ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        ASSERT_GE(left(), 4u);
        ASSERT_EQ(vecStream[ulAt], 0x24);
        ASSERT_EQ(vecStream[ulAt + 1], 0);
        size_t ulLen = be16(&vecStream[ulAt + 2]);
        ulAt += 4;
        // The bounds are those of --size-range 12:700. A 12-byte packet is a bare RTP header and
        // adds nothing to the octet count.
        ASSERT_GE(ulLen, 12u);
        ASSERT_LE(ulLen, 700u);
        ASSERT_GE(left(), ulLen);
        setSizes.insert(ulLen);
        qwtools::RtpFields stFields;
        // An empty string means that the packet passed; any other text is the reason and shows up
        // in the failure. The call also fills stFields for the checks below.
        ASSERT_EQ(qwtools::checkSyntheticRtp(&vecStream[ulAt], ulLen, &stFields), "");
        EXPECT_EQ(stFields.ulSsrc, 0x0A0B0C0Du);
        EXPECT_EQ(stFields.ucPayloadType, 33);
        if (k == 1) stFirst = stFields;
        // The first sequence number comes from the seed and may lie near the top of its range,
        // hence the cast to 16 bits: from 65530, frame 10 has 65539, which is 3 on the wire.
        EXPECT_EQ(stFields.usSeq, (uint16_t)(stFirst.usSeq + k - 1));
        // One millisecond is 90 ticks of a 90 kHz clock. Both sides are 32-bit unsigned, so a wrap
        // of the timestamp compares equal too.
        EXPECT_EQ(stFields.ulTimestamp, stFirst.ulTimestamp + 90 * (k - 1));
        // A sender report counts payload octets, so the 12-byte RTP header is left out. The sum
        // runs over all frames so far, not just those since the last report.
        ullOctets += ulLen - 12;
        ulAt += ulLen;

        // Reports come before garbage: at frame 35, which both 5 and 7 divide, the 32 report bytes
        // come first and the 9 garbage bytes after them.
        if (k % 7 == 0) {
            ASSERT_GE(left(), 32u);
            const uint8_t* pc = &vecStream[ulAt];
            // The length 0x1C is the 28 bytes of the report. RTCP states its own length in 32-bit
            // words less one, so the 7 words appear as 6 below.
            EXPECT_EQ(Bytes(pc, pc + 4), (Bytes{0x24, 0x01, 0x00, 0x1C}));
            EXPECT_EQ(pc[4], 0x80);  // version 2, no report blocks
            EXPECT_EQ(pc[5], 200);   // sender report
            EXPECT_EQ(be16(pc + 6), 6);
            EXPECT_EQ(be32(pc + 8), 0x0A0B0C0Du);
            // The report is stamped one frame later than the packet it follows: frame k carries 90
            // * (k - 1) ticks, its report 90 * k.
            uint32_t ulTicks = 90 * k;
            // The last report, after frame 56, is at 5040 ticks, less than a second. The seconds
            // field therefore keeps its base value throughout this test, and the fraction below
            // does the moving.
            EXPECT_EQ(be32(pc + 12), 3155673600u + ulTicks / 90000);
            // The NTP fraction counts in units of 1/2^32 second. After frame 7 the clock is at 630
            // ticks, or 0.007 s, which gives 30064771. The shift needs 64 bits, as the product
            // does not fit in 32.
            EXPECT_EQ(be32(pc + 16), (uint32_t)(((uint64_t)(ulTicks % 90000) << 32) / 90000));
            EXPECT_EQ(be32(pc + 20), stFirst.ulTimestamp + ulTicks);
            EXPECT_EQ(be32(pc + 24), k);
            EXPECT_EQ(be32(pc + 28), ullOctets);
            ulAt += 32;
        }
        if (k % 5 == 0) {
            ASSERT_GE(left(), 9u);
            for (size_t i = 0; i < 9; ++i) {
                uint8_t ucByte = vecStream[ulAt + i];
                // Garbage must not contain a byte that could pass for the start of something real:
                // '$' opens a dollar frame, 0x80 a plain RTP packet, and 0xBA ends the start code
                // of an MPEG pack header.
                EXPECT_TRUE(ucByte != 0x24 && ucByte != 0x80 && ucByte != 0xBA) << (int)ucByte;
            }
            ulAt += 9;
        }
    }
    EXPECT_EQ(ulAt, vecStream.size()) << "bytes after the last frame";
    // Sixty draws from 689 possible sizes give far more than ten different ones, while a constant
    // or a short cycle would not.
    EXPECT_GT(setSizes.size(), 10u) << "sizes are drawn at random";

    EXPECT_EQ(pFeeder->exitCode(), 0) << pFeeder->err();
    auto mapSummary = summaryFields(pFeeder->out(), "qw-stream-feeder:");
    EXPECT_EQ(summaryNumber(mapSummary, "frames"), 60);
    // The byte count covers everything written, with frame headers, reports and garbage included.
    EXPECT_EQ(summaryNumber(mapSummary, "bytes"), (long long)vecStream.size());
    // Of the 60 frames, 7 divides 8 and 5 divides 12, hence 8 reports and 12 runs of garbage.
    EXPECT_EQ(summaryNumber(mapSummary, "rtcp"), 8);
    EXPECT_EQ(summaryNumber(mapSummary, "garbage_bytes"), 12 * 9);
    EXPECT_EQ(mapSummary["stopped"], "count");
    EXPECT_EQ(pFeeder->err(), "") << "--quiet";
}

// Paced, the media clock follows the schedule: frame k is due when the
// (k - 1) frames before it have gone out at the rate asked.
TEST(FeederStream, PrefixedFramesFromTheListeningRoleFollowThePacedClock) {
    // Port 0 lets the system choose a free port, so parallel runs do not collide. The real port is
    // then learned from the feeder itself.
    ToolProcess objFeeder(kFeeder, {"--listen", "127.0.0.1:0", "--framing", "rfc4571", "--count", "40",
                                    "--size", "200", "--rate", "8000000", "--seed", "3"});
    uint16_t usPort = feederListeningPort(objFeeder);
    ASSERT_NE(usPort, 0);
    Fd objPeer = connectWithin(usPort);
    ASSERT_TRUE(objPeer.valid());
    Bytes vecStream = readUntilClosed(objPeer.get());
    // Closing after the end of the stream is what streamFromConnectingFeeder does on return; here
    // it is done by hand before waiting for the exit.
    objPeer.reset();
    ASSERT_TRUE(objFeeder.wait());

    // The exact size is asserted first, because the loop indexes frames at fixed multiples of 202
    // bytes, 2 of length and 200 of packet.
    ASSERT_EQ(vecStream.size(), 40u * 202);
    qwtools::RtpFields stFirst;
    for (uint32_t k = 1; k <= 40; ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const uint8_t* pc = &vecStream[(k - 1) * 202];
        ASSERT_EQ(be16(pc), 200);
        qwtools::RtpFields stFields;
        ASSERT_EQ(qwtools::checkSyntheticRtp(pc + 2, 200, &stFields), "");
        if (k == 1) stFirst = stFields;
        EXPECT_EQ(stFields.usSeq, (uint16_t)(stFirst.usSeq + k - 1));
        // The whole product is formed before the division, so rounding does not add up. One frame
        // lasts 18.18 ticks: frame 2 is at 18, frame 3 at 36 and frame 40 at 709, where adding 18
        // each time would reach just 702. The 2 length bytes count towards the rate.
        uint64_t ullTicks = (uint64_t)(k - 1) * 202 * 8 * 90000 / 8000000;
        EXPECT_EQ(stFields.ulTimestamp, stFirst.ulTimestamp + (uint32_t)ullTicks);
        // No --payload-type was given, so this is the default.
        EXPECT_EQ(stFields.ucPayloadType, 96);
    }
    EXPECT_EQ(objFeeder.exitCode(), 0) << objFeeder.err();
    EXPECT_NE(objFeeder.err().find("sending to 127.0.0.1:"), std::string::npos) << objFeeder.err();
    auto mapSummary = summaryFields(objFeeder.out(), "qw-stream-feeder:");
    EXPECT_EQ(summaryNumber(mapSummary, "frames"), 40);
    EXPECT_EQ(summaryNumber(mapSummary, "bytes"), 40 * 202);
}

// The seed fixes every byte; the write size changes none of them.
TEST(FeederStream, SameOptionsGiveTheSameBytesWhateverTheWriteSize) {
    const std::vector<std::string> vecArgs = {"--framing", "rfc4571", "--count", "300", "--size-range",
                                              "12:1500", "--garbage-every", "3", "--garbage-bytes", "5",
                                              "--seed", "11", "--quiet"};
    std::vector<Bytes> vecStreams;
    // The empty string stands for a run without --chunk, the reference for the other two. The
    // smallest frame is 14 bytes, so writes of 7 cut through every frame; writes of 1000 cut the
    // larger ones.
    for (const char* pszChunk : {"", "7", "1000"}) {
        SCOPED_TRACE(std::string("--chunk ") + pszChunk);
        std::vector<std::string> vecRun = vecArgs;
        if (pszChunk[0] != '\0') vecRun.insert(vecRun.end(), {"--chunk", pszChunk});
        ToolProcess* pFeeder = nullptr;
        std::unique_ptr<ToolProcess> pOwner;
        vecStreams.push_back(streamFromConnectingFeeder(vecRun, pFeeder, pOwner));
        ASSERT_TRUE(pFeeder->wait());
        EXPECT_EQ(pFeeder->exitCode(), 0) << pFeeder->err();
        EXPECT_EQ(summaryNumber(summaryFields(pFeeder->out(), "qw-stream-feeder:"), "bytes"),
                  (long long)vecStreams.back().size());
    }
    // 300 frames of the smallest size take 4200 bytes. The lower bound keeps the comparisons below
    // from passing on empty or truncated streams that happen to agree.
    EXPECT_GT(vecStreams[0].size(), 300u * 14);
    EXPECT_EQ(vecStreams[1], vecStreams[0]);
    EXPECT_EQ(vecStreams[2], vecStreams[0]);
}

// Without --seed each run draws a seed of its own, so that a restarted
// feeder looks like a restarted sender: a new SSRC and a new first sequence
// number. The seed is told on stderr, and --seed with it sends the very
// same bytes again.
TEST(FeederStream, EachRunWithoutASeedSendsANewStreamThatItsSeedRepeats) {
    const std::vector<std::string> vecArgs = {"--count", "30", "--size-range", "12:700", "--garbage-every", "4"};
    // What one unseeded run leaves behind: the bytes and the seed to repeat them with, and the two
    // fields that must differ between runs.
    struct Run {
        Bytes vecStream;
        std::string strSeed;
        uint32_t ulSsrc;
        uint16_t usFirstSeq;
    };
    std::vector<Run> vecRuns;
    for (int iRun = 0; iRun < 3; ++iRun) {
        SCOPED_TRACE("run " + std::to_string(iRun + 1));
        ToolProcess* pFeeder = nullptr;
        std::unique_ptr<ToolProcess> pOwner;
        Run stRun;
        stRun.vecStream = streamFromConnectingFeeder(vecArgs, pFeeder, pOwner);
        ASSERT_TRUE(pFeeder->wait());
        EXPECT_EQ(pFeeder->exitCode(), 0) << pFeeder->err();
        const std::string strErr = pFeeder->err();
        const std::string strTold = "qw-stream-feeder: seed ";
        std::string::size_type ulAt = strErr.find(strTold);
        ASSERT_EQ(ulAt, 0u) << "the seed is told first: " << strErr;
        // The search starts after the fixed text, which contains spaces itself. Position 0 was
        // asserted above, so strTold.size() is where the seed begins.
        std::string::size_type ulEnd = strErr.find(' ', strTold.size());
        ASSERT_NE(ulEnd, std::string::npos);
        stRun.strSeed = strErr.substr(strTold.size(), ulEnd - strTold.size());
        // The first line is taken with its newline. If there were no newline, npos + 1 would be 0,
        // and the empty string would fail the comparison.
        EXPECT_EQ(strErr.substr(0, strErr.find('\n') + 1),
                  strTold + stRun.strSeed + " (--seed " + stRun.strSeed + " sends the same stream again)\n");
        ASSERT_GE(stRun.vecStream.size(), 2u + 12u);
        qwtools::RtpFields stFields;
        // The stream opens with a frame, since garbage comes after the fourth at the earliest. Its
        // 2-byte length is at offset 0 and the packet at offset 2.
        ASSERT_EQ(qwtools::checkSyntheticRtp(&stRun.vecStream[2], be16(&stRun.vecStream[0]), &stFields), "");
        stRun.ulSsrc = stFields.ulSsrc;
        stRun.usFirstSeq = stFields.usSeq;
        vecRuns.push_back(stRun);
    }
    // SSRCs have 32 bits, so two honest draws almost never agree and each pair can be compared.
    EXPECT_NE(vecRuns[0].ulSsrc, vecRuns[1].ulSsrc);
    EXPECT_NE(vecRuns[0].ulSsrc, vecRuns[2].ulSsrc);
    EXPECT_NE(vecRuns[1].ulSsrc, vecRuns[2].ulSsrc);
    // A sequence number has 16 bits, so two runs agree by chance once in 65536 pairs. The check
    // fails only if all three runs agree, which keeps such a coincidence from breaking the test.
    EXPECT_FALSE(vecRuns[0].usFirstSeq == vecRuns[1].usFirstSeq && vecRuns[1].usFirstSeq == vecRuns[2].usFirstSeq)
        << "the first sequence number is drawn anew";
    EXPECT_NE(vecRuns[0].vecStream, vecRuns[1].vecStream);

    // The seed told repeats its run; given, it is not told.
    for (const Run& stRun : vecRuns) {
        SCOPED_TRACE("--seed " + stRun.strSeed);
        std::vector<std::string> vecSeeded = vecArgs;
        vecSeeded.insert(vecSeeded.end(), {"--seed", stRun.strSeed});
        ToolProcess* pFeeder = nullptr;
        std::unique_ptr<ToolProcess> pOwner;
        // The whole stream is compared, so the seed must also fix the sizes, the payloads and the
        // garbage, not just the SSRC and the sequence number.
        EXPECT_EQ(streamFromConnectingFeeder(vecSeeded, pFeeder, pOwner), stRun.vecStream);
        ASSERT_TRUE(pFeeder->wait());
        EXPECT_EQ(pFeeder->exitCode(), 0) << pFeeder->err();
        EXPECT_EQ(pFeeder->err().find("seed"), std::string::npos) << pFeeder->err();
    }
}

// The seed is told only when it was drawn and decides something, and not
// with --quiet.
TEST(FeederStream, TellsTheDrawnSeedOnlyWhenItMatters) {
    ScratchDir objDir;
    writeFile(objDir.file("input.bin"), Bytes(3000, 0x47));
    // One RFC 4571 record: a 13-byte RTP packet.
    writeFile(objDir.file("camera.rtp"), Bytes{0, 13, 0x80, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0xAB});
    struct Case {
        std::vector<std::string> vecArgs;
        bool bTold;
    };
    // A raw file or an RTP file sent as it stands involves no random choice. Random piece sizes or
    // garbage bring one in, and the seed is then worth telling; --seed or --quiet suppresses the
    // line in the cases here.
    const std::vector<Case> vecCases = {
        {{"--count", "3"}, true},
        {{"--count", "3", "--quiet"}, false},
        {{"--count", "3", "--seed", "5"}, false},
        {{"--framing", "raw", "--file", objDir.file("input.bin")}, false},
        {{"--framing", "raw", "--file", objDir.file("input.bin"), "--size-range", "1:100"}, true},
        {{"--rtp-file", objDir.file("camera.rtp")}, false},
        {{"--rtp-file", objDir.file("camera.rtp"), "--garbage-every", "1"}, true},
    };
    for (const Case& c : vecCases) {
        std::string strLine;
        for (const std::string& s : c.vecArgs) strLine += " " + s;
        SCOPED_TRACE("qw-stream-feeder" + strLine);
        ToolProcess* pFeeder = nullptr;
        std::unique_ptr<ToolProcess> pOwner;
        // An empty stream would mean that the feeder sent nothing, and its silence about the seed
        // would then prove nothing.
        EXPECT_FALSE(streamFromConnectingFeeder(c.vecArgs, pFeeder, pOwner).empty());
        ASSERT_TRUE(pFeeder->wait());
        EXPECT_EQ(pFeeder->exitCode(), 0) << pFeeder->err();
        // When told, the seed must be the very first text on stderr (position 0); otherwise it
        // must not occur at all.
        EXPECT_EQ(pFeeder->err().find("qw-stream-feeder: seed "), c.bTold ? 0u : std::string::npos) << pFeeder->err();
    }
}

TEST(FeederStream, SendsAFileAsItStands) {
    ScratchDir objDir;
    Bytes vecFile(100000);
    // A fixed seed gives the same file on every run, so a failure can be reproduced.
    qwtools::SeededRandom objRandom(5);
    for (uint8_t& b : vecFile) b = (uint8_t)objRandom.next();
    writeFile(objDir.file("input.bin"), vecFile);

    ToolProcess* pFeeder = nullptr;
    std::unique_ptr<ToolProcess> pOwner;
    // Raw framing has no packet header to make room for, so pieces may be as small as 1 byte. The
    // random sizes decide how the file is cut up, not what arrives.
    Bytes vecStream = streamFromConnectingFeeder(
        {"--framing", "raw", "--file", objDir.file("input.bin"), "--size-range", "1:5000"}, pFeeder, pOwner);
    ASSERT_TRUE(pFeeder->wait());
    EXPECT_EQ(vecStream, vecFile);
    EXPECT_EQ(pFeeder->exitCode(), 0) << pFeeder->err();
    auto mapSummary = summaryFields(pFeeder->out(), "qw-stream-feeder:");
    EXPECT_EQ(summaryNumber(mapSummary, "bytes"), 100000);
    // 100000 / 5000 is 20, the fewest pieces that can carry the file; smaller draws give more.
    EXPECT_GE(summaryNumber(mapSummary, "frames"), 20);  // pieces of at most 5000 bytes
    EXPECT_EQ(mapSummary["stopped"], "end-of-file");
}

// However it stops, the stream ends after a whole frame and the summary
// counts exactly the frames that went out.
TEST(FeederStream, StopsAfterWholeFramesOnDurationAndSignals) {
    struct Case {
        const char* pszName;
        int iSignal;  // 0: stop by --duration
    };
    for (const Case& stCase : {Case{"duration", 0}, Case{"SIGINT", SIGINT}, Case{"SIGTERM", SIGTERM}}) {
        SCOPED_TRACE(stCase.pszName);
        Listener objListener;
        // A frame of 302 bytes at 2 Mbit/s takes about 1.2 ms. Half a second thus holds some 400
        // frames, and the 20 frames awaited before a signal are out in about 25 ms.
        std::vector<std::string> vecArgs = {"--connect", local(objListener.port()), "--size", "300",
                                            "--rate", "2000000", "--quiet"};
        if (stCase.iSignal == 0) vecArgs.insert(vecArgs.end(), {"--duration", "0.5"});
        ToolProcess objFeeder(kFeeder, vecArgs);
        Fd objPeer = objListener.accept(std::chrono::milliseconds(20000));
        ASSERT_TRUE(objPeer.valid());
        if (stCase.iSignal != 0) {
            // Reading 20 whole frames first makes sure that the signal meets a feeder in the
            // middle of its stream, not one that is still starting or connecting.
            Bytes vecStream = recvExact(objPeer.get(), 20 * 302);
            ASSERT_EQ(vecStream.size(), 20u * 302);
            objFeeder.signal(stCase.iSignal);
            Bytes vecRest = readUntilClosed(objPeer.get());
            // The two parts are joined before counting, since the summary's number includes the
            // frames read before the signal.
            vecStream.insert(vecStream.end(), vecRest.begin(), vecRest.end());
            auto stWhole = wholePrefixedFrames(vecStream);
            EXPECT_TRUE(stWhole.second) << "the stream ends inside a frame";
            // Here the test's end of the connection is still open during the wait, so the feeder
            // has to exit without the peer closing first.
            ASSERT_TRUE(objFeeder.wait());
            auto mapSummary = summaryFields(objFeeder.out(), "qw-stream-feeder:");
            EXPECT_EQ(summaryNumber(mapSummary, "frames"), (long long)stWhole.first);
            EXPECT_EQ(mapSummary["stopped"], "signal");
        } else {
            Bytes vecStream = readUntilClosed(objPeer.get());
            auto stWhole = wholePrefixedFrames(vecStream);
            EXPECT_TRUE(stWhole.second) << "the stream ends inside a frame";
            // Needed because wholePrefixedFrames also calls an empty stream whole.
            EXPECT_GT(stWhole.first, 0u);
            objPeer.reset();
            ASSERT_TRUE(objFeeder.wait());
            auto mapSummary = summaryFields(objFeeder.out(), "qw-stream-feeder:");
            EXPECT_EQ(summaryNumber(mapSummary, "frames"), (long long)stWhole.first);
            EXPECT_EQ(mapSummary["stopped"], "duration");
        }
        EXPECT_EQ(objFeeder.exitCode(), 0) << objFeeder.err();
    }
}

TEST(FeederStream, ReportsAPeerThatGoesAway) {
    Listener objListener;
    // With neither --count nor --duration the stream has no end of its own, so the loss of the
    // connection is what stops the feeder.
    ToolProcess objFeeder(kFeeder, {"--connect", local(objListener.port()), "--quiet"});
    Fd objPeer = objListener.accept(std::chrono::milliseconds(20000));
    ASSERT_TRUE(objPeer.valid());
    // These bytes show that the stream was running, so the failure reported is a lost connection
    // and not a failed connect.
    ASSERT_EQ(recvExact(objPeer.get(), 10000).size(), 10000u);
    // The connection is dropped while the feeder is still sending, unlike the closes elsewhere
    // that follow the end of the stream. The feeder must exit with 1 and still print its summary.
    objPeer.resetAbort();
    ASSERT_TRUE(objFeeder.wait());
    EXPECT_EQ(objFeeder.exitCode(), 1);
    EXPECT_NE(objFeeder.err().find("qw-stream-feeder: connection lost"), std::string::npos) << objFeeder.err();
    EXPECT_EQ(summaryFields(objFeeder.out(), "qw-stream-feeder:")["stopped"], "connection-lost");
}

TEST(FeederConnect, WaitsForAReceiverThatListensLate) {
    // The port number is needed before anything listens on it, so that the feeder's first attempts
    // find nobody there.
    uint16_t usPort = freePort();
    ToolProcess objFeeder(kFeeder, {"--connect", local(usPort), "--count", "5", "--size", "100"});
    // The order matters: the listener opens after the feeder has said that it is waiting. That
    // proves the connection came from a later attempt.
    ASSERT_TRUE(objFeeder.waitForErr("waiting for " + local(usPort))) << objFeeder.err();
    Listener objListener(usPort);
    Fd objPeer = objListener.accept(std::chrono::milliseconds(20000));
    ASSERT_TRUE(objPeer.valid());
    Bytes vecStream = readUntilClosed(objPeer.get());
    objPeer.reset();
    EXPECT_EQ(wholePrefixedFrames(vecStream), std::make_pair(size_t(5), true));
    ASSERT_TRUE(objFeeder.wait());
    EXPECT_EQ(objFeeder.exitCode(), 0) << objFeeder.err();
}

TEST(FeederListen, ReportsAPortInUse) {
    // The listener keeps the port taken until the test ends, so the feeder's own bind must fail.
    // That is a failure at run time, hence status 1 and not 2.
    Listener objBusy;
    ToolProcess objFeeder(kFeeder, {"--listen", local(objBusy.port())});
    ASSERT_TRUE(objFeeder.wait());
    EXPECT_EQ(objFeeder.exitCode(), 1);
    EXPECT_NE(objFeeder.err().find("cannot listen on " + local(objBusy.port()) + ": Address already in use"),
              std::string::npos)
        << objFeeder.err();
}

// --listen gives up when no peer comes within --accept-timeout: exit 1, the
// reason on stderr, and no summary, as nothing was sent.
TEST(FeederListen, GivesUpWithoutAConnection) {
    ToolProcess objFeeder(kFeeder, {"--listen", "127.0.0.1:0", "--accept-timeout", "0.5"});
    // Reading the port first shows that the feeder really was listening, and supplies the number
    // expected in the message below.
    uint16_t usPort = feederListeningPort(objFeeder);
    ASSERT_NE(usPort, 0) << objFeeder.err();
    ASSERT_TRUE(objFeeder.wait());
    EXPECT_EQ(objFeeder.exitCode(), 1);
    EXPECT_NE(objFeeder.err().find("qw-stream-feeder: no connection on " + local(usPort) +
                                   " within 0.5 s (--accept-timeout)"),
              std::string::npos)
        << objFeeder.err();
    EXPECT_EQ(objFeeder.out(), "");
}

// Host names are resolved as the GStreamer element resolves them: in both
// directions of the connection.
TEST(FeederHostNames, ConnectsToAndListensOnANamedHost) {
    Listener objListener;
    // The listener side stays the usual one; the name is used just by the feeder, which must
    // resolve it before connecting.
    ToolProcess objConnecting(kFeeder, {"--connect", "localhost:" + std::to_string(objListener.port()), "--count",
                                        "3", "--size", "100"});
    Fd objPeer = objListener.accept(std::chrono::milliseconds(20000));
    ASSERT_TRUE(objPeer.valid()) << objConnecting.err();
    Bytes vecStream = readUntilClosed(objPeer.get());
    objPeer.reset();
    EXPECT_EQ(wholePrefixedFrames(vecStream), std::make_pair(size_t(3), true));
    ASSERT_TRUE(objConnecting.wait());
    EXPECT_EQ(objConnecting.exitCode(), 0) << objConnecting.err();
    // The message gives both the name asked for and the address it resolved to, followed by the
    // port.
    EXPECT_NE(objConnecting.err().find("sending to localhost (127.0.0.1):" + std::to_string(objListener.port())),
              std::string::npos)
        << objConnecting.err();

    // The other direction: the feeder resolves the name to the address it binds, and connectWithin
    // must be able to reach it with the port alone.
    ToolProcess objListening(kFeeder, {"--listen", "localhost:0", "--count", "2", "--size", "50"});
    uint16_t usPort = feederListeningPort(objListening);
    ASSERT_NE(usPort, 0) << objListening.err();
    Fd objClient = connectWithin(usPort);
    ASSERT_TRUE(objClient.valid());
    EXPECT_EQ(wholePrefixedFrames(readUntilClosed(objClient.get())), std::make_pair(size_t(2), true));
    objClient.reset();
    ASSERT_TRUE(objListening.wait());
    EXPECT_EQ(objListening.exitCode(), 0) << objListening.err();
}

namespace {

// An RTP packet as real senders make them: version 2, the marker on some,
// CSRCs and padding where asked, a payload of random bytes (so '$', 0x80 and
// start codes turn up in it).
Bytes realisticRtp(uint32_t ulSsrc, uint16_t usSeq, uint32_t ulTimestamp, size_t ulSize, uint8_t ucCsrcs = 0,
                   uint8_t ucPadding = 0) {
    // ulSize must cover the 12 header bytes, 4 bytes for each CSRC and the padding. Nothing checks
    // this, so a new caller has to see to it.
    Bytes vecPacket(ulSize);
    // The seed comes from the sequence number and the size, so the same arguments build the same
    // packet while different packets get different payloads.
    qwtools::SeededRandom objRandom(usSeq * 7919u + ulSize);
    for (uint8_t& b : vecPacket) b = (uint8_t)objRandom.next();
    // 0x80 is version 2, 0x20 the padding flag, and the low four bits the CSRC count, which must
    // stay below 16. Two CSRCs give 0x82, padding gives 0xA0. The CSRC entries themselves are the
    // random bytes after the header.
    vecPacket[0] = (uint8_t)(0x80 | (ucPadding != 0 ? 0x20 : 0) | ucCsrcs);
    // The marker is set when 3 divides the sequence number; the payload type is 96.
    vecPacket[1] = (uint8_t)((usSeq % 3 == 0 ? 0x80 : 0) | 96);
    // Bytes 2 to 11 of the header in network order: sequence number, timestamp, SSRC. They replace
    // the random bytes put there by the fill above.
    const uint8_t acFields[] = {(uint8_t)(usSeq >> 8),        (uint8_t)usSeq,
                                (uint8_t)(ulTimestamp >> 24), (uint8_t)(ulTimestamp >> 16),
                                (uint8_t)(ulTimestamp >> 8),  (uint8_t)ulTimestamp,
                                (uint8_t)(ulSsrc >> 24),      (uint8_t)(ulSsrc >> 16),
                                (uint8_t)(ulSsrc >> 8),       (uint8_t)ulSsrc};
    std::copy(std::begin(acFields), std::end(acFields), vecPacket.begin() + 2);
    // The last byte of a padded packet tells how many bytes of padding there are, itself included.
    // The other padding bytes stay random.
    if (ucPadding != 0) vecPacket.back() = ucPadding;
    return vecPacket;
}

// What rtpstreampay ! filesink writes: each packet after its 16-bit length.
Bytes rfc4571Records(const std::vector<Bytes>& vecPackets) {
    Bytes vecFile;
    for (const Bytes& p : vecPackets) {
        // The length goes out high byte first, so 65526 is written as FF F6. A packet above 65535
        // bytes would get a wrong length, so callers must stay below that.
        vecFile.push_back((uint8_t)(p.size() >> 8));
        vecFile.push_back((uint8_t)p.size());
        vecFile.insert(vecFile.end(), p.begin(), p.end());
    }
    return vecFile;
}

}  // namespace

// Each record's packet goes out as it stands, in the framing asked, with
// reports (of the first packet's SSRC, at the latest of its timestamps) and
// garbage between them where asked; --count stops early.
TEST(FeederRtpFile, SendsEachPacketAsItStandsInEitherFraming) {
    const uint32_t kSsrc = 0x1234ABCD;
    const uint32_t kFirst = 0xFFFFF000;  // the timestamps wrap
    std::vector<Bytes> vecPackets;
    // Timestamps step forward, wrap, and step back (a B-frame); a second
    // SSRC's packets carry a clock of their own.
    const int32_t alSteps[] = {0, 3000, 3000, -1500, 6000, 0, 3000, -4500, 9000, 3000, 3000, 3000};
    uint32_t ulTimestamp = kFirst;
    for (size_t i = 0; i < 60; ++i) {
        ulTimestamp += (uint32_t)alSteps[i % 12];
        // The two special sizes are a bare header and a full 1400 bytes; the rest lie from 40 to
        // 1339. Packets 7 and 8 get neither CSRCs nor padding, and 40 bytes are enough for either.
        const size_t ulSize = i == 7 ? 12 : i == 8 ? 1400 : 40 + (i * 397) % 1300;
        // The sequence numbers wrap as well, at i = 36.
        vecPackets.push_back(realisticRtp(kSsrc, (uint16_t)(65500 + i), ulTimestamp, ulSize, i % 10 == 4 ? 2 : 0,
                                          i % 10 == 6 ? 5 : 0));
        // Seven packets of the second SSRC are mixed in, 67 in all. They count for the packet
        // intervals and --count, but must not touch the report's clock, packet count or octet
        // count.
        if (i % 9 == 2) vecPackets.push_back(realisticRtp(0x55667788, (uint16_t)(i * 31), 77 * (uint32_t)i, 200));
    }
    ScratchDir objDir;
    const std::string strFile = objDir.file("camera.rtp");
    writeFile(strFile, rfc4571Records(vecPackets));

    struct Case {
        const char* pszName;
        std::vector<std::string> vecArgs;
        size_t ulHeader;  // framing bytes before each packet
        uint32_t ulRtcpEvery, ulGarbageEvery, ulGarbageBytes;
        size_t ulPackets;  // sent before the stream ends
    };
    // The third case cuts frames, reports and garbage into 5-byte writes. The fourth leaves out
    // --garbage-bytes, so 16 is the default length, and its 25 packets stop short of the file's
    // end. Pacing by --rate must change no bytes.
    const std::vector<Case> vecCases = {
        {"rfc4571, the file as it stands", {}, 2, 0, 0, 0, vecPackets.size()},
        {"dollar", {"--framing", "dollar"}, 4, 0, 0, 0, vecPackets.size()},
        {"dollar, reports, garbage, small writes",
         {"--framing", "dollar", "--rtcp-every", "4", "--garbage-every", "3", "--garbage-bytes", "7", "--chunk", "5"},
         4, 4, 3, 7, vecPackets.size()},
        {"rfc4571, garbage, --count", {"--garbage-every", "2", "--count", "25"}, 2, 0, 2, 16, 25},
        {"rfc4571, paced", {"--rate", "20000000"}, 2, 0, 0, 0, vecPackets.size()},
    };
    for (const Case& c : vecCases) {
        SCOPED_TRACE(c.pszName);
        std::vector<std::string> vecArgs = {"--rtp-file", strFile, "--quiet"};
        vecArgs.insert(vecArgs.end(), c.vecArgs.begin(), c.vecArgs.end());
        ToolProcess* pFeeder = nullptr;
        std::unique_ptr<ToolProcess> pOwner;
        const Bytes vecStream = streamFromConnectingFeeder(vecArgs, pFeeder, pOwner);
        ASSERT_TRUE(pFeeder->wait());
        EXPECT_EQ(pFeeder->exitCode(), 0) << pFeeder->err();

        size_t ulAt = 0;
        // The 32-bit timestamps are unrolled into 64-bit ticks since the first packet. llTicks
        // follows the stream and may step back; llLatest is the furthest point reached and does
        // not.
        int64_t llTicks = 0, llLatest = 0;
        uint32_t ulLastTimestamp = kFirst;
        uint64_t ullClockPackets = 0, ullOctets = 0;
        for (size_t k = 1; k <= c.ulPackets; ++k) {
            SCOPED_TRACE("packet " + std::to_string(k));
            const Bytes& p = vecPackets[k - 1];
            ASSERT_GE(vecStream.size() - ulAt, c.ulHeader + p.size());
            if (c.ulHeader == 4) {
                EXPECT_EQ(Bytes(&vecStream[ulAt], &vecStream[ulAt + 2]), (Bytes{0x24, 0x00}));
            }
            // The length is in the last two header bytes of either framing: at offset 2 after '$'
            // and the channel, at offset 0 in rfc4571.
            EXPECT_EQ(be16(&vecStream[ulAt + c.ulHeader - 2]), p.size());
            ulAt += c.ulHeader;
            ASSERT_TRUE(std::equal(p.begin(), p.end(), vecStream.begin() + (std::ptrdiff_t)ulAt)) << "bytes differ";
            ulAt += p.size();
            if (be32(&p[8]) == kSsrc) {
                // The unsigned difference read as signed handles both a wrap and a step back. From
                // 0xFFFFFBB8 to 0x00000770 it is 3000, and for a B-frame it comes out as -1500.
                llTicks += (int32_t)(be32(&p[4]) - ulLastTimestamp);
                ulLastTimestamp = be32(&p[4]);
                llLatest = std::max(llLatest, llTicks);
                ++ullClockPackets;
                // Payload octets leave out the header, the CSRC list and the padding. Packet i = 4
                // has 328 bytes and two CSRCs, so it counts 308; i = 6 has 1122 bytes and 5 of
                // padding, so it counts 1105.
                ullOctets += p.size() - 12 - 4 * (p[0] & 0x0F) - ((p[0] & 0x20) != 0 ? p.back() : 0);
            }
            // The interval counts packets of both SSRCs, whereas the report's own packet count
            // takes in just those of the first.
            if (c.ulRtcpEvery != 0 && k % c.ulRtcpEvery == 0) {
                ASSERT_GE(vecStream.size() - ulAt, 32u);
                const uint8_t* pc = &vecStream[ulAt];
                EXPECT_EQ(Bytes(pc, pc + 6), (Bytes{0x24, 0x01, 0x00, 0x1C, 0x80, 200}));
                EXPECT_EQ(be32(pc + 8), kSsrc);
                EXPECT_EQ(be32(pc + 12), 3155673600u + (uint32_t)(llLatest / 90000));
                EXPECT_EQ(be32(pc + 16), (uint32_t)(((uint64_t)(llLatest % 90000) << 32) / 90000));
                // The cast brings the 64-bit tick count back to 32 bits, so the report's timestamp
                // wraps like those of the packets.
                EXPECT_EQ(be32(pc + 20), kFirst + (uint32_t)llLatest);
                EXPECT_EQ(be32(pc + 24), ullClockPackets);
                EXPECT_EQ(be32(pc + 28), ullOctets);
                ulAt += 32;
            }
            if (c.ulGarbageEvery != 0 && k % c.ulGarbageEvery == 0) {
                ASSERT_GE(vecStream.size() - ulAt, c.ulGarbageBytes);
                for (size_t i = 0; i < c.ulGarbageBytes; ++i) {
                    uint8_t ucByte = vecStream[ulAt + i];
                    EXPECT_TRUE(ucByte != 0x24 && ucByte != 0x80 && ucByte != 0xBA) << (int)ucByte;
                }
                ulAt += c.ulGarbageBytes;
            }
        }
        EXPECT_EQ(ulAt, vecStream.size()) << "bytes after the last packet";
        auto mapSummary = summaryFields(pFeeder->out(), "qw-stream-feeder:");
        EXPECT_EQ(summaryNumber(mapSummary, "frames"), (long long)c.ulPackets);
        EXPECT_EQ(summaryNumber(mapSummary, "bytes"), (long long)vecStream.size());
        // With --count 25 the stream ends inside the file and the reason is "count"; the other
        // cases run to the end of the file.
        EXPECT_EQ(mapSummary["stopped"], c.ulPackets == vecPackets.size() ? "end-of-file" : "count");
        EXPECT_EQ(pFeeder->err(), "");
    }
}

// --clock-rate sends each packet when its RTP timestamp is due, from the
// first packet on: the packets due within the first 0.2 s go out (a wrap
// of the timestamp, a step back and another SSRC's far timestamp hold none
// of them back), those an hour later do not before --duration ends.
TEST(FeederRtpFile, PacesThePacketsByTheirTimestamps) {
    // This is 16384 ticks below the top of the 32-bit range, so the packet at kFirst + 18000 is
    // past the wrap, with a timestamp of 1616.
    const uint32_t kFirst = 0xFFFFC000;
    // 324000000 ticks is less than 2^31, so the jump still reads as forward when timestamps are
    // compared as a signed difference.
    const uint32_t kHour = 3600u * 90000;
    const std::vector<Bytes> vecPackets = {
        realisticRtp(7, 1, kFirst, 300),
        realisticRtp(7, 2, kFirst + 9000, 300),          // wraps; 0.1 s
        realisticRtp(7, 3, kFirst + 3000, 300),          // back
        realisticRtp(8, 1, kFirst + kHour, 300),         // another SSRC
        realisticRtp(7, 4, kFirst + 18000, 300),         // 0.2 s
        realisticRtp(7, 5, kFirst + kHour, 300),         // an hour
        realisticRtp(7, 6, kFirst + kHour + 3000, 300),
    };
    ScratchDir objDir;
    const std::string strFile = objDir.file("camera.rtp");
    const Bytes vecFile = rfc4571Records(vecPackets);
    writeFile(strFile, vecFile);
    ToolProcess* pFeeder = nullptr;
    std::unique_ptr<ToolProcess> pOwner;
    // One second leaves ample room for the packets due by 0.2 s and is far too short for those due
    // in an hour, so the result does not hang on exact timing.
    const Bytes vecStream = streamFromConnectingFeeder(
        {"--rtp-file", strFile, "--clock-rate", "90000", "--duration", "1", "--quiet"}, pFeeder, pOwner);
    ASSERT_TRUE(pFeeder->wait());
    EXPECT_EQ(pFeeder->exitCode(), 0) << pFeeder->err();
    // Default framing writes the records just as the file holds them, so the expected stream is
    // the start of the file: five records of 2 + 300 bytes, 1510 in all.
    EXPECT_EQ(vecStream, Bytes(vecFile.begin(), vecFile.begin() + 5 * 302));
    auto mapSummary = summaryFields(pFeeder->out(), "qw-stream-feeder:");
    EXPECT_EQ(summaryNumber(mapSummary, "frames"), 5);
    EXPECT_EQ(mapSummary["stopped"], "duration");
}

// A file that is not RFC 4571 records of RTP packets the framing carries is
// refused before anything is sent: exit status 1, one line that says which
// record, where and what is wrong, no summary and no connection.
TEST(FeederRtpFile, RefusesABadFileBeforeSending) {
    const Bytes vecGood = rfc4571Records({realisticRtp(1, 1, 0, 100), realisticRtp(1, 2, 0, 60)});  // 164 bytes
    // The tail lands behind two good records of 102 and 62 bytes, so whatever is wrong with it
    // must be reported as record 3 at byte 164. This also shows that the feeder checks past the
    // first record.
    auto withRecord = [&](Bytes vecTail) {
        Bytes vecFile = vecGood;
        vecFile.insert(vecFile.end(), vecTail.begin(), vecTail.end());
        return vecFile;
    };
    Bytes vecCut = rfc4571Records({realisticRtp(1, 3, 0, 500)});
    // The length field still says 500, but 17 bytes of the packet remain.
    vecCut.resize(2 + 17);
    // Read as records, the leading 00 00 of the pack start code is a length of 0, so such a file
    // is refused at its first record.
    Bytes vecProgramStream = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01};
    Bytes vecVersion0 = rfc4571Records({realisticRtp(1, 3, 0, 40)});
    // Index 2 is the first byte of the packet, behind the 2-byte length; its top two bits hold the
    // RTP version.
    vecVersion0[2] = 0x00;
    struct Case {
        const char* pszName;
        Bytes vecFile;
        std::vector<std::string> vecArgs;
        std::string strMessage;  // after "qw-stream-feeder: FILE"
    };
    // The two oversized packets are one byte above the limit of their framing. The 65524 bytes
    // refused for dollar would still fit rfc4571, so the check has to use the framing asked for.
    const std::vector<Case> vecCases = {
        {"empty file", {}, {}, " holds no RTP packet"},
        {"cut record", withRecord(vecCut), {},
         ": record 3 at byte 164 is cut short: its length says 500 bytes, the file ends after 17"},
        {"cut length", withRecord({0x01}), {}, ": record 3 at byte 164 is cut short: the file ends inside its 2-byte length"},
        {"zero-length record", withRecord({0x00, 0x00, 0x80, 0x60}), {},
         ": record 3 at byte 164 is empty (length 0), not an RTP packet"},
        {"a program stream", vecProgramStream, {}, ": record 1 at byte 0 is empty (length 0), not an RTP packet"},
        {"too short for RTP", withRecord(rfc4571Records({Bytes{0x80, 0x60, 0, 1, 0, 0, 0, 0}})), {},
         ": record 3 at byte 164 holds 8 bytes, too few for an RTP packet (12)"},
        {"not version 2", withRecord(vecVersion0), {}, ": record 3 at byte 164 is not an RTP packet: version 0, not 2"},
        {"too long for dollar", withRecord(rfc4571Records({realisticRtp(1, 3, 0, 65524)})), {"--framing", "dollar"},
         ": record 3 at byte 164 holds 65524 bytes, more than --framing dollar carries (65523)"},
        {"too long for rfc4571", withRecord(rfc4571Records({realisticRtp(1, 3, 0, 65526)})), {},
         ": record 3 at byte 164 holds 65526 bytes, more than --framing rfc4571 carries (65525)"},
    };
    ScratchDir objDir;
    for (const Case& c : vecCases) {
        SCOPED_TRACE(c.pszName);
        const std::string strFile = objDir.file("bad.rtp");
        writeFile(strFile, c.vecFile);
        // A fresh listener for each case means that a connection found at the end can come just
        // from this case's feeder.
        Listener objListener;
        std::vector<std::string> vecArgs = {"--connect", local(objListener.port()), "--rtp-file", strFile};
        vecArgs.insert(vecArgs.end(), c.vecArgs.begin(), c.vecArgs.end());
        ToolProcess objFeeder(kFeeder, vecArgs);
        ASSERT_TRUE(objFeeder.wait());
        EXPECT_EQ(objFeeder.exitCode(), 1);
        // The whole of stderr is compared, so an extra line would fail too, such as a told seed or
        // a connection message.
        EXPECT_EQ(objFeeder.err(), "qw-stream-feeder: " + strFile + c.strMessage + "\n");
        EXPECT_EQ(objFeeder.out(), "");
        // A connection made earlier would be waiting in the listener's queue even after the feeder
        // exited, so asking without a delay is enough to find it.
        EXPECT_FALSE(objListener.accept(std::chrono::milliseconds(0)).valid()) << "the feeder connected";
    }
}

// The largest packets each framing carries are sent whole.
TEST(FeederRtpFile, SendsTheLargestPacketOfEachFraming) {
    ScratchDir objDir;
    for (const auto& stCase : {std::make_pair(std::string("dollar"), (size_t)65523),
                               std::make_pair(std::string("rfc4571"), (size_t)65525)}) {
        SCOPED_TRACE(stCase.first);
        // The 12-byte packet behind the largest one shows that the feeder goes on with the next
        // frame at the right place.
        const std::vector<Bytes> vecPackets = {realisticRtp(3, 1, 0, stCase.second), realisticRtp(3, 2, 0, 12)};
        const std::string strFile = objDir.file(stCase.first + ".rtp");
        writeFile(strFile, rfc4571Records(vecPackets));
        ToolProcess* pFeeder = nullptr;
        std::unique_ptr<ToolProcess> pOwner;
        const Bytes vecStream =
            streamFromConnectingFeeder({"--rtp-file", strFile, "--framing", stCase.first, "--quiet"}, pFeeder, pOwner);
        ASSERT_TRUE(pFeeder->wait());
        EXPECT_EQ(pFeeder->exitCode(), 0) << pFeeder->err();
        // For rfc4571 the expected stream is the file itself, so this value stands unless the
        // framing is dollar.
        Bytes vecExpected = rfc4571Records(vecPackets);
        if (stCase.first == "dollar") {
            vecExpected = {};
            for (const Bytes& p : vecPackets) {
                // A dollar frame is '$' and channel 0 in front of the same 16-bit length and
                // packet, so one record with two bytes before it gives the expected frame.
                Bytes vecFrame = rfc4571Records({p});
                vecExpected.insert(vecExpected.end(), {0x24, 0x00});
                vecExpected.insert(vecExpected.end(), vecFrame.begin(), vecFrame.end());
            }
        }
        EXPECT_EQ(vecStream, vecExpected);
    }
}
