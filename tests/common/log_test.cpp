#include "common/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"

namespace tw {
namespace {

constexpr std::size_t STAMP = 10;  // "HH:MM:SS  "

// Points standard output at `fd` (or closes it when `fd` is negative) until destroyed.
class StdoutSwap {
  public:
    explicit StdoutSwap(int fd) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        if (fd >= 0)
            ::dup2(fd, STDOUT_FILENO);
        else
            ::close(STDOUT_FILENO);
    }
    ~StdoutSwap() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    StdoutSwap(const StdoutSwap&) = delete;
    StdoutSwap& operator=(const StdoutSwap&) = delete;

  private:
    int saved_ = -1;
};

// Standard output thrown away, for tests that log many lines.
class QuietStdout {
  public:
    QuietStdout() : null_(::open("/dev/null", O_WRONLY | O_CLOEXEC)), swap_(null_) {}
    ~QuietStdout() { ::close(null_); }

  private:
    int null_;
    StdoutSwap swap_;
};

class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Log, KeepsTheLast500LinesAndCountsEveryOne) {
    QuietStdout quiet;
    std::uint64_t before = log_snapshot().total;
    for (int i = 0; i < 501; ++i)
        log(format("ring line %d", i));
    LogSnapshot snap = log_snapshot();

    EXPECT_EQ(snap.total, before + 501);
    ASSERT_EQ(snap.lines.size(), 500u);
    // The first line logged fell out; the rest are there in order.
    for (std::size_t i = 0; i < snap.lines.size(); ++i)
        ASSERT_EQ(snap.lines[i].substr(STAMP), format("ring line %zu", i + 1)) << i;
}

TEST(Log, EntryIsStampPlusTextEvenWhenEmptyOrMultiline) {
    const std::string texts[] = {"", "plain", "first\nsecond", "  leading spaces"};
    std::regex stamp(R"(^\d\d:\d\d:\d\d  )");
    for (const std::string& text : texts) {
        std::uint64_t before = log_snapshot().total;
        log(text);
        LogSnapshot snap = log_snapshot();
        EXPECT_EQ(snap.total, before + 1) << text;
        const std::string& line = snap.lines.back();
        ASSERT_EQ(line.size(), STAMP + text.size()) << text;
        EXPECT_TRUE(std::regex_search(line, stamp)) << line;
        EXPECT_EQ(line.substr(STAMP), text);
    }
}

int seconds_of_day(const std::string& stamp) {
    return std::stoi(stamp.substr(0, 2)) * 3600 + std::stoi(stamp.substr(3, 2)) * 60 +
           std::stoi(stamp.substr(6, 2));
}

TEST(Log, StampIsTheLocalTimeOfDay) {
    // A zone five hours east of UTC without daylight saving, so local time differs from UTC
    // by a known amount.
    {
        ScopedEnv tz("TZ", "TWL-5");
        ::tzset();
        std::time_t before = std::time(nullptr);
        log("stamp check");
        std::time_t after = std::time(nullptr);
        std::string line = log_snapshot().lines.back();
        ASSERT_EQ(line.substr(STAMP), "stamp check");
        int stamped = seconds_of_day(line);
        bool matches = false;
        for (std::time_t t = before; t <= after; ++t)
            matches = matches || stamped == static_cast<int>((t + 5 * 3600) % 86400);
        EXPECT_TRUE(matches) << line;
    }
    ::tzset();
}

TEST(Log, MirrorsEachLineToStandardOutput) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        StdoutSwap swap(fds[1]);
        log("mirror one");
        log("mirror\ntwo");
        EXPECT_TRUE(log_mirror_flush(5.0));
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, n);
    ::close(fds[0]);

    std::vector<std::string> lines = log_snapshot().lines;
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(out, lines[lines.size() - 2] + "\n" + lines.back() + "\n");
}

TEST(Log, StillStoresWithoutStandardOutput) {
    std::uint64_t before = log_snapshot().total;
    {
        StdoutSwap closed(-1);
        log("nobody is listening");
    }
    LogSnapshot snap = log_snapshot();
    EXPECT_EQ(snap.total, before + 1);
    EXPECT_EQ(snap.lines.back().substr(STAMP), "nobody is listening");
}

TEST(Log, LinesFromManyThreadsAreAllCounted) {
    QuietStdout quiet;
    std::uint64_t before = log_snapshot().total;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i)
                log(format("thread %d line %d", t, i));
        });
    for (std::thread& th : threads)
        th.join();
    LogSnapshot snap = log_snapshot();
    EXPECT_EQ(snap.total, before + 400);
    // Each thread's lines keep their order in the buffer.
    for (int t = 0; t < 4; ++t) {
        int next = 0;
        std::string prefix = format("thread %d line ", t);
        for (const std::string& line : snap.lines) {
            if (line.compare(STAMP, prefix.size(), prefix) == 0) {
                EXPECT_EQ(line.substr(STAMP), prefix + std::to_string(next++));
            }
        }
        EXPECT_EQ(next, 100);
    }
}

LogSnapshot numbered(std::size_t count, std::uint64_t total) {
    LogSnapshot snap;
    snap.total = total;
    for (std::size_t i = 0; i < count; ++i)
        snap.lines.push_back(std::to_string(i));
    return snap;
}

TEST(Log, NewLinesSinceAReadersLastTotal) {
    struct Case {
        std::size_t buffered;
        std::uint64_t total, seen;
        std::size_t fresh;  // how many of the newest lines are new to the reader
    } cases[] = {
        {500, 600, 10, 500},  // the reader fell behind the ring: everything buffered
        {500, 600, 590, 10}, {500, 600, 599, 1}, {500, 600, 600, 0}, {3, 3, 0, 3},
        {3, 3, 1, 2},        {0, 0, 0, 0},       {3, 3, 7, 0},  // a reader ahead of the log sees
                                                                // nothing new
    };
    for (const Case& c : cases) {
        LogSnapshot snap = numbered(c.buffered, c.total);
        std::vector<std::string> want(snap.lines.end() - static_cast<std::ptrdiff_t>(c.fresh),
                                      snap.lines.end());
        EXPECT_EQ(log_lines_since(snap, c.seen), want)
            << c.buffered << " lines, total " << c.total << ", seen " << c.seen;
    }
}

}  // namespace
}  // namespace tw
