// Clients that could hold up the simulation. One that stops reading what the simulator sends
// it: the bytes wait in a queue, and past the limits the client is dropped and the next
// served. One that sends without pause: it is read a part at a time, each call returning.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback.h"
#include "tcp_endpoint.h"

namespace {

using namespace std::chrono_literals;

// Waits end on what they wait for; this only stops a test that would hang.
constexpr auto HANG_GUARD = 120s;
// More than the kernel holds for one connection on loopback (4 MiB at most each way).
constexpr size_t UNREAD_BYTES = size_t{16} << 20;

struct SlowClientCase {
    const char* what;
    f303sim::SlowClientLimits limits;
    bool dropped_at_once;
};

class SlowClient : public testing::TestWithParam<SlowClientCase> {};

TEST_P(SlowClient, IsDroppedPastTheLimitsAndTheNextServed) {
    const SlowClientCase& row = GetParam();
    f303sim::TcpEndpoint endpoint(0, row.limits);
    const int stuck = connect_loopback(endpoint.port());
    ASSERT_GE(stuck, 0);
    ASSERT_TRUE(endpoint.accept_client());

    endpoint.send(std::string(UNREAD_BYTES, 'x'));  // returns at once, whatever is left unsent
    EXPECT_EQ(endpoint.has_client(), !row.dropped_at_once) << row.what;
    // Trying again as the simulation's loop does, woken by room on the connection or by the
    // stall's length, until the client is given up. How long the kernel goes on taking bytes,
    // and how long a loaded machine leaves this loop unscheduled, is no measure of it.
    const auto hang = std::chrono::steady_clock::now() + HANG_GUARD;
    while (endpoint.has_client() && std::chrono::steady_clock::now() < hang) {
        pollfd request = endpoint.poll_request();
        poll(&request, 1, static_cast<int>(row.limits.stall.count()));
        endpoint.flush();
    }
    EXPECT_FALSE(endpoint.has_client()) << row.what;
    EXPECT_TRUE(endpoint.dropped_slow_client()) << row.what;
    close(stuck);

    const int next = connect_loopback(endpoint.port());
    ASSERT_GE(next, 0);
    ASSERT_TRUE(endpoint.accept_client());
    EXPECT_FALSE(endpoint.dropped_slow_client());
    endpoint.send("+");
    char answer = 0;
    EXPECT_EQ(recv(next, &answer, 1, 0), 1);
    EXPECT_EQ(answer, '+');
    close(next);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SlowClient,
    testing::Values(SlowClientCase{"more queued than allowed", {size_t{1} << 20, 10s}, true},
                    SlowClientCase{"nothing taken for too long", {UNREAD_BYTES, 100ms}, false}),
    [](const testing::TestParamInfo<SlowClientCase>& info) {
        return info.param.dropped_at_once ? "QueuedBytes" : "Stall";
    });

TEST(FastClient, IsReadAPartAtATimeAndNothingIsLost) {
    f303sim::TcpEndpoint endpoint(0);
    const int client = connect_loopback(endpoint.port());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(endpoint.accept_client());
    // As much as the connection takes with nobody reading yet.
    fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK);
    std::string sent;
    for (uint8_t next = 0;; ++next) {
        const std::string chunk(4096, static_cast<char>(next));
        const ssize_t n = send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent.append(chunk, 0, static_cast<size_t>(n));
    }
    ASSERT_GT(sent.size(), size_t{64} << 10);

    const std::string first = endpoint.receive().value_or("");
    EXPECT_LE(first.size(), size_t{64} << 10);
    std::string received = first;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (received.size() < sent.size() && std::chrono::steady_clock::now() < give_up) {
        received += endpoint.receive().value_or("");
    }
    close(client);
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
}

}  // namespace
