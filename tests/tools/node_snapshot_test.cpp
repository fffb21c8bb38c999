// What a node's snapshot shows: the second PC's snapshot is the screen it captures and sends.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "images.h"
#include "loomer/node_process.h"

namespace tw {
namespace {

using namespace tw::peer_test;

// A picture with colour everywhere, so that no part of it looks like a keyed or grey desktop.
Image colour_screen(int w, int h) {
    Image img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = img.row(y) + x * 4;
            p[0] = static_cast<std::uint8_t>(40 + x % 200);
            p[1] = static_cast<std::uint8_t>(40 + y % 200);
            p[2] = static_cast<std::uint8_t>(200);
            p[3] = 255;
        }
    return img;
}

class NodeSnapshot : public NodeTest {};

TEST_F(NodeSnapshot, SecondPcShowsItsScreenAlsoAfterTheMainPcHasGone) {
    const int w = 320, h = 180;
    Image screen = colour_screen(w, h);
    std::string screen_file = dir_.path() + "/screen.png", shot_file = dir_.path() + "/second.png";
    save_png(screen_file, screen);
    const std::string display = std::to_string(w) + "x" + std::to_string(h) + "@60";
    const int main_port = free_engine_ports(), second_port = free_engine_ports();
    auto main_pc = node("Main", main_port, second_port, {"--display", display, "--run", "30"},
                        {{"base", true}});
    auto second = node(
        "Second", second_port, main_port,
        {"--display", display, "--run", "30", "--screen", screen_file, "--snapshot", shot_file},
        {{"encoder", "cpu"}});
    ASSERT_TRUE(main_pc->wait_for_line("Receiving the other PC's screen as CPU squares", 5.0))
        << main_pc->output() << second->output();
    // The main PC leaves first, so the second PC has no role any more when it stops.
    ASSERT_EQ(main_pc->stop(), 0) << main_pc->output();
    ASSERT_TRUE(second->wait_for_line("Disconnected from Main", 5.0)) << second->output();
    ASSERT_EQ(second->stop(), 0) << second->output();
    Image shot = load_image(shot_file);
    ASSERT_EQ(shot.width, w);
    ASSERT_EQ(shot.height, h);
    EXPECT_TRUE(shot.bgra == screen.bgra) << "the snapshot is not the screen the second PC sent";
}

TEST_F(NodeSnapshot, TakenAtTheTimeAskedWhileTheNodeRuns) {
    std::string shot_file = dir_.path() + "/shot.png";
    for (bool unix_time : {false, true}) {
        SCOPED_TRACE(unix_time ? "Unix time" : "seconds into the run");
        std::filesystem::remove(shot_file);
        double unix_now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        std::string at = unix_time ? "@" + std::to_string(unix_now + 0.5) : "0.5";
        const int port = free_engine_ports();
        auto pc = node("Alone", port, free_engine_ports(),
                       {"--display", "160x90@60", "--run", "30", "--snapshot", shot_file,
                        "--snapshot-at", at});
        // Written long before the run ends, with the node still running.
        bool written = false;
        for (int i = 0; i < 100 && !written && !pc->wait_exit(0.1); ++i)
            written = std::filesystem::exists(shot_file);
        EXPECT_TRUE(written) << pc->output();
        EXPECT_EQ(pc->stop(), 0) << pc->output();
    }
}

}  // namespace
}  // namespace tw
