// korvel-node-sim: a simulated sensor node for tests, benchmarks and demos.
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>

#include "options.hpp"
#include "script.hpp"
#include "server.hpp"

namespace {

// The script of --script, read whole before any node listens. Prints what is wrong with
// it and returns nothing when it cannot be read or used.
std::optional<korvel::sim::Script> read_script(const korvel::sim::Options& options) {
    const std::string& path = options.script;
    std::string text;
    if (path == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "korvel-node-sim: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
            return std::nullopt;
        }
        std::ostringstream content;
        content << file.rdbuf();
        text = std::move(content).str();
    }
    const char* name = path == "-" ? "standard input" : path.c_str();
    try {
        korvel::sim::Script script = korvel::sim::parse_script(text, korvel::sim::max_node_count());
        if (options.port != 0 && options.port + script.nodes.size() - 1 > 65535) {
            std::fprintf(stderr, "korvel-node-sim: %zu nodes from --port %u run past port 65535\n", script.nodes.size(),
                         static_cast<unsigned>(options.port));
            return std::nullopt;
        }
        return script;
    } catch (const korvel::sim::ScriptError& e) {
        std::fprintf(stderr, "korvel-node-sim: %s: %s\n", name, e.what());
        return std::nullopt;
    }
}

// A thousand connections need more descriptors than the usual soft limit: raised to the
// hard one. Returns the limit then in force.
rlim_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return RLIM_INFINITY;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        const rlim_t raised = limit.rlim_max;
        limit.rlim_cur = raised;
        if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) {
            return raised;
        }
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

// Standard streams, the event loop, its signal and timer descriptors and the spare one
// kept for refusing connections when descriptors run out.
constexpr std::uint64_t kOwnDescriptors = 7;

// Every node holds a listening socket and needs at least one connection: a limit below
// that would print the ports and then answer nobody. Says so and returns false.
bool descriptors_suffice(std::size_t nodes, rlim_t limit) {
    const std::uint64_t need = 2 * std::uint64_t{nodes} + kOwnDescriptors;
    if (limit == RLIM_INFINITY || limit >= need) {
        return true;
    }
    std::fprintf(stderr,
                 "korvel-node-sim: %zu nodes need %llu descriptors (a listening socket and a connection each), "
                 "but the limit is %llu: raise it (ulimit -n)\n",
                 nodes, static_cast<unsigned long long>(need), static_cast<unsigned long long>(limit));
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const korvel::sim::ParseResult parsed = korvel::sim::parse_options(args);
    if (parsed.show_help) {
        std::fputs(korvel::sim::usage_text().c_str(), stdout);
        return 0;
    }
    if (!parsed.options) {
        std::fprintf(stderr, "korvel-node-sim: %s (try --help)\n", parsed.error.c_str());
        return 2;
    }

    // SIGINT/SIGTERM arrive through a signalfd in the event loop; a vanished reader of
    // our standard output must not kill the node.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const rlim_t descriptor_limit = raise_descriptor_limit();

    std::optional<korvel::sim::Script> script;
    if (!parsed.options->script.empty()) {
        script = read_script(*parsed.options);
        if (!script) {
            return 2;
        }
    }
    if (!descriptors_suffice(script ? script->nodes.size() : parsed.options->nodes, descriptor_limit)) {
        return 1;
    }

    try {
        korvel::sim::Server server(*parsed.options, script ? &*script : nullptr);
        for (const std::uint16_t port : server.get_ports()) {
            std::printf("%u\n", static_cast<unsigned>(port));
        }
        std::fflush(stdout);
        return server.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvel-node-sim: %s\n", e.what());
        return 1;
    }
}
