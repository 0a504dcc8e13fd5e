// The pollers behind the fleet's loop, on a socket pair: what each reports for bytes, an
// end of stream and a descriptor let go of. A receiving poller hands the bytes over; a
// readiness poller says "readable" and the test reads, so both tell the same story.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/unique_fd.hpp"
#include "fleet/epoll_poller.hpp"
#ifdef KORVEL_HAVE_URING
#include "fleet/uring_poller.hpp"
#endif

namespace korvel {
namespace {

constexpr std::uint64_t kKey = 7;
constexpr int kWaitMs = 10'000;

struct Pair {
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        ours = UniqueFd(fds[0]);
        theirs = UniqueFd(fds[1]);
    }
    void send(const std::string& text) const {
        ASSERT_EQ(::write(theirs.get(), text.data(), text.size()), ssize_t(text.size()));
    }

    UniqueFd ours;
    UniqueFd theirs;
};

// What one wait said about kKey, as text: the bytes, then "<end>" for an end of stream.
std::string story(Poller& poller, const Pair& pair, int timeout_ms) {
    std::array<PollEvent, 16> ready;
    const std::size_t count = poller.wait(ready, timeout_ms);
    std::string said;
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(ready[i].key, kKey);
        if (ready[i].handed_over()) {
            said.append(ready[i].received.begin(), ready[i].received.end());
            said += ready[i].ended ? "<end>" : "";
        } else if (ready[i].readable) {
            char buffer[256];
            const ssize_t n = ::recv(pair.ours.get(), buffer, sizeof buffer, 0);
            said += n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : n == 0 ? "<end>" : "";
        }
    }
    return said;
}

// Waits until the poller has told `wanted` (bytes may come over several waits).
bool tells(Poller& poller, const Pair& pair, const std::string& wanted) {
    std::string said;
    for (int waits = 0; waits < 10 && said.size() < wanted.size(); ++waits) {
        said += story(poller, pair, kWaitMs);
    }
    EXPECT_EQ(said, wanted);
    return said == wanted;
}

struct Maker {
    const char* name;
    std::function<std::unique_ptr<Poller>()> make;
};

class Pollers : public ::testing::TestWithParam<Maker> {
protected:
    void SetUp() override {
        poller = GetParam().make();
        if (!poller) {
            GTEST_SKIP() << "the kernel refuses " << GetParam().name;
        }
    }
    std::unique_ptr<Poller> poller;
};

TEST_P(Pollers, TellBytesInOrderThenTheEnd) {
    Pair pair;
    ASSERT_EQ(poller->add(pair.ours.get(), kKey, Interest{true, false, true}), 0);
    pair.send("one,");
    ASSERT_TRUE(tells(*poller, pair, "one,"));
    pair.send("two,");
    pair.send("three");
    ASSERT_TRUE(tells(*poller, pair, "two,three"));
    pair.theirs.reset();
    EXPECT_TRUE(tells(*poller, pair, "<end>"));
}

TEST_P(Pollers, TellNothingOfADescriptorLetGo) {
    Pair pair;
    ASSERT_EQ(poller->add(pair.ours.get(), kKey, Interest{true, false, true}), 0);
    pair.send("before");
    ASSERT_TRUE(tells(*poller, pair, "before"));
    const UniqueFd still_open(::dup(pair.ours.get()));  // the socket lives on: only the watch goes
    poller->closing(pair.ours.get());
    pair.ours.reset();
    pair.send("after");
    EXPECT_EQ(story(*poller, pair, 50) + story(*poller, pair, 50), "");  // the cancel completes first
}

// A stalled node leaves the poller and comes back: what it sent meanwhile is told once
// it is watched again, bytes a receive had already taken included, none twice.
TEST_P(Pollers, TellWhatCameWhileRemovedOnceWatchedAgain) {
    Pair pair;
    ASSERT_EQ(poller->add(pair.ours.get(), kKey, Interest{true, false, true}), 0);
    ASSERT_EQ(poller->remove(pair.ours.get()), 0);
    std::string said = story(*poller, pair, 0);
    pair.send("held");
    said += story(*poller, pair, 50);
    ASSERT_EQ(poller->add(pair.ours.get(), kKey, Interest{true, false, true}), 0);
    for (int waits = 0; waits < 10 && said.size() < 4; ++waits) {
        said += story(*poller, pair, kWaitMs);
    }
    EXPECT_EQ(said, "held");
}

TEST_P(Pollers, TellAWritableDescriptor) {
    Pair pair;
    ASSERT_EQ(poller->add(pair.ours.get(), kKey, Interest{false, true, false}), 0);
    std::array<PollEvent, 4> ready;
    ASSERT_EQ(poller->wait(ready, kWaitMs), 1u);
    EXPECT_TRUE(ready[0].writable);
    EXPECT_EQ(ready[0].key, kKey);
}

INSTANTIATE_TEST_SUITE_P(Backends, Pollers,
                         ::testing::Values(Maker{"epoll", [] { return std::make_unique<EpollPoller>(); }}
#ifdef KORVEL_HAVE_URING
                                           ,
                                           Maker{"io_uring",
                                                 []() -> std::unique_ptr<Poller> { return UringPoller::make(); }}
#endif
                                           ),
                         [](const ::testing::TestParamInfo<Maker>& info) {
                             return std::string(info.param.name) == "epoll" ? "epoll" : "io_uring";
                         });

}  // namespace
}  // namespace korvel
