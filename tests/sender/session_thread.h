#pragma once
// Runs a stream session on a thread of its own. A session that never ends is left behind, so
// its test fails instead of hanging; everything the thread uses is shared with it for that
// reason.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace tw::test {

class SessionThread {
  public:
    // How long stop() waits for the session to end.
    static constexpr int SAFETY_MS = 10000;

    // `session` gets a keep_going callable; an exception it throws becomes the result.
    explicit SessionThread(std::function<void(const std::function<bool()>&)> session)
        : state_(std::make_shared<State>()) {
        result_ = state_->done.get_future();
        std::thread([state = state_, session = std::move(session)] {
            std::string error;
            try {
                session([state] { return state->go.load(); });
            } catch (const std::exception& e) {
                error = e.what();
            }
            state->done.set_value(error);
        }).detach();
    }
    ~SessionThread() {
        state_->go = false;
        ended_within(SAFETY_MS);
    }
    SessionThread(const SessionThread&) = delete;
    SessionThread& operator=(const SessionThread&) = delete;

    bool ended_within(int ms) {
        return !result_.valid() ||
               result_.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
    }
    // Asks the session to stop and returns the error it ended with ("" for none).
    std::string stop() {
        state_->go = false;
        if (!result_.valid()) return "(already stopped)";
        return ended_within(SAFETY_MS) ? result_.get() : "(still running)";
    }

  private:
    struct State {
        std::atomic<bool> go{true};
        std::promise<std::string> done;
    };
    std::shared_ptr<State> state_;
    std::future<std::string> result_;
};

}  // namespace tw::test
