// tessaline-classroom-sim: the classroom-service simulator on its own, for the end-to-end tests
// and a local demo. Prints one JSON line when it is ready:
//     {"baseUrl":"https://localhost:<port>","caFile":"…/ca.pem","controlPort":…,"port":…}

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include "simulator/control.hpp"
#include "simulator/simulator.hpp"
#include "simulator/test_authority.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tessaline::sim;

const char* const usage =
    "usage: tessaline-classroom-sim [--port N] [--control-port N] [--ca-dir DIR] [--script FILE]\n"
    "  --port N          HTTPS port on 127.0.0.1 and ::1 (default 0: any free port)\n"
    "  --control-port N  plain-HTTP control port on 127.0.0.1 (default 0: any free port)\n"
    "  --ca-dir DIR      folder for ca.pem, the test CA to trust (default: a new temporary folder)\n"
    "  --script FILE     codes, cookies and menus to start with (JSON, see README.md)\n";

// An empty ca_dir or script means the option was not given.
struct Options {
    std::uint16_t port = 0;
    std::uint16_t control_port = 0;
    std::optional<fs::path> ca_dir;
    std::optional<fs::path> script;
};

std::optional<std::uint16_t> port_number(std::string_view text) {
    try {
        std::size_t used = 0;
        const unsigned long value = std::stoul(std::string(text), &used);
        // `used` is the number of characters std::stoul consumed: "80x" gives 2 of 3 and is
        // rejected, while "70000" is consumed whole but fails the range check. Text without a
        // leading number, the empty text included, makes stoul throw.
        if (used != text.size() || value > 65535) return std::nullopt;
        return static_cast<std::uint16_t>(value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Reads the arguments in pairs. For `--port 8443` the loop takes i = 1 as the name, steps to 2 for
// the value and ends at 3. The result is empty as soon as one argument cannot be used; a repeated
// option keeps its last value.
std::optional<Options> read_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        // Checked before the name is looked at, so a lone `--help` also leads to the usage text.
        if (i + 1 >= argc) return std::nullopt;
        const std::string_view value = argv[++i];
        if (name == "--port" || name == "--control-port") {
            const auto port = port_number(value);
            if (!port) return std::nullopt;
            (name == "--port" ? options.port : options.control_port) = *port;
        } else if (name == "--ca-dir") {
            options.ca_dir = fs::path(value);
        } else if (name == "--script") {
            options.script = fs::path(value);
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// Returns the exit code so that main can report and leave in one statement: 1 for a failed start,
// against 2 for wrong arguments.
int fail(const std::string& text) {
    std::cerr << "tessaline-classroom-sim: " << text << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = read_options(argc, argv);
    if (!options) {
        std::cerr << usage;
        return 2;
    }

    // 1. The CA, written where the client's SSL_CERT_FILE will point.
    std::error_code fs_ec;
    fs::path ca_dir;
    if (options->ca_dir) {
        ca_dir = *options->ca_dir;
    } else {
        // The process id keeps simulators that run at the same time out of each other's folder.
        ca_dir = fs::temp_directory_path() / ("tessaline-sim-" + std::to_string(::getpid()));
    }
    // A folder that exists already is no error, so the same --ca-dir can serve several runs.
    fs::create_directories(ca_dir, fs_ec);
    if (fs_ec) return fail("cannot create " + ca_dir.string() + ": " + fs_ec.message());
    const auto ca_file = ca_dir / "ca.pem";
    auto authority = TestAuthority::create();
    if (!authority) return fail(authority.error());
    if (auto written = authority->write_certificate(ca_file); !written) return fail(written.error());
    auto identity = authority->issue();
    if (!identity) return fail(identity.error());

    // 2. The service, scripted from the file when one is given.
    Simulator simulator(std::move(*identity));
    if (options->script) {
        std::ifstream in(*options->script);
        // With exceptions off, a parse failure comes back as a discarded value. A file that cannot
        // be opened reads as empty input and takes the same way out.
        const auto script = nlohmann::json::parse(in, nullptr, false);
        if (script.is_discarded()) return fail("the script is not JSON: " + options->script->string());
        if (auto loaded = simulator.classroom().load_script(script); !loaded) return fail(loaded.error());
    }
    // Started only after the script is loaded, so the first request already meets the scripted
    // state.
    if (auto started = simulator.start(options->port); !started) return fail(started.error());

    // 3. The control port, served on this thread until a signal or POST /shutdown.
    asio::io_context io;
    boost::system::error_code ec;
    asio::ip::tcp::acceptor control(io);
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options->control_port);
    (void)control.open(endpoint.protocol(), ec);
    // Lets a fixed --control-port be bound again while connections of an earlier run still linger.
    // Each step runs only if `ec` is still clear, so the message below tells of the first failure.
    if (!ec) (void)control.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) (void)control.bind(endpoint, ec);
    if (!ec) (void)control.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("cannot listen on the control port: " + ec.message());

    // The coroutine gets `control` and `context` by reference, so both have to stay alive for as
    // long as `io` runs.
    ControlContext context{.simulator = simulator, .ca_file = ca_file, .shutdown = [&io] { io.stop(); }};
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
    asio::co_spawn(io, serve_control(control, context), asio::detached);

    // Both ports are read back from the sockets' owners, not from the options, where 0 only means
    // that the system picks one.
    const nlohmann::json ready = {{"port", simulator.port()},
                                  {"controlPort", control.local_endpoint().port()},
                                  {"baseUrl", simulator.base_url()},
                                  {"caFile", ca_file.string()}};
    // std::endl flushes, so a parent process reading a pipe gets the line at once. Both ports
    // listen by now, and a control connection made before run() waits in the backlog.
    std::cout << ready.dump() << std::endl;
    // The pending signal wait keeps this from running out of work; it returns once a signal or the
    // shutdown callback has called io.stop().
    io.run();
    simulator.stop();
    return 0;
}
