#include "live_clients.hpp"

#include <sys/types.h>
#include <unistd.h>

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
    bool stopping = false;  // stop_all_listeners() is joining its listener
    bool delete_when_stopped = false;
};

struct LiveClients {
    std::mutex mutex;
    std::unordered_map<DeviceClient*, Entry> entries;
    int threads_with_state = 0;  // counted in this process; a forked child has none
    const pid_t pid = ::getpid();
    std::condition_variable thread_state_released;
};

// How long exit waits for listeners: long enough for one to finish its last callback,
// short enough never to look hung. One blocked in a callback for good is left behind.
constexpr std::chrono::seconds kExitGrace{2};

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
    const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
    std::vector<DeviceClient*> snapshot;
    {
        // A client marked stopping is not deleted under us (its deletion waits for us).
        const std::lock_guard lock(clients.mutex);
        snapshot.reserve(clients.entries.size());
        for (auto& entry : clients.entries) {
            entry.second.stopping = true;
            snapshot.push_back(entry.first);
        }
    }
    // Every listening link ends at once, as the destructor ends it: no callback starts any
    // more, and the shut-down connection returns a callback's send that blocks. A link
    // without a listener is left to the (daemon) threads using it: nothing waits for them.
    for (DeviceClient* client : snapshot) {
        client->request_stop_listening();
        if (client->is_listening()) {
            client->disconnect();
        }
    }
    for (DeviceClient* client : snapshot) {
        // The lock is not held here: a callback that runs while we wait may delete
        // clients, this one included.
        try {
            client->stop_listening(deadline);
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
    if (clients.pid == ::getpid()) {
        clients.thread_state_released.wait_until(lock, deadline, [&] { return clients.threads_with_state == 0; });
    }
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
