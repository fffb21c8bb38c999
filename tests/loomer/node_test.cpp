// Whole headless PCs: twinloom-node processes on loopback, and in network namespaces made here.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "loomer/fake_peer.h"
#include "loomer/node_process.h"

namespace tw {
namespace {

using namespace tw::peer_test;

// The role lines a node logged, as "base" / "overlay", in order.
std::vector<std::string> roles_of(const Process& node, const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& l : node.lines()) {
        if (l.find(">>> THIS PC (" + name + ") is now the BASE") != std::string::npos)
            out.push_back("base");
        else if (l.find(">>> THIS PC (" + name + ") is now the OVERLAY") != std::string::npos)
            out.push_back("overlay");
    }
    return out;
}

using Node = NodeTest;

TEST_F(Node, TwoNodesLinkAndSwapRoles) {
    const int a_port = free_engine_ports(), b_port = free_engine_ports();
    // The swap half a second after the link, and the end a second after that.
    auto a =
        node("A", a_port, b_port, {"--hotkey", "2@connected+0.5", "--hotkey", "4@connected+1.5"});
    auto b = node("B", b_port, a_port);
    ASSERT_TRUE(a->started() && b->started());
    EXPECT_TRUE(a->wait_for_line("Connected to B (127.0.0.1)", 5.0)) << a->output();
    EXPECT_TRUE(b->wait_for_line("Connected to A (127.0.0.1)", 5.0)) << b->output();
    EXPECT_EQ(a->wait_exit(10.0), 0) << a->output();
    EXPECT_EQ(b->stop(), 0) << b->output();

    // One base, then the swap: both changed, and they always agreed.
    std::vector<std::string> ra = roles_of(*a, "A"), rb = roles_of(*b, "B");
    ASSERT_EQ(ra.size(), 2u) << a->output();
    ASSERT_EQ(rb.size(), 2u) << b->output();
    EXPECT_NE(ra[0], rb[0]);
    EXPECT_NE(ra[0], ra[1]);
    EXPECT_NE(rb[0], rb[1]);
}

TEST_F(Node, SimultaneousRequestsAgree) {
    // Both ask to be the main screen at the same moment after the link, and end a second later.
    const int a_port = free_engine_ports(), b_port = free_engine_ports();
    const std::vector<std::string> hotkeys = {"--hotkey", "1@connected+0.5", "--hotkey",
                                              "4@connected+1.5"};
    auto a = node("A", a_port, b_port, hotkeys);
    auto b = node("B", b_port, a_port, hotkeys);
    EXPECT_EQ(a->wait_exit(10.0), 0) << a->output();
    EXPECT_EQ(b->wait_exit(10.0), 0) << b->output();
    // Both asked while linked: neither request went nowhere.
    for (const Process* p : {a.get(), b.get()})
        EXPECT_EQ(count_containing(p->lines(), "Not connected to the other PC yet"), 0u)
            << p->output();
    std::vector<std::string> ra = roles_of(*a, "A"), rb = roles_of(*b, "B");
    ASSERT_FALSE(ra.empty()) << a->output();
    ASSERT_FALSE(rb.empty()) << b->output();
    EXPECT_NE(ra.back(), rb.back()) << a->output() << b->output();
}

TEST_F(Node, DisplaysAreMatched) {
    struct Case {
        const char* match;
        std::string a_lines[2], b_lines[2];
    } cases[] = {
        {"full",
         {"| matched (same resolution + refresh rate): 1920x1080 @ 60 Hz",
          "Set display 1920x1080 @ 60 Hz: OK (code 0) (matched)"},
         {"| matched (same resolution + refresh rate): 1920x1080 @ 60 Hz",
          "Set display 1920x1080 @ 60 Hz: OK (code 0) (matched)"}},
        {"resolution",
         {"| matched (same resolution, own refresh rate): 1920x1080 @ 144 Hz",
          "Set display 1920x1080 @ 144 Hz: OK (code 0) (matched)"},
         {"| matched (same resolution, own refresh rate): 1920x1080 @ 60 Hz",
          "Set display 1920x1080 @ 60 Hz: OK (code 0) (matched)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.match);
        const int a_port = free_engine_ports(), b_port = free_engine_ports();
        json settings = {{"match", c.match}};
        auto a =
            node("A", a_port, b_port,
                 {"--display", "2560x1440@144,1920x1080@60,1920x1080@144,1280x720@60"}, settings);
        auto b = node("B", b_port, a_port, {"--display", "3840x2160@60,1920x1080@60,1280x720@60"},
                      settings);
        // Two nodes start, link and match within this; sanitizer builds on a busy machine
        // take seconds for it.
        for (const std::string& l : c.a_lines)
            EXPECT_TRUE(a->wait_for_line(l, 10.0)) << a->output();
        for (const std::string& l : c.b_lines)
            EXPECT_TRUE(b->wait_for_line(l, 10.0)) << b->output();
        EXPECT_EQ(a->stop(), 0);
        EXPECT_EQ(b->stop(), 0);
    }
}

TEST_F(Node, ExitStatus) {
    // Bad arguments: 2 with the usage line.
    for (std::vector<std::string> bad : {std::vector<std::string>{"--run", "soon"},
                                         {"--display", "1920x1080"},
                                         {"--hotkey", "2"},
                                         {"--hotkey", "2@linked+1"},
                                         {"--snapshot-at", "shown+soon"},
                                         {"--frobnicate"},
                                         {"--settings"}}) {
        Process p(node_command(bad));
        EXPECT_EQ(p.wait_exit(10.0), 2) << bad[0];
        p.wait_for_line("usage: twinloom-node", 2.0);
        EXPECT_EQ(count_containing(p.lines(), "usage: twinloom-node"), 1u) << p.output();
    }

    // A port that is taken: 1 with the window's message.
    const int port = free_engine_ports();
    const std::string first = std::to_string(port), last = std::to_string(port + 2);
    Socket holder = listen_tcp(port);
    {
        auto p = node("A", port, refused_port(), {"--run", "1"});
        EXPECT_EQ(p->wait_exit(10.0), 1) << p->output();
        EXPECT_TRUE(p->wait_for_line("Couldn't open network ports " + first + "-" + last +
                                         ". Is Twinloom already running in another window? (port " +
                                         first + " is in use (error 98))",
                                     2.0))
            << p->output();
    }
    close_socket(holder);

    // A clean run: 0, with the peak memory it needed logged as it stops, for figures scripts.
    auto p = node("A", port, refused_port(), {"--run", "0.3"});
    EXPECT_EQ(p->wait_exit(10.0), 0) << p->output();
    ASSERT_TRUE(p->wait_for_line("Peak memory: ", 2.0)) << p->output();
    int mb = 0;
    for (const std::string& l : p->lines()) {
        if (std::size_t at = l.find("Peak memory: "); at != std::string::npos) {
            EXPECT_EQ(std::sscanf(l.c_str() + at, "Peak memory: %d MB", &mb), 1) << l;
        }
    }
    EXPECT_GT(mb, 0) << p->output();
}

// ---- Two PCs on a network of their own: namespaces joined by a veth pair. ----

// Runs a command quietly; its exit status.
int run_quietly(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int st = 0;
    if (::waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Two namespaces, "a" at 10.77.0.1 and "b" at 10.77.0.2 (and 10.77.0.3), joined by a veth pair;
// deleted again however the test ends.
class TwoNamespaces {
  public:
    TwoNamespaces() {
        std::string tag = std::to_string(getpid());
        a_ = "twl" + tag + "a";
        b_ = "twl" + tag + "b";
        std::string va = "twv" + tag + "a", vb = "twv" + tag + "b";
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "netns", "add", a_},
            {"ip", "netns", "add", b_},
            {"ip", "link", "add", va, "type", "veth", "peer", "name", vb},
            {"ip", "link", "set", va, "netns", a_},
            {"ip", "link", "set", vb, "netns", b_},
            {"ip", "-n", a_, "addr", "add", "10.77.0.1/24", "dev", va},
            {"ip", "-n", b_, "addr", "add", "10.77.0.2/24", "dev", vb},
            {"ip", "-n", b_, "addr", "add", "10.77.0.3/24", "dev", vb},
            {"ip", "-n", a_, "link", "set", va, "up"},
            {"ip", "-n", b_, "link", "set", vb, "up"},
            {"ip", "-n", a_, "link", "set", "lo", "up"},
            {"ip", "-n", b_, "link", "set", "lo", "up"},
        };
        for (const auto& step : steps) {
            if (run_quietly(step) != 0) {
                why_ = "'";
                for (const auto& s : step)
                    why_ += s + " ";
                why_.back() = '\'';
                why_ += " failed";
                return;
            }
        }
    }
    ~TwoNamespaces() {
        run_quietly({"ip", "netns", "del", a_});
        run_quietly({"ip", "netns", "del", b_});
    }
    // Empty when the namespaces are ready, else why not.
    const std::string& failure() const { return why_; }
    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }

  private:
    std::string a_, b_, why_;
};

// A socket made inside a namespace; it stays there whichever thread uses it.
Socket socket_in(const std::string& netns, int type) {
    Socket s = INVALID_SOCK;
    std::thread t([&] {
        int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        if (setns(fd, CLONE_NEWNET) == 0) s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        ::close(fd);
    });
    t.join();
    return s;
}

sockaddr_in address(const std::string& ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// A TCP connection from `source` to `ip`:`port`, made inside `netns`.
std::unique_ptr<FakePeer> dial_in(const std::string& netns, const std::string& source,
                                  const std::string& ip, int port) {
    Socket s = socket_in(netns, SOCK_STREAM);
    if (s == INVALID_SOCK) return nullptr;
    sockaddr_in from = address(source, 0), to = address(ip, port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close_socket(s);
        return nullptr;
    }
    return std::make_unique<FakePeer>(s);
}

// The engine id a node printed at its start.
std::optional<std::uint64_t> node_id(const Process& node) {
    for (const std::string& line : node.lines())
        if (line.rfind("engine id ", 0) == 0) return std::stoull(line.substr(10));
    return std::nullopt;
}

// Whether the process has an established TCP connection to remote port `port` on another
// address than loopback, as its namespace's connection table shows.
bool dialed_out_to_port(pid_t pid, int port) {
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    std::getline(table, line);  // headings
    char want[8];
    std::snprintf(want, sizeof want, "%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state != "01" || local.rfind("0100007F", 0) == 0) continue;
        if (remote.substr(remote.find(':') + 1) == want) return true;
    }
    return false;
}

class NodeNamespaces : public Node {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
        ASSERT_FALSE(dir_.path().empty());
        ns_ = std::make_unique<TwoNamespaces>();
        if (!ns_->failure().empty()) GTEST_SKIP() << "no network namespaces: " << ns_->failure();
    }
    std::unique_ptr<Process> node_in(const std::string& netns, const std::string& name, int port,
                                     const std::string& peer) {
        std::string settings = dir_.settings(name, {{"port", port}, {"peer", peer}});
        std::vector<std::string> argv = {"ip",         "netns",  "exec",   netns, TW_NODE_PATH,
                                         "--settings", settings, "--name", name,
                                         "--pair",     NODE_PAIR_CODE};
        return std::make_unique<Process>(argv);
    }
    std::unique_ptr<TwoNamespaces> ns_;
};

// The namespaces are new and hold nothing, so any ports serve there; these come from the system all
// the same.
TEST_F(NodeNamespaces, NodesFindEachOtherAndTheSmallerIdDials) {
    const int port = free_engine_ports();
    auto a = node_in(ns_->a(), "A", port, "");
    auto b = node_in(ns_->b(), "B", port, "");
    EXPECT_TRUE(a->wait_for_line("Connected to B (10.77.0.2)", 6.0)) << a->output();
    EXPECT_TRUE(b->wait_for_line("Connected to A (10.77.0.1)", 6.0)) << b->output();

    bool a_dialed = dialed_out_to_port(a->pid(), port);
    bool b_dialed = dialed_out_to_port(b->pid(), port);
    std::optional<std::uint64_t> id_a = node_id(*a), id_b = node_id(*b);
    ASSERT_TRUE(id_a && id_b);
    EXPECT_NE(a_dialed, b_dialed) << "exactly one control link";
    EXPECT_EQ(a_dialed, *id_a < *id_b) << "the smaller id dials";
    EXPECT_EQ(a->stop(), 0) << a->output();
    EXPECT_EQ(b->stop(), 0) << b->output();
}

TEST_F(NodeNamespaces, NamedPeerIgnoresEveryOtherAddress) {
    const int port = free_engine_ports(), fake_port = free_engine_ports();
    auto a = node_in(ns_->a(), "A", port, "10.77.0.2");
    // Listens in "b" on every address, for a dial from A.
    Socket listener = socket_in(ns_->b(), SOCK_STREAM);
    ASSERT_NE(listener, INVALID_SOCK);
    sockaddr_in any = address("0.0.0.0", fake_port);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    auto announce_from = [&](const std::string& source) {
        Socket s = socket_in(ns_->b(), SOCK_DGRAM);
        sockaddr_in from = address(source, 0), to = address("10.77.0.1", port + 2);
        // A PC that can pair: node A holds a pairing code, so it dials such a PC.
        std::string payload = json{{"app", "loomwire"},
                                   {"v", 8},
                                   {"ctl", fake_port},
                                   {"id", LARGE_ID},
                                   {"nonce", "AAAAAAAAAAAAAAAAAAAAAA=="},
                                   {"tags", json::array()},
                                   {"pair", "Fake"}}
                                  .dump();
        bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                  ::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof to) == static_cast<ssize_t>(payload.size());
        close_socket(s);
        return ok;
    };
    auto dialed_back = [&](double timeout) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout * 1000)) <= 0) return false;
        Socket s = accept_tcp(listener, nullptr);
        close_socket(s);
        return true;
    };
    ASSERT_TRUE(wait_until(
        [&] { return dial_in(ns_->a(), "127.0.0.1", "127.0.0.1", port) != nullptr; }, 3.0))
        << "node A did not start";

    // From the third address: a control connection is closed before any hello, and an
    // announcement is not answered with a dial.
    auto stranger = dial_in(ns_->b(), "10.77.0.3", "10.77.0.1", port);
    ASSERT_TRUE(stranger);
    EXPECT_FALSE(stranger->read_line(2.0));
    EXPECT_TRUE(stranger->eof());
    ASSERT_TRUE(announce_from("10.77.0.3"));
    EXPECT_FALSE(dialed_back(1.5));

    // From the named address the same announcement is dialed.
    ASSERT_TRUE(announce_from("10.77.0.2"));
    EXPECT_TRUE(dialed_back(3.0));
    close_socket(listener);

    // And the PC there links.
    auto b = node_in(ns_->b(), "B", port, "");
    EXPECT_TRUE(a->wait_for_line("Connected to B (10.77.0.2)", 6.0)) << a->output();
    EXPECT_EQ(count_containing(a->lines(), "Connected to"), 1u) << a->output();
    EXPECT_EQ(a->stop(), 0) << a->output();
    EXPECT_EQ(b->stop(), 0) << b->output();
}

}  // namespace
}  // namespace tw
