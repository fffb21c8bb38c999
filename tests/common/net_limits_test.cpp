#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/free_ports.h"
#include "common/loopback_pair.h"
#include "common/net.h"

namespace tw {
namespace {

// Sends `bytes` from a thread of its own, so that a reader can take it in while it goes.
std::future<bool> send_in_background(Socket s, std::string bytes) {
    return std::async(std::launch::async, [s, bytes = std::move(bytes)] {
        return send_all(s, bytes.data(), bytes.size());
    });
}

TEST(NetLimits, LineCapIsExactForBothReaders) {
    struct Case {
        std::size_t length;
        bool accepted;
    } cases[] = {
        {MAX_LINE - 1, true}, {MAX_LINE, true}, {MAX_LINE + 1, false}, {MAX_LINE + 4095, false}};
    for (const Case& c : cases) {
        for (bool buffered : {true, false}) {
            test::LoopbackPair pair;
            ASSERT_TRUE(pair.ok());
            auto sent = send_in_background(pair.second, std::string(c.length, 'x') + "\nnext\n");
            std::string line;
            bool ok;
            if (buffered) {
                LineReader reader(pair.main);
                ok = reader.next(line);
            } else {
                ok = recv_line(pair.main, line);
            }
            EXPECT_EQ(ok, c.accepted) << c.length << (buffered ? " LineReader" : " recv_line");
            if (ok) {
                EXPECT_EQ(line.size(), c.length);
            }
            shutdown_only(pair.main);
            sent.wait();
        }
    }
}

TEST(NetLimits, ADatagramTooLargeForTheBufferIsReportedNotCut) {
    int port = 0;
    Socket rx = bind_udp(0);
    port = test::local_port(rx);
    Socket tx = open_udp();
    ASSERT_NE(tx, INVALID_SOCK);
    set_timeouts(rx, 2000);
    std::string big(3000, 'b'), small = "{\"app\":\"x\"}";
    ASSERT_TRUE(send_udp(tx, "127.0.0.1", port, big.data(), big.size()));
    ASSERT_TRUE(send_udp(tx, "127.0.0.1", port, small.data(), small.size()));
    char buf[2048];
    std::string from;
    EXPECT_LT(recv_udp(rx, buf, sizeof buf, &from), 0);
    EXPECT_EQ(net_error(), NET_EMSGSIZE);
    int n = recv_udp(rx, buf, sizeof buf, &from);
    ASSERT_EQ(n, static_cast<int>(small.size()));
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), small);
    EXPECT_EQ(from, "127.0.0.1");
    close_socket(tx);
    close_socket(rx);
}

// A reader that waits for a peer that says nothing ends once it is told to, without the socket
// being shut down or closed (Winsock does not wake a blocked receive that way).
TEST(NetLimits, ReadsWaitInSlicesAndEndWhenToldTo) {
    using Read = bool (*)(Socket, const KeepGoing&);
    struct Case {
        const char* name;
        Read read;
    } cases[] = {
        {"recv_exact",
         [](Socket s, const KeepGoing& k) {
             char b[4];
             return recv_exact(s, b, sizeof b, k);
         }},
        {"recv_line",
         [](Socket s, const KeepGoing& k) {
             std::string l;
             return recv_line(s, l, k);
         }},
        {"LineReader",
         [](Socket s, const KeepGoing& k) {
             std::string l;
             return LineReader(s, {}, k).next(l);
         }},
    };
    for (const Case& c : cases) {
        test::LoopbackPair pair;
        ASSERT_TRUE(pair.ok());
        std::atomic<bool> go{true};
        std::atomic<int> asked{0};
        auto reading = std::async(std::launch::async, [&] {
            return c.read(pair.main, [&] {
                ++asked;
                return go.load();
            });
        });
        // It keeps asking while it waits...
        double end = monotonic() + 5;
        while (asked < 3 && monotonic() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_GE(asked.load(), 3) << c.name;
        // ...and gives up once told to.
        go = false;
        ASSERT_EQ(reading.wait_for(std::chrono::seconds(3)), std::future_status::ready) << c.name;
        EXPECT_FALSE(reading.get()) << c.name;
    }
}

TEST(NetLimits, SlicedReadsStillReadEverything) {
    test::LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    std::string payload(300000, 'p');
    auto sent = send_in_background(pair.second, "offer\n" + payload + "a\nb\n");
    KeepGoing always = [] { return true; };
    std::string line;
    ASSERT_TRUE(recv_line(pair.main, line, always));
    EXPECT_EQ(line, "offer");
    std::string got(payload.size(), '\0');
    ASSERT_TRUE(recv_exact(pair.main, got.data(), got.size(), always));
    EXPECT_EQ(got, payload);
    LineReader reader(pair.main, {}, always);
    ASSERT_TRUE(reader.next(line, monotonic() + 5));
    EXPECT_EQ(line, "a");
    ASSERT_TRUE(reader.next(line, monotonic() + 5));
    EXPECT_EQ(line, "b");
    // Nothing more comes: the deadline ends the wait.
    EXPECT_FALSE(reader.next(line, monotonic() + 0.3));
    EXPECT_TRUE(sent.get());
}

}  // namespace
}  // namespace tw
