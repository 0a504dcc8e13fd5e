// korvel-node-sim: a simulated sensor node for tests, benchmarks and demos.
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "options.hpp"
#include "server.hpp"

namespace {

// A thousand connections need more descriptors than the usual soft limit.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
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
    raise_descriptor_limit();

    try {
        korvel::sim::Server server(*parsed.options);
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
