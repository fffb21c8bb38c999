// What needs the real Windows runtime: Winsock, the known folders, the keyboard layout and the
// system's UTF-8 converter.
#include <winsock2.h>
#include <windows.h>
#include <shlobj.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/args.h"
#include "common/clock.h"
#include "common/file.h"
#include "common/free_ports.h"
#include "common/net.h"
#include "common/settings.h"
#include "common/text.h"

namespace tw {
namespace {

// A connected pair of sockets on loopback, on a port the system picked.
struct Pair {
    Socket listener = INVALID_SOCK, client = INVALID_SOCK, server = INVALID_SOCK;
    Pair() {
        int port = 0;
        listener = test::listen_on_free_port(port);
        client = connect_to("127.0.0.1", port, 2000);
        server = accept_tcp(listener, nullptr);
    }
    ~Pair() {
        close_socket(client);
        close_socket(server);
        close_socket(listener);
    }
};

// Another program's plain listener on the port.
SOCKET plain_listener(int port) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

TEST(WinSockets, TakenPortGivesAddressInUse) {
    net_init();
    SOCKET other = plain_listener(0);
    ASSERT_NE(other, INVALID_SOCKET);
    const int port = test::local_port(other);
    try {
        Socket s = listen_tcp(port);
        close_socket(s);
        ADD_FAILURE() << "listen_tcp succeeded on a taken port";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "port " + std::to_string(port) + " is in use (error 10048)");
    }
    closesocket(other);
}

TEST(WinSockets, ExclusiveListenerKeepsThePort) {
    int port = 0;
    Socket first = test::listen_on_free_port(port);
    // A second listener fails whichever way it asks: exclusively, or as a plain socket.
    EXPECT_THROW(listen_tcp(port), std::runtime_error);
    SOCKET other = plain_listener(port);
    EXPECT_EQ(other, INVALID_SOCKET);
    if (other != INVALID_SOCKET) closesocket(other);
    close_socket(first);
    Socket again = listen_tcp(port);
    EXPECT_NE(again, INVALID_SOCK);
    close_socket(again);
}

TEST(WinSockets, ConnectToClosedPortFailsWithinTimeout) {
    const int port = test::refused_port();
    double t0 = monotonic();
    EXPECT_EQ(connect_to("127.0.0.1", port, 1500), INVALID_SOCK);
    EXPECT_LT(monotonic() - t0, 3.0);
    EXPECT_EQ(connect_to("example", port, 1500), INVALID_SOCK);
}

TEST(WinSockets, LineReadersOverRealConnection) {
    Pair p;
    ASSERT_NE(p.server, INVALID_SOCK);
    const std::string data = "abc\r\ndef\nghi\nrest";
    ASSERT_TRUE(send_all(p.client, data.data(), data.size()));

    std::string line;
    ASSERT_TRUE(recv_line(p.server, line));
    EXPECT_EQ(line, "abc\r");
    // recv_line leaves the bytes after its newline for the next reader.
    LineReader reader{p.server, {}};
    ASSERT_TRUE(reader.next(line));
    EXPECT_EQ(line, "def");
    ASSERT_TRUE(reader.next(line));
    EXPECT_EQ(line, "ghi");
    close_socket(p.client);
    EXPECT_FALSE(reader.next(line));
}

TEST(WinSockets, ReceiveTimeoutEndsReads) {
    Pair p;
    set_timeouts(p.server, 200);
    char b = 0;
    EXPECT_FALSE(recv_exact(p.server, &b, 1));
}

TEST(WinSettings, ConfigPathIsUnderLocalAppData) {
    PWSTR folder = nullptr;
    ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder)));
    std::string expected = narrow(folder) + "\\Twinloom\\screen-settings.json";
    CoTaskMemFree(folder);
    EXPECT_EQ(config_path(), expected);
    DWORD attrs = GetFileAttributesW(widen(expected.substr(0, expected.rfind('\\'))).c_str());
    EXPECT_NE(attrs, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(WinSettings, SaveAndLoadRoundTrip) {
    Settings s;
    s.peer = "192.168.1.7";
    s.port = 50000;
    s.toggle_key = "F10";
    s.manual_resolution = "2560x1440";
    s.threshold = 33;
    std::string error;
    ASSERT_TRUE(save_settings(s, &error)) << error;
    EXPECT_EQ(load_settings(), s);
    std::string text;
    ASSERT_TRUE(read_file(config_path(), text));
    EXPECT_EQ(text, settings_text(s));
    EXPECT_FALSE(read_file(config_path() + ".tmp", text));
    DeleteFileW(widen(config_path()).c_str());
}

TEST(WinText, NonAsciiRoundTrip) {
    const std::string utf8 =
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x82\xAC \xF0\x9F\x98\x80";
    std::wstring wide = widen(utf8);
    EXPECT_EQ(wide, L"Gr\u00FC\u00DFe \u20AC \U0001F600");
    EXPECT_EQ(narrow(wide), utf8);
    EXPECT_EQ(widen(""), L"");
    EXPECT_EQ(narrow(L""), "");
}

TEST(WinKeys, SingleCharacterThroughKeyboardLayout) {
    std::optional<Key> a = parse_key("a");
    ASSERT_TRUE(a);
    SHORT scan = VkKeyScanW(L'a');
    EXPECT_EQ(a->vk, static_cast<std::uint32_t>(scan & 0xFF));
    EXPECT_EQ(a->name, "a");
    std::optional<Key> space = parse_key(" ");
    ASSERT_TRUE(space);
    EXPECT_EQ(space->vk, static_cast<std::uint32_t>(VK_SPACE));
    EXPECT_EQ(space->name, " ");
}

}  // namespace
}  // namespace tw
