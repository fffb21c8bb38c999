#pragma once
// The other PC of an engine under test, over loopback: a paired PC that links as the second PC
// (its id is the largest, so the engine becomes the base) and then says only what the test tells
// it to, sealed as a paired PC does.

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/free_ports.h"
#include "common/json_util.h"
#include "common/net.h"
#include "display/mode.h"
#include "temp_folder.h"
#include "trust/key_pair.h"
#include "trust/link_handshake.h"
#include "trust/records.h"
#include "trust/trust.h"

namespace tw::test {

class SecondPc {
  public:
    static constexpr std::uint64_t ID = (std::uint64_t{1} << 62) - 1;

    SecondPc() = default;
    ~SecondPc() { close(); }
    SecondPc(const SecondPc&) = delete;
    SecondPc& operator=(const SecondPc&) = delete;

    // The engine's trust: an identity of its own (through DPAPI) with this PC paired.
    std::shared_ptr<Trust> paired_trust() const {
        auto trust = std::make_shared<Trust>(temp_folder("twinloom-second-pc-"));
        if (trust->has_identity()) trust->pin(key_.public_key(), "Second", PairState::paired);
        return trust;
    }

    // Connects, runs the handshake and sends its hello; whether all of it went through.
    bool link(int control_port) {
        sock_ = connect_to("127.0.0.1", control_port, 2000);
        if (sock_ == INVALID_SOCK) return false;
        std::string mine = clear_hello_line(), theirs;
        std::string sent = mine + "\n";
        if (!send_all(sock_, sent.data(), sent.size()) ||
            !read_clear_line(sock_, theirs, {}, monotonic() + 3.0))
            return false;
        agreed_ = run_handshake(sock_, true, link_prologue(mine, theirs), key_, {},
                                monotonic() + 3.0);
        if (!agreed_) return false;
        channel_ = std::make_unique<SealedChannel>(sock_, agreed_->send, agreed_->receive,
                                                   CONTROL_MESSAGE_MAX);
        std::string line;
        if (!channel_->read_line(line, {}, monotonic() + 3.0)) return false;  // the engine's hello
        linked_ = send({{"type", "hello"},
                        {"id", ID},
                        {"name", "Second"},
                        {"video", refused_port()},
                        {"ips", json::array()},
                        {"display", display_to_json({{1920, 1080, 60}, {}})},
                        {"want_base", false},
                        {"match", "off"},
                        {"prefer", "resolution"}});
        return linked_;
    }

    bool linked() const { return linked_; }
    // The link's keys, for the video connection.
    const NoiseResult& keys() const { return *agreed_; }
    bool send(const json& message) { return channel_ && channel_->send_line(dump_compact(message)); }
    bool read_line(std::string& line) {
        return channel_ && channel_->read_line(line, {}, monotonic() + 3.0);
    }
    // Goes away: the engine's link drops.
    void close() { close_socket(sock_); }

  private:
    KeyPair key_ = KeyPair::generate();
    Socket sock_ = INVALID_SOCK;
    std::optional<NoiseResult> agreed_;
    std::unique_ptr<SealedChannel> channel_;
    bool linked_ = false;
};

}  // namespace tw::test
