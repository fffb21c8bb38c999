#pragma once
// The peer engine: finds the other PC, keeps one control link to it, agrees on roles, matches
// displays, syncs clocks and runs the video channel.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/args.h"
#include "display/mode.h"

namespace tw {

class Overlay;

struct Status {
    bool running = false;
    std::string role;  // "base", "overlay" or empty
    std::string name;
    std::string other;  // "NAME (ip)" of the linked PC, empty without a link
    Mode mode;
    Mode other_mode;
};

class Loomer {
  public:
    // Reads this monitor's modes. `name` replaces the computer's name when not empty.
    Loomer(const Args& args, Overlay& overlay, const std::string& name = {});
    // The same, and the engine shares the overlay's ownership until its last thread has ended.
    Loomer(const Args& args, std::shared_ptr<Overlay> overlay, const std::string& name = {});
    ~Loomer();
    Loomer(const Loomer&) = delete;
    Loomer& operator=(const Loomer&) = delete;

    // Opens the three ports and starts the threads; throws std::runtime_error.
    void start();
    // Stops everything and waits up to 5 s for the threads. Safe to call again.
    void stop();

    bool running() const;
    bool quit_requested() const;
    std::string name() const;
    std::uint64_t id() const;
    Mode display_current() const;
    Status status() const;
    // The other PC's clock minus this PC's, when known.
    std::optional<double> clock_offset() const;

    void update_live_settings(std::optional<Key> menu_key, bool send_menu_key, bool allow_input);
    void on_hotkey(int id);
    void menu_key();
    void toggle_overlay(bool remote);
    void toggle_capture(bool remote);
    void make_this_base();
    void request_base(std::uint64_t id);
    void dial(const std::string& address, int port);

    struct Impl;

  private:
    Impl* impl_;
};

}  // namespace tw
