#pragma once
// Standard output that nobody reads: a pipe filled to the brim. Whatever writes to it blocks, as
// it would when the program's output goes to a reader that has stopped reading.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace tw::test {

class BlockedStdout {
  public:
    BlockedStdout() {
        // The pipe is closed at the end, so a write stuck in it fails instead of killing us.
        ::signal(SIGPIPE, SIG_IGN);
        if (::pipe2(fds_, O_CLOEXEC) != 0) return;
        int flags = ::fcntl(fds_[1], F_GETFL);
        ::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
        std::vector<char> block(65536, 'x');
        while (::write(fds_[1], block.data(), block.size()) > 0) {
        }
        ::fcntl(fds_[1], F_SETFL, flags);
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fds_[1], STDOUT_FILENO);
        ok_ = true;
    }
    ~BlockedStdout() {
        if (!ok_) return;
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        ::close(fds_[1]);
        ::close(fds_[0]);
    }
    BlockedStdout(const BlockedStdout&) = delete;
    BlockedStdout& operator=(const BlockedStdout&) = delete;
    bool ok() const { return ok_; }

  private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
    bool ok_ = false;
};

}  // namespace tw::test
