// The pollers behind the fleet's loop, on a socket pair: each tells the same story of
// bytes, an end of stream, room to write, a descriptor let go of and reading held back.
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
std::string story(Poller& poller, int timeout_ms, bool receive = true) {
    std::array<PollEvent, 16> ready;
    const std::size_t count = poller.wait(ready, timeout_ms, receive);
    std::string said;
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(ready[i].key, kKey);
        said.append(ready[i].received.begin(), ready[i].received.end());
        said += ready[i].ended ? "<end>" : "";
    }
    return said;
}

// Waits until the poller has told `wanted` (bytes may come over several waits).
bool tells(Poller& poller, const std::string& wanted) {
    std::string said;
    for (int waits = 0; waits < 10 && said.size() < wanted.size(); ++waits) {
        said += story(poller, kWaitMs);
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
    ASSERT_EQ(poller->watch(pair.ours.get(), kKey, Interest{true, false}), 0);
    pair.send("one,");
    ASSERT_TRUE(tells(*poller, "one,"));
    pair.send("two,");
    pair.send("three");
    ASSERT_TRUE(tells(*poller, "two,three"));
    pair.theirs.reset();
    EXPECT_TRUE(tells(*poller, "<end>"));
}

TEST_P(Pollers, TellNothingOfADescriptorLetGo) {
    Pair pair;
    ASSERT_EQ(poller->watch(pair.ours.get(), kKey, Interest{true, false}), 0);
    pair.send("before");
    ASSERT_TRUE(tells(*poller, "before"));
    const UniqueFd still_open(::dup(pair.ours.get()));  // the socket lives on: only the watch goes
    poller->forget(pair.ours.get());
    pair.ours.reset();
    pair.send("after");
    EXPECT_EQ(story(*poller, 50) + story(*poller, 50), "");  // the cancel completes first
}

// A stalled node leaves the poller and comes back: what it sent meanwhile is told once
// it is watched again, bytes a receive had already taken included, none twice.
TEST_P(Pollers, TellWhatCameWhileRemovedOnceWatchedAgain) {
    Pair pair;
    ASSERT_EQ(poller->watch(pair.ours.get(), kKey, Interest{true, false}), 0);
    ASSERT_EQ(poller->watch(pair.ours.get(), kKey, Interest{}), 0);
    std::string said = story(*poller, 0);
    pair.send("held");
    said += story(*poller, 50);
    ASSERT_EQ(poller->watch(pair.ours.get(), kKey, Interest{true, false}), 0);
    for (int waits = 0; waits < 10 && said.size() < 4; ++waits) {
        said += story(*poller, kWaitMs);
    }
    EXPECT_EQ(said, "held");
}

TEST_P(Pollers, TellAWritableDescriptor) {
    Pair pair;
    ASSERT_EQ(poller->watch(pair.ours.get(), kKey, Interest{false, true}), 0);
    std::array<PollEvent, 4> ready;
    ASSERT_EQ(poller->wait(ready, kWaitMs, true), 1u);
    EXPECT_TRUE(ready[0].writable);
    EXPECT_EQ(ready[0].key, kKey);
}

// While the loop holds reading back, a socket's bytes wait in it (nothing is read that
// would have to be kept), unless it is watched `always`; and a ready socket does not keep
// waking the loop. Watched again with reading on, every byte is told.
TEST_P(Pollers, ReadNothingHeldBackUntilReadingGoesOn) {
    Pair held;
    Pair always;
    ASSERT_EQ(poller->watch(held.ours.get(), kKey, Interest{true, false}), 0);
    ASSERT_EQ(poller->watch(always.ours.get(), kKey + 1, Interest{true, false, true}), 0);
    held.send("held");
    always.send("reply");
    std::array<PollEvent, 4> ready;
    std::string always_said;
    for (int waits = 0; waits < 10 && always_said.size() < 5; ++waits) {
        const std::size_t count = poller->wait(ready, kWaitMs, false);
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(ready[i].key, kKey + 1) << "read while held back";
            always_said.append(ready[i].received.begin(), ready[i].received.end());
        }
    }
    EXPECT_EQ(always_said, "reply");
    EXPECT_EQ(poller->wait(ready, 50, false), 0u);
    char peek[8];
    EXPECT_EQ(::recv(held.ours.get(), peek, sizeof peek, MSG_PEEK), 4) << "the bytes wait in the socket";
    EXPECT_TRUE(tells(*poller, "held"));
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
