#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/mqtt/session.hpp"

namespace korvel::mqtt {

// A block of readings as columns, a row each.
struct ReadingRows {
    std::span<const double> time;
    std::span<const std::int64_t> source;  // an index into the block's sources
    std::span<const std::int64_t> key;     // an index into the block's key names
    std::span<const double> value;
};

enum class PayloadMode {
    per_reading,  // a message per reading on <base><key>
    batch,        // a message per node and block on the node's batch topic, the readings as arrays
};

// Turns blocks of readings into PUBLISH packets. A node is a slot: the start of its
// topics, its batch topic, the payload's tail (`,"node":...,"model":...}`, made by the
// caller) and the number of its packets so far (its `seq`).
//
// A packet is the consecutive rows of one source and one time with no key twice; the
// rows of a packet share a seq.
class ReadingMessages {
public:
    // Sets a slot's texts; a new slot's seq starts at 0, a known one's goes on.
    void set_slot(std::size_t slot, std::string base, std::string batch_topic, std::string tail);
    std::uint64_t seq(std::size_t slot) const;

    // The sources among the rows whose slot (slots_of_sources[source]) is negative or
    // not set, each once: publish() takes none of the rows while there are some.
    // Throws std::out_of_range for a source beyond slots_of_sources.
    std::vector<std::int64_t> unknown_sources(const ReadingRows& rows,
                                              std::span<const std::int64_t> slots_of_sources) const;

    // Queues the rows' messages into `session` at `qos`, returns how many. Per reading:
    //   {"time":T,"value":V,"seq":N<tail>  on <base><key>
    // T as "%.6f", V as Python's repr or null when not finite. Batch, per node in the
    // order of its first row:
    //   {"time":[T,...],"seq":[N,...],"values":{"KEY":[V|null,...],...}<tail>
    // an element per packet, null where a packet lacks the key; keys in the order they
    // first appear; the message counts as its rows among the session's unacknowledged
    // readings. Throws std::out_of_range for a row whose source or key is beyond the
    // block's or whose source has no slot (see unknown_sources), before queuing anything.
    std::size_t publish(Session& session, const ReadingRows& rows, std::span<const std::int64_t> slots_of_sources,
                        std::span<const std::string> key_names, int qos, PayloadMode mode);

private:
    struct Slot {
        std::string base;
        std::string batch_topic;
        std::string tail;
        std::uint64_t seq = 0;
        bool set = false;
    };

    void check(const ReadingRows& rows, std::span<const std::int64_t> slots_of_sources, std::size_t keys) const;
    std::size_t publish_each(Session& session, const ReadingRows& rows, std::span<const std::int64_t> slots_of_sources,
                             std::span<const std::string> key_names, int qos);
    std::size_t publish_batches(Session& session, const ReadingRows& rows,
                                std::span<const std::int64_t> slots_of_sources, std::span<const std::string> key_names,
                                int qos);

    std::vector<Slot> slots_;
    std::string topic_;  // reused: no allocation per message once grown
    std::string payload_;
};

}  // namespace korvel::mqtt
