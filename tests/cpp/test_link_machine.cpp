// A node's link without sockets: scripts of inputs with their times go in; the actions
// the link asks for, what it watches the socket for and the events it queues come out
// as one transcript. A small fake driver stands where the loop's socket code does: it
// sends what it is asked to (as much as the script lets it), keeps the timers asked for
// and fires them when the script's time passes them.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fleet/link_machine.hpp"
#include "wire_frames.hpp"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::bad_crc_frame;
using test::data_frame;
using test::id_reply;

// The identifier in every reply the scripts send; it shows in the transcript as "connected VESSIRA
// 42".
constexpr std::uint64_t kSerial = 42;
// The disconnect text for the default 60 s inactivity limit. The script with a 1 s limit spells
// out its own text.
const std::string kDead = "Socket appears to be dead (no message received in 60000ms)";

// A data frame whose second byte is n. FakeSink prints data[1], so good(3) shows as "packet 3".
ByteBuffer good(std::uint8_t n) {
    return data_frame({0xFF, n, 0x08});
}
// Concatenates frames so that several of them arrive in one received() call.
ByteBuffer joined(std::initializer_list<ByteBuffer> frames) {
    ByteBuffer out;
    for (const ByteBuffer& frame : frames) {
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}
ByteBuffer reply() {
    // Uses wire::kVessiraCode, which describe() prints as "VESSIRA".
    return id_reply(wire::kVessiraCode, kSerial);
}

// An IPv4 loopback endpoint. The port is stored in network order with htons and read back with
// ntohs for the "connect :port" lines.
Endpoint loopback(std::uint16_t port) {
    Endpoint endpoint;
    auto* address = reinterpret_cast<sockaddr_in*>(&endpoint.address);
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    endpoint.length = sizeof(sockaddr_in);
    return endpoint;
}

// ---- scripts ----

struct Step {
    // The input a step stands for. Time, Room, SendBudget and WriteFails change what the fake
    // driver does, and Status only records the machine's status; the other kinds call the machine
    // directly.
    enum class Kind {
        Start,
        Resolved,
        Connected,
        ConnectFailed,
        Bytes,
        ReadEnds,
        Time,
        Room,
        Send,
        SendBudget,
        WriteFails,
        Stop,
        Status,
        FailsUnexpectedly
    } kind;
    milliseconds at{0};        // since the script's start
    ByteBuffer bytes{};        // Bytes, Send
    std::uint64_t number = 0;  // Resolved: attempt; ConnectFailed: errno; Room: slots; Send: link; SendBudget
    std::string text{};        // Resolved: the lookup's error
};

Step start() {
    return {Step::Kind::Start};
}
// An empty error means the lookup succeeded and answered with loopback(1001); otherwise the lookup
// failed with that text.
Step resolved(milliseconds at, std::uint64_t attempt, std::string error = {}) {
    return {Step::Kind::Resolved, at, {}, attempt, std::move(error)};
}
Step connected(milliseconds at) {
    return {Step::Kind::Connected, at};
}
// The errno is kept in `number` and cast back to int when fed to connect_failed.
Step refused(milliseconds at, int error = ECONNREFUSED) {
    return {Step::Kind::ConnectFailed, at, {}, static_cast<std::uint64_t>(error)};
}
Step bytes(milliseconds at, ByteBuffer b) {
    return {Step::Kind::Bytes, at, std::move(b)};
}
Step read_ends(milliseconds at) {
    return {Step::Kind::ReadEnds, at};
}
// The loop wakes at `at`: every timer asked for up to then fires, earliest first.
Step time(milliseconds at) {
    return {Step::Kind::Time, at};
}
// The consumer has taken events: the queue has `slots` free.
Step room(milliseconds at, std::uint64_t slots) {
    return {Step::Kind::Room, at, {}, slots};
}
Step send(milliseconds at, std::uint64_t link, ByteBuffer frame) {
    return {Step::Kind::Send, at, std::move(frame), link};
}
// From now on the socket takes at most `bytes` per write.
Step send_budget(std::uint64_t bytes) {
    return {Step::Kind::SendBudget, 0ms, {}, bytes};
}
// From this step on, every write reports failure having sent 0 bytes.
Step write_fails() {
    return {Step::Kind::WriteFails};
}
Step stop() {
    return {Step::Kind::Stop};
}
Step status() {
    return {Step::Kind::Status};
}
// Something no protocol or socket failure (out of memory, say) broke an input.
Step fails_unexpectedly(milliseconds at) {
    return {Step::Kind::FailsUnexpectedly, at};
}

// The queue, with as many free slots as the script gives it.
class FakeSink final : public EventSink {
public:
    // Holds a reference to the Runner's transcript, so events and driver actions land in one list
    // in the order they happen.
    explicit FakeSink(std::vector<std::string>& transcript) : lines(transcript) {}

    // Grants at most `free` events. The byte allowance is 0 only when the queue is full, otherwise
    // so large it never binds. For example, free 2 and wanted 5 grants 2.
    EventSink::Room reserve(std::size_t wanted) override {
        return {std::min(wanted, free), free == 0 ? 0 : SIZE_MAX / 2};
    }
    void commit(std::vector<FleetEvent>& events, EventSink::Room room) override {
        // The link must never commit more events than it reserved.
        EXPECT_LE(events.size(), room.events);
        for (const FleetEvent& event : events) {
            lines.push_back(describe(event));
        }
        // Each committed event takes a slot until a Room step sets `free` again. With 2 slots, the
        // identification and one packet fill the queue.
        free -= events.size();
        events.clear();
    }

    // SIZE_MAX / 2 stands for a queue that is never full. run() and Room steps overwrite it.
    std::size_t free = SIZE_MAX / 2;

private:
    // One transcript line per event kind. A disconnect shows its code, reason, message and retry
    // delay in whole milliseconds.
    static std::string describe(const FleetEvent& event) {
        if (const auto* c = std::get_if<NodeConnected>(&event.what)) {
            const char* type = c->device_type == DeviceType::VESSIRA ? "VESSIRA" : "other";
            return "connected " + std::string(type) + " " + std::to_string(c->unique_id);
        }
        if (const auto* p = std::get_if<NodePacket>(&event.what)) {
            return "packet " + std::to_string(p->data[1]);
        }
        if (const auto* w = std::get_if<NodeWarning>(&event.what)) {
            return "warning " + std::to_string(w->code) + " " + w->message;
        }
        // The remaining alternative. std::get throws bad_variant_access if the event is of any
        // other kind.
        const auto& d = std::get<NodeDisconnected>(event.what);
        const auto retry = std::chrono::duration_cast<milliseconds>(d.retry_in).count();
        return "disconnected " + std::to_string(d.code) + " [" + to_string(d.reason) + "] " + d.message + " retry " +
               std::to_string(retry) + "ms";
    }

    std::vector<std::string>& lines;
};

// Does what the machine asks, as the loop's socket code would, and writes it all down.
class Runner {
public:
    // Members are built in declaration order: options, lines, sink, random, context, then machine.
    // So the sink, context and machine each get references to members that already exist.
    Runner(std::optional<Endpoints> numeric, std::chrono::steady_clock::duration inactivity_limit)
        : options(options_with(inactivity_limit)),
          sink(lines),
          random(7),
          context(options, sink, random),
          machine(std::make_shared<NodeAddress>(1, "node.test", 7000, std::move(numeric)), context) {}

    // A 2 s connect timeout gives the "arm +2000ms" at the start of every script. Backoff fixed at
    // 1 s makes every "retry 1000ms".
    static FleetOptions options_with(std::chrono::steady_clock::duration inactivity_limit) {
        FleetOptions o;
        o.connect_timeout = 2s;
        o.backoff_min = 1s;  // as long as backoff_max: every wait is exactly 1 s
        o.backoff_max = 1s;
        o.inactivity_limit = inactivity_limit;
        return o;
    }

    // Each step is fed and then its actions are performed at once, so the transcript lists every
    // input's results before the next input.
    std::vector<std::string> run(const std::vector<Step>& steps, std::size_t queue_slots) {
        sink.free = queue_slots;
        for (const Step& step : steps) {
            feed(step);
            perform();
        }
        return lines;
    }

private:
    // Only the steady part is scripted. The system-clock part is left at its default epoch.
    Instant at(milliseconds offset) const { return {origin + offset, std::chrono::system_clock::time_point{}}; }

    void feed(const Step& step) {
        const Instant now = at(step.at);
        // Kept so that write(), called later from perform(), reports `written` at this step's
        // time.
        step_at = step.at;
        switch (step.kind) {
            case Step::Kind::Start:
                machine.start(now);
                break;
            case Step::Kind::Resolved:
                if (step.text.empty()) {
                    machine.resolved(step.number, Lookup{{loopback(1001)}, {}}, now);
                } else {
                    machine.resolved(step.number, Lookup{{}, step.text}, now);
                }
                break;
            case Step::Kind::Connected:
                machine.connected(now);
                break;
            case Step::Kind::ConnectFailed:
                machine.connect_failed(static_cast<int>(step.number), now);
                break;
            case Step::Kind::Bytes:
                machine.received(step.bytes, now);
                break;
            case Step::Kind::ReadEnds:
                machine.read_ended(now);
                break;
            case Step::Kind::Time:
                // Fires every timer due by `now`, earliest first. Each fire gets its own due time
                // plus the current time, and its actions are performed before the next timer is
                // looked at, since one fire may arm another timer that is also due.
                while (!timers.empty() && *timers.begin() <= now.steady) {
                    const auto when = *timers.begin();
                    timers.erase(timers.begin());
                    machine.timer(when, now);
                    perform();
                }
                break;
            case Step::Kind::Room:
                sink.free = step.number;
                // room() is called only if the link had asked to wait for room, and the flag is
                // cleared so a later Room step does not repeat the call.
                if (std::exchange(waiting_for_room, false)) {
                    machine.room(now);
                }
                break;
            case Step::Kind::Send:
                machine.send(step.number, step.bytes, now);
                break;
            case Step::Kind::SendBudget:
                budget = step.number;
                break;
            case Step::Kind::WriteFails:
                fail_writes = true;
                break;
            case Step::Kind::Stop:
                machine.stop();
                break;
            case Step::Kind::Status: {
                const LinkStatus& shown = machine.status();
                lines.push_back("status " + std::string(to_string(shown.state)) + " reconnects " +
                                std::to_string(shown.reconnects) + " streaming " +
                                std::to_string(shown.streaming_link) + " packets " + std::to_string(shown.packets) +
                                " last [" + to_string(shown.reason) + "] " + shown.last_error);
                break;
            }
            case Step::Kind::FailsUnexpectedly:
                machine.fail_unexpectedly("out of memory", now);
                break;
        }
    }

    // As the driver does: actions in order, answers fed back at once and their actions
    // done in turn; then what the socket is watched for.
    void perform() {
        // Indexed rather than iterated, because `written` inside write() may queue more actions
        // during this pass. The action is copied first, since those appends can reallocate the
        // vector.
        for (std::size_t i = 0; i < context.actions.size(); ++i) {
            const LinkAction action = context.actions[i];
            if (const auto* resolve = std::get_if<link_action::Resolve>(&action)) {
                lines.push_back("resolve " + std::to_string(resolve->attempt));
            } else if (const auto* connect = std::get_if<link_action::Connect>(&action)) {
                const auto* address = reinterpret_cast<const sockaddr_in*>(&connect->to.address);
                lines.push_back("connect :" + std::to_string(ntohs(address->sin_port)));
                // Only marks the fake socket open. Whether the connect succeeds comes later, from
                // a Connected or ConnectFailed step.
                socket_open = true;
            } else if (std::holds_alternative<link_action::Write>(action)) {
                write();
            } else if (std::holds_alternative<link_action::Close>(action)) {
                lines.push_back("close");
                socket_open = false;
            } else if (const auto* arm = std::get_if<link_action::Arm>(&action)) {
                // The due time is printed relative to origin. For example, refused at 7 ms with a
                // 1 s retry prints "arm +1007ms".
                lines.push_back("arm +" + std::to_string((arm->when - origin) / 1ms) + "ms");
                timers.insert(arm->when);
            } else if (std::holds_alternative<link_action::WaitForRoom>(action)) {
                lines.push_back("stall");
                waiting_for_room = true;
            }
        }
        context.actions.clear();
        // A closed socket is watched for nothing. Only changes are written, as r, w, rw or "-"
        // when nothing is watched.
        const Interest now = socket_open ? machine.interest() : Interest{};
        if (now != watching) {
            watching = now;
            lines.push_back(std::string("watch ") + (now.receive ? "r" : "") + (now.writable ? "w" : "") +
                            (now.any() ? "" : "-"));
        }
    }

    void write() {
        if (!socket_open) {
            return;
        }
        // Takes as much of the pending output as the budget allows; 0 if writes fail. For example,
        // budget 0 with 600 KiB pending gives "send 0 bytes".
        const auto output = machine.output();
        const std::size_t count = fail_writes ? 0 : std::min<std::size_t>(output.size(), budget);
        // The identification request and the rejection frame are named when the bytes sent match
        // them exactly; anything else is shown as a byte count.
        const ByteBuffer went(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(count));
        if (fail_writes) {
            lines.push_back("send fails");
        } else if (went == test::kIdRequest) {
            lines.push_back("send id request");
        } else if (went == test::kRejection) {
            lines.push_back("send rejection");
        } else {
            lines.push_back("send " + std::to_string(count) + " bytes");
        }
        // Reports the count and the failure back at once, as a driver would after its write call
        // returns.
        machine.written(count, fail_writes, at(step_at));
    }

    const FleetOptions options;
    std::vector<std::string> lines;
    FakeSink sink;
    std::minstd_rand random;
    LinkContext context;
    LinkMachine machine;
    // Initialised after the machine but before any step runs. Every scripted time is an offset
    // from this instant.
    const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    // A multiset, because two timers can be due at the same instant and both must fire.
    std::multiset<std::chrono::steady_clock::time_point> timers;
    milliseconds step_at{0};
    bool socket_open = false;
    bool waiting_for_room = false;
    bool fail_writes = false;
    // SIZE_MAX lets every write take all pending output until a SendBudget step lowers it.
    std::size_t budget = SIZE_MAX;
    // Starts as an empty Interest, so the first nonempty interest is written as a change.
    Interest watching;
};

// One scripted run: the inputs, the exact transcript they must yield, the queue's free slots and
// the inactivity limit.
struct Script {
    const char* name;
    // With no numeric endpoints the link first asks for a lookup, as the "resolve 1" lines show.
    std::optional<Endpoints> numeric;  // none: a host name, looked up
    std::vector<Step> steps;
    std::vector<std::string> transcript;
    std::size_t queue_slots = SIZE_MAX / 2;
    std::chrono::steady_clock::duration inactivity_limit = 60s;
};

void PrintTo(const Script& c, std::ostream* os) {
    *os << c.name;
}

// kThree gives ports 1001 to 1003, so the connect lines show which address is being tried.
const Endpoints kOne{loopback(1001)};
const Endpoints kThree{loopback(1001), loopback(1002), loopback(1003)};

// What every identified link starts with: connected at 10 ms, identified at 20 ms. The
// identification's deadline (5010 ms) asks for no timer: the connect's (2000 ms) comes
// first and finds it when it fires.
std::vector<Step> identified(std::vector<Step> more) {
    // Identification at 20 ms, after connecting at 10 ms, makes the link stream from 20 ms; the
    // scripts' timer lines are measured against that.
    std::vector<Step> steps{start(), connected(10ms), bytes(20ms, reply())};
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
}
// The exact lines those three steps yield, before whatever each script adds.
std::vector<std::string> identified_lines(std::vector<std::string> more) {
    std::vector<std::string> lines{"arm +2000ms",     "connect :1001", "watch w",
                                   "send id request", "watch r",       "connected VESSIRA 42"};
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

// Events are written down as the link queues them, actions as the driver does them (after
// the input), so an event may come before the close that the same input asked for.
const Script kScripts[] = {
    {"AnAddressThatConnectsIsIdentifiedAndStreams", kOne,
     identified({bytes(30ms, joined({good(1), good(2)})), time(2000ms), status()}),
     // The connect's timer fires and asks for the session's: 60 s after the last packet.
     identified_lines(
         {"packet 1", "packet 2", "arm +60030ms", "status streaming reconnects 0 streaming 1 packets 2 last [none] "})},
    {"RefusedAddressesAreTriedInTurnThenTheLinkWaitsAndRetries",
     kThree,
     {start(), refused(5ms), refused(6ms, ENETUNREACH), refused(7ms), time(1007ms), status()},
     {"arm +2000ms", "connect :1001", "watch w", "close", "connect :1002", "close", "connect :1003",
      "disconnected 101 [refused] Socket: Failed to connect to device (Connection refused) retry 1000ms", "close",
      "arm +1007ms", "watch -", "arm +3007ms", "connect :1001", "watch w",
      "status connecting reconnects 1 streaming 0 packets 0 last [refused] Socket: Failed to connect to device "
      "(Connection refused)"}},
    {"TheSecondAddressConnects",
     kThree,
     {start(), refused(5ms), connected(9ms)},
     {"arm +2000ms", "connect :1001", "watch w", "close", "connect :1002", "send id request", "watch r"}},
    {"AConnectWithNoAnswerTimesOut",
     kOne,
     {start(), time(1999ms), time(2000ms)},
     {"arm +2000ms", "connect :1001", "watch w",
      "disconnected 101 [connect_timed_out] Socket: Failed to connect to device (timed out) retry 1000ms", "close",
      "arm +3000ms", "watch -"}},
    {"AHostNameIsLookedUpFirst",
     std::nullopt,
     {start(), resolved(30ms, 1), connected(40ms)},
     {"arm +2000ms", "resolve 1", "connect :1001", "watch w", "send id request", "watch r"}},
    {"ALookupThatFailsEndsTheLink",
     std::nullopt,
     {start(), resolved(30ms, 1, "Name or service not known")},
     {"arm +2000ms", "resolve 1",
      "disconnected 101 [lookup_failed] Socket: Failed to look up host name (Name or service not known) retry 1000ms",
      "arm +1030ms"}},
    {"ALookupAnsweredAfterItsAttemptTimedOutIsIgnored",
     std::nullopt,
     {start(), time(2000ms), resolved(2100ms, 1), time(3000ms), resolved(3100ms, 1)},
     {"arm +2000ms", "resolve 1",
      "disconnected 101 [lookup_timed_out] Socket: Failed to look up host name (timed out) retry 1000ms", "arm +3000ms",
      "arm +5000ms", "resolve 2"}},
    {"NoIdentificationReplyEndsAtItsDeadline",
     kOne,
     {start(), connected(10ms), time(5010ms)},
     {"arm +2000ms", "connect :1001", "watch w", "send id request", "watch r",
      "disconnected 200 [no_reply] Protocol: Device failed to send its ID retry 1000ms", "close", "arm +6010ms",
      "watch -"}},
    {"AnIdentificationReplyThatDoesNotDecodeEndsTheLinkAtOnce",
     kOne,
     {start(), connected(10ms), bytes(20ms, bad_crc_frame())},
     {"arm +2000ms", "connect :1001", "watch w", "send id request", "watch r",
      "disconnected 200 [bad_frames] CRC: CRC failed check failed. retry 1000ms", "close", "arm +1020ms", "watch -"}},
    {"ABadFrameIsRejectedBetweenPackets", kOne, identified({bytes(30ms, joined({good(1), bad_crc_frame(), good(2)}))}),
     identified_lines({"packet 1", "warning 200 CRC: CRC failed check failed.", "packet 2", "send rejection"})},
    {"SilenceEndsTheLinkWithTheInactivityCode", kOne, identified({time(2000ms), time(65019ms), time(65020ms)}),
     identified_lines(
         {"arm +65020ms", "disconnected 100 [silent] " + kDead + " retry 1000ms", "close", "arm +66020ms", "watch -"})},
    {"TheNodeClosingItsEndComesAfterThePacketsBeforeIt", kOne, identified({bytes(30ms, good(1)), read_ends(31ms)}),
     identified_lines({"packet 1", "disconnected 101 [closed] Socket: Connection closed by peer. retry 1000ms", "close",
                       "arm +1031ms", "watch -"})},
    {"AFullQueueStallsTheLinkAndHeldTimeIsNotSilence", kOne,
     // Room for the identification and one packet: the queue is then full, and the node
     // is held (not read, its silence not counted) from 30 ms to 100.03 s.
     identified({bytes(30ms, good(1)), time(70000ms), room(100030ms, 10), bytes(100040ms, good(2)), time(160039ms),
                 time(160040ms)}),
     identified_lines({"packet 1", "stall", "watch -", "arm +160030ms", "watch r", "packet 2",
                       // The earlier timer fires and finds the later deadline.
                       "arm +160040ms", "disconnected 100 [silent] " + kDead + " retry 1000ms", "close",
                       "arm +161040ms", "watch -"}),
     2},
    {"ALinkThatEndsWhileTheQueueIsFullRetriesOnceItsEndIsQueued",
     kOne,
     {start(), connected(10ms), time(5010ms), time(6010ms), room(8000ms, 10)},
     {"arm +2000ms", "connect :1001", "watch w", "send id request", "watch r", "close", "stall", "arm +6010ms",
      "watch -",
      // Due at 6010 ms, the retry waits for its event to be queued.
      "disconnected 200 [no_reply] Protocol: Device failed to send its ID retry 1000ms", "arm +10000ms",
      "connect :1001", "watch w"},
     0},
    {"AFrameFromTheApplicationReachesOnlyItsOwnLink", kOne,
     identified({send(30ms, 2, good(7)), send(31ms, 1, good(8))}), identified_lines({"send 8 bytes"})},
    {"ANodeThatTakesNothingIsDroppedOnceTooMuchWaits", kOne,
     identified({send_budget(0), send(30ms, 1, ByteBuffer(600 * 1024, 1)), send(31ms, 1, ByteBuffer(600 * 1024, 1))}),
     identified_lines({"send 0 bytes", "watch rw", "send 0 bytes",
                       "disconnected 101 [not_reading] Socket: Node does not take what is sent to it. retry 1000ms",
                       "close", "arm +1031ms", "watch -"})},
    {"AFailedWriteEndsTheLink", kOne, identified({write_fails(), send(30ms, 1, good(8))}),
     identified_lines({"send fails",
                       "disconnected 101 [send_failed] Socket: Error occured when sending packet. retry 1000ms",
                       "close", "arm +1030ms", "watch -"})},
    {"TheInactivityLimitIsTheFleetsOption", kOne, identified({bytes(30ms, good(1)), time(1029ms), time(1030ms)}),
     identified_lines(
         {"packet 1", "arm +1030ms",
          "disconnected 100 [silent] Socket appears to be dead (no message received in 1000ms) retry 1000ms", "close",
          "arm +2030ms", "watch -"}),
     SIZE_MAX / 2, 1s},
    {"AFailureInsideAnInputEndsTheLinkWithCode999", kOne,
     identified({bytes(30ms, good(1)), fails_unexpectedly(31ms), status(), time(1031ms)}),
     identified_lines({"packet 1", "disconnected 999 [unexpected] Unexpected System Error: out of memory retry 1000ms",
                       "close", "arm +1031ms", "watch -",
                       "status waiting reconnects 0 streaming 0 packets 1 last [unexpected] Unexpected System Error: "
                       "out of memory",
                       "arm +3031ms", "connect :1001", "watch w"})},
    {"AFailureWhileWaitingClosesAndKeepsTheRetry",
     kOne,
     {start(), refused(5ms), fails_unexpectedly(6ms), time(1005ms)},
     {"arm +2000ms", "connect :1001", "watch w",
      "disconnected 101 [refused] Socket: Failed to connect to device (Connection refused) retry 1000ms", "close",
      "arm +1005ms", "watch -", "close", "arm +1005ms", "arm +3005ms", "connect :1001", "watch w"}},
    {"AStoppedLinkClosesAndDoesNothingMore", kOne, identified({stop(), bytes(30ms, good(1)), time(70000ms)}),
     identified_lines({"close", "watch -"})},
};

// Each script is one parameter. A new Runner per script keeps timers, the socket state and the
// transcript from leaking between scripts.
class LinkScripts : public ::testing::TestWithParam<Script> {};

TEST_P(LinkScripts, GiveTheseActionsAndEvents) {
    const Script& script = GetParam();
    Runner runner(script.numeric, script.inactivity_limit);
    // The whole transcript is compared at once, so order matters as much as content.
    EXPECT_EQ(runner.run(script.steps, script.queue_slots), script.transcript);
}

// Tests are named by their scripts' names.
INSTANTIATE_TEST_SUITE_P(Link, LinkScripts, ::testing::ValuesIn(kScripts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvel
