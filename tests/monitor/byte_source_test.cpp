// A socket source read in the process, with the peer's every step in the test's hands.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "byte_source.h"

namespace {

using crc_monitor::ByteSource;

// What the source reads until it ends, and how it says it ended.
struct Heard {
    std::string bytes;
    std::string ending;
};

Heard hear(ByteSource& source) {
    Heard heard;
    // A bound on the reads, not on time: a source that never ends fails the test.
    for (int reads = 0; reads < 100; ++reads) {
        if (source.read(heard.bytes, 1000) == ByteSource::Result::Ended) {
            heard.ending = source.ending();
            break;
        }
    }
    return heard;
}

TEST(ByteSource, APeerThatResetsTheConnectionEndsItAfterWhatItSent) {
    const std::string sent = "CRC=CBF43926 raw=340BC6D9\r\n";
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* any = reinterpret_cast<sockaddr*>(&address);
        ASSERT_EQ(bind(listener, any, length), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        ASSERT_EQ(getsockname(listener, any, &length), 0);

        // Connected once the listener's queue holds the connection: the peer has not sent yet.
        ByteSource source("tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port)), 115200, 5);
        const int peer = accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        ASSERT_EQ(write(peer, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
        if (reset) {
            const linger at_once{1, 0};  // closing sends RST
            ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once), 0);
        }
        close(peer);
        close(listener);

        const Heard heard = hear(source);
        EXPECT_EQ(heard.bytes, sent);
        EXPECT_EQ(heard.ending, reset ? "the peer reset the connection" : "the source ended");
    }
}

}  // namespace
