#include "live_clients.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace korvel::python {
namespace {

// The module's only state: which clients exist, so that interpreter exit can stop
// their listeners while those can still take the interpreter lock.
struct Entry {
    bool stopping = false;        // stop_all_listeners() is joining its listener
    bool delete_when_stopped = false;
};

struct LiveClients {
    std::mutex mutex;
    std::unordered_map<DeviceClient*, Entry> entries;
    int threads_with_state = 0;
    std::condition_variable thread_state_released;
};

// Long enough for a listener to finish its last callback, short enough never to look hung.
constexpr std::chrono::seconds kThreadStateGrace{5};

LiveClients& live_clients() {
    // Never destroyed: a detached listener thread may end after static destruction.
    static LiveClients& clients = *new LiveClients;
    return clients;
}

}  // namespace

void LiveClientDeleter::operator()(DeviceClient* client) const {
    LiveClients& clients = live_clients();
    {
        const std::lock_guard lock(clients.mutex);
        const auto found = clients.entries.find(client);
        if (found != clients.entries.end()) {
            if (found->second.stopping) {
                found->second.delete_when_stopped = true;
                return;
            }
            clients.entries.erase(found);
        }
    }
    std::default_delete<DeviceClient>{}(client);
}

ClientHolder make_live_client(const std::string& ip, std::int32_t port) {
    ClientHolder client(std::make_unique<DeviceClient>(ip, port).release());
    LiveClients& clients = live_clients();
    const std::lock_guard lock(clients.mutex);
    clients.entries.emplace(client.get(), Entry{});
    return client;
}

void stop_all_listeners() {
    LiveClients& clients = live_clients();
    std::vector<DeviceClient*> snapshot;
    {
        // Ask every listener to end first, so they all wind down at once; a client marked
        // stopping is not deleted under us (its deletion waits for the join below).
        const std::lock_guard lock(clients.mutex);
        snapshot.reserve(clients.entries.size());
        for (auto& entry : clients.entries) {
            entry.second.stopping = true;
            entry.first->request_stop_listening();
            snapshot.push_back(entry.first);
        }
    }
    for (DeviceClient* client : snapshot) {
        // The lock is not held here: a callback that runs while we join may delete
        // clients, this one included.
        try {
            client->stop_listening();
        } catch (const std::exception&) {
            // Exiting anyway; the flags below must still be cleared.
        }
        bool delete_now = false;
        {
            const std::lock_guard lock(clients.mutex);
            const auto found = clients.entries.find(client);
            found->second.stopping = false;
            if (found->second.delete_when_stopped) {
                clients.entries.erase(found);
                delete_now = true;
            }
        }
        if (delete_now) {
            std::default_delete<DeviceClient>{}(client);
        }
    }
    std::unique_lock lock(clients.mutex);
    clients.thread_state_released.wait_for(lock, kThreadStateGrace, [&] { return clients.threads_with_state == 0; });
}

void listener_thread_state_kept() {
    LiveClients& clients = live_clients();
    const std::lock_guard lock(clients.mutex);
    ++clients.threads_with_state;
}

void listener_thread_state_released() {
    LiveClients& clients = live_clients();
    {
        const std::lock_guard lock(clients.mutex);
        --clients.threads_with_state;
    }
    clients.thread_state_released.notify_all();
}

}  // namespace korvel::python
