#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::mqtt {

// What a client says in its CONNECT.
struct ConnectOptions {
    struct Will {
        std::string topic;
        std::string payload;
        int qos = 0;
        bool retain = false;
    };
    std::string client_id{};
    std::uint16_t keep_alive = 30;  // seconds; 0: none
    bool clean_session = true;
    std::optional<std::string> username{};
    std::optional<std::string> password{};  // sent only with a user name
    std::optional<Will> will{};
};

// What the bytes handed to Session::receive held.
struct Received {
    int connack = -1;  // the CONNACK's return code (0: accepted), -1 when none came
    bool session_present = false;
    std::size_t acked = 0;  // QoS 1 messages of ours the broker acknowledged
    bool pong = false;      // a PINGRESP came
    std::string error;      // not empty: bytes that are not what a broker sends; the link is useless
};

// The client side of MQTT 3.1.1 for a publisher, without I/O: it takes the broker's
// bytes and gives the bytes to send, and touches no socket, thread or clock. Its owner
// writes output() to the socket and says how much went with consumed(); sends a ping()
// when the keep-alive asks for one; after a lost link calls start() on a new one, and
// resend() once the broker has accepted it.
//
// QoS 1 messages are kept, their packets in one log, until the broker acknowledges them:
// nothing is allocated per message once the buffers have grown to the traffic.
class Session {
public:
    Session();

    // Drops what was not yet written and what was half received, and queues a CONNECT.
    // Unacknowledged QoS 1 messages stay for resend(). Throws std::invalid_argument for
    // a client id, will, user name or password longer than 65,535 bytes, or a will QoS
    // other than 0 or 1.
    void start(const ConnectOptions& options);

    // Takes the broker's bytes; a packet cut anywhere is kept until the rest comes.
    // After a protocol error, the rest is not read.
    Received receive(std::span<const std::uint8_t> data);

    // Queues a PUBLISH. `tag` travels with a QoS 1 message until its acknowledgement: 0
    // for readings (`readings` of them: unacked_readings() counts those), otherwise the
    // caller's name for what the message says (a state), so that resend() can leave out
    // what a newer message replaces. Throws
    // std::invalid_argument for a topic over 65,535 bytes, a packet over 256 MiB or a
    // QoS other than 0 or 1, and std::length_error when 65,535 messages wait for
    // their acknowledgement already.
    void publish(std::string_view topic, std::string_view payload, int qos, bool retain, std::uint64_t tag,
                 std::uint32_t readings = 1);

    // After the broker accepted a new link: queues the unacknowledged QoS 1 messages
    // again, in their order and with DUP set, except those whose tag is among
    // `drop_tags` (0 is never dropped); those are forgotten. Returns how many go again.
    std::size_t resend(std::span<const std::uint64_t> drop_tags);

    void ping();
    void disconnect();

    // The bytes to write, and how many of them were written.
    std::string_view output() const { return std::string_view(out_).substr(out_head_); }
    void consumed(std::size_t n);

    std::size_t unacked() const { return unacked_; }
    // The readings in the unacknowledged messages of tag 0.
    std::size_t unacked_readings() const { return unacked_readings_; }
    // Messages done: QoS 0 ones written, QoS 1 ones acknowledged.
    std::uint64_t done() const { return done_; }

private:
    struct InFlight {
        std::uint64_t offset;  // in the log's stream
        std::uint32_t size;
        std::uint16_t id;
        bool acked;
        std::uint32_t readings;
        std::uint64_t tag;
    };

    std::uint16_t next_packet_id();
    void acknowledge(std::uint16_t id);
    void forget_acknowledged();
    void handle(std::uint8_t first, std::string_view body, Received& got);
    void after_output_grew();

    std::string out_;  // what to write, from out_head_
    std::size_t out_head_ = 0;
    std::uint64_t out_base_ = 0;  // out_[0]'s place in the stream of output
    // QoS 0 messages not yet written whole: where each ends in the stream of output.
    std::deque<std::uint64_t> qos0_ends_;

    std::string log_;  // the packets of QoS 1 messages since the first unacknowledged one
    std::uint64_t log_base_ = 0;
    std::deque<InFlight> flights_;             // in the order sent; acknowledged ones leave from the front
    std::uint64_t first_flight_ = 0;           // the number of flights_.front() since the start
    std::vector<std::uint64_t> flight_of_id_;  // packet id -> its flight's number + 1; 0: free
    std::uint16_t last_id_ = 0;

    std::string in_;  // a packet received in part
    bool broken_ = false;

    std::size_t unacked_ = 0;
    std::size_t unacked_readings_ = 0;
    std::uint64_t done_ = 0;
};

}  // namespace korvel::mqtt
