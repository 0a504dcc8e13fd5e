// Watches a sensor node: connects, identifies it, prints its first readings and exits.
//
//   korvel_example HOST PORT [COUNT]     COUNT readings (default 5)
//
// Try it with a simulated node: `korvel-node-sim --model strainor` prints its port.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include <korvel/client/device_client.hpp>
#include <korvel/client/event_handler.hpp>
#include <korvel/core/errors.hpp>
#include <korvel/protocol/node_header.hpp>

namespace {

const char* model_name(korvel::DeviceType type) {
    switch (type) {
        case korvel::DeviceType::VESSIRA:
            return "VESSIRA";
        case korvel::DeviceType::STRAINOR:
            return "STRAINOR";
        default:
            return "UNKNOWN";
    }
}

// Prints each data packet's values; tells main() when enough have come or the link ended.
// Its calls come from the client's listener thread.
class Printer : public korvel::IEventHandler {
public:
    explicit Printer(int wanted) : wanted(wanted) {}

    void on_data(korvel::DeviceClient* client, std::int32_t header, const korvel::ByteBuffer& data) override {
        if (header != static_cast<std::int32_t>(korvel::Protocol::NodeHeader::General::Data)) {
            return;
        }
        std::string line;
        for (const auto& [key, value] : client->get_protocol_handler()->interpret_data(data)) {
            const double number = std::visit([](auto v) { return static_cast<double>(v); }, value);
            char text[64];
            std::snprintf(text, sizeof text, "  %s=%.3f", key.c_str(), number);
            line += text;
        }
        std::lock_guard lock(mutex);
        if (received < wanted) {
            std::printf("#%d%s\n", ++received, line.c_str());
            std::fflush(stdout);
        }
        if (received == wanted) {
            changed.notify_all();
        }
    }

    void on_warning(korvel::DeviceClient*, std::int32_t code, const std::string& message) override {
        std::fprintf(stderr, "warning %d: %s\n", static_cast<int>(code), message.c_str());
    }

    void on_fatal(korvel::DeviceClient*, std::int32_t code, const std::string& message) override {
        std::lock_guard lock(mutex);
        failure = "link ended (" + std::to_string(code) + "): " + message;
        changed.notify_all();
    }

    // True once `wanted` readings have come; false when the link ended or time ran out first.
    bool wait(std::chrono::seconds limit, std::string& why) {
        std::unique_lock lock(mutex);
        const bool ended = changed.wait_for(lock, limit, [&] { return received == wanted || !failure.empty(); });
        why = !ended ? "no readings within " + std::to_string(limit.count()) + " s" : failure;
        return received == wanted;
    }

private:
    const int wanted;
    std::mutex mutex;  // guards received and failure
    std::condition_variable changed;
    int received = 0;
    std::string failure;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s HOST PORT [COUNT]\n", argv[0]);
        return 2;
    }
    const std::string host = argv[1];
    const int count = argc == 4 ? std::stoi(argv[3]) : 5;
    try {
        korvel::DeviceClient client(host, std::stoi(argv[2]));
        client.connect();  // TCP connect and identification, within 5 s
        std::printf("connected to %s:%s: %s, identifier 0x%016llX\n", host.c_str(), argv[2],
                    model_name(client.get_device_type()), static_cast<unsigned long long>(client.get_unique_id()));
        std::fflush(stdout);

        auto printer = std::make_shared<Printer>(count);
        client.assign_receive_handler(printer);
        client.start_listening();
        std::string why;
        const bool done = printer->wait(std::chrono::seconds(30), why);
        client.stop_listening();  // no handler call starts after this
        if (!done) {
            std::fprintf(stderr, "error: %s\n", why.c_str());
            return 1;
        }
    } catch (const korvel::LibraryError& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {  // a PORT or COUNT that is not a number
        std::fprintf(stderr, "error: %s\n", e.what());
        return 2;
    }
    return 0;
}
