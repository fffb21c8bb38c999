// Discovery datagrams against one engine on loopback, and the ports the other PC may name.
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include <gtest/gtest.h>

#include "loomer/fake_peer.h"
#include "loomer/impl.h"

namespace tw {
namespace {

using namespace tw::peer_test;

// Sends one datagram from `source` (an address of 127.0.0.0/8) to this machine's `port`.
bool send_datagram(const std::string& source, int port, const std::string& payload) {
    Socket s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
              send_udp(s, "127.0.0.1", port, payload.data(), payload.size());
    close_socket(s);
    return ok;
}

std::string announcement(int ctl) {
    return json{{"app", "loomwire"}, {"ctl", ctl}, {"id", LARGE_ID}, {"name", "Fake"}}.dump();
}

TEST(Discovery, AnnouncementFromALargerIdIsDialedAtOnce) {
    TW_REQUIRE_PRIVATE_NETWORK();
    const int port = free_engine_ports();
    FakeListener listener;
    ASSERT_TRUE(listener.ok());
    const int fake_port = listener.port();
    TestEngine e(engine_args(port), "Engine");

    // Nested deeper than any message of ours: dropped like text that is not JSON.
    std::string deep = R"({"app":"loomwire","ctl":)" + std::to_string(fake_port) + R"(,"id":)" +
                       std::to_string(LARGE_ID) + R"(,"x":)" + std::string(40, '[') +
                       std::string(40, ']') + "}";
    ASSERT_TRUE(send_datagram("127.0.0.1", port + 2, deep));
    EXPECT_FALSE(listener.accept(1.0));

    ASSERT_TRUE(send_datagram("127.0.0.1", port + 2, announcement(fake_port)));
    auto dialed = listener.accept(2.0);
    ASSERT_TRUE(dialed);
    EXPECT_TRUE(dialed->read_line(2.0)) << "no hello on the dialed link";
}

TEST(Discovery, NamedPeerIsTheOnlyAddressDialed) {
    TW_REQUIRE_PRIVATE_NETWORK();
    const int port = free_engine_ports();
    FakeListener listener;
    ASSERT_TRUE(listener.ok());
    const int fake_port = listener.port();
    TestEngine e(engine_args(port, "127.0.0.1"), "Engine");
    ASSERT_TRUE(send_datagram("127.0.0.2", port + 2, announcement(fake_port)));
    EXPECT_FALSE(listener.accept(1.0));
    ASSERT_TRUE(send_datagram("127.0.0.1", port + 2, announcement(fake_port)));
    EXPECT_TRUE(listener.accept(2.0));
}

TEST(Discovery, PortsFromTheOtherPCOutsideTheirRangeCountAsAbsent) {
    struct Case {
        json value;
        std::optional<int> port;
    } cases[] = {
        {1, 1},
        {47801, 47801},
        {65535, 65535},
        {0, std::nullopt},
        {-1, std::nullopt},
        {65536, std::nullopt},
        {65536 + 47801, std::nullopt},
        {json(std::uint64_t{1} << 63), std::nullopt},
        {47801.0, std::nullopt},
        {"47801", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(port_value(c.value), c.port) << c.value;
}

}  // namespace
}  // namespace tw
