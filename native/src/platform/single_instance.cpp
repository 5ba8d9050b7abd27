/*
 * Lets the process that wins an exclusive flock run on, and passes later starts to it. claim tries
 * the lock without blocking: the loser sends its arguments and working folder as one JSON object
 * over a Unix socket, while the winner replaces the socket file and serves it through a GLib
 * socket service. Closing the connection marks the end of a message, which on_incoming collects
 * and parses before it runs the callback. Native owns the lock, the socket path and the service,
 * and its destructor ends them in a fixed order.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

namespace tessaline::platform {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Empty when getcwd fails, which includes a path that does not fit in 4096 bytes with its
// terminator; otherwise cut at that terminator.
std::string current_dir() {
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return {};
    cwd.resize(std::strlen(cwd.c_str()));
    return cwd;
}

// Tells the running instance; false when it cannot be reached.
bool notify_primary(const std::string& socket_path, const std::string& message) {
    // 50 tries, each followed by a 100 ms pause when connect fails, bound the wait to about 5
    // seconds.
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            // A write may take only part of the message: after 300 of 500 bytes, the next one
            // starts at offset 300 with 200 left.
            std::size_t done = 0;
            while (done < message.size()) {
                const ssize_t n = ::write(fd, message.data() + done, message.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
            return done == message.size();
        }
        ::close(fd);
        // The first instance may still be starting: it holds the lock before it listens.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace

struct SingleInstance::Native {
    int lock_fd = -1;
    std::string socket_path;
    GSocketService* service = nullptr;
    SecondInstanceCallback callback;

    // The lock goes last: released earlier, it would let a new instance bind its socket at this
    // path, and the unlink here would then remove that one. Without a service, only the lock is
    // released.
    ~Native() {
        if (service != nullptr) {
            g_socket_service_stop(service);
            g_object_unref(service);
            ::unlink(socket_path.c_str());
        }
        if (lock_fd >= 0) ::close(lock_fd);
    }

    static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
        auto* self = static_cast<Native*>(data);
        GSocket* socket = g_socket_connection_get_socket(connection);
        // Only the same user may ask; anyone else is ignored.
        GCredentials* peer = g_socket_get_credentials(socket, nullptr);
        // A peer whose credentials cannot be read counts as another user.
        const bool same_user = peer != nullptr && g_credentials_get_unix_user(peer, nullptr) == ::getuid();
        if (peer != nullptr) g_object_unref(peer);
        if (!same_user) return TRUE;

        // Bounds each blocking read to 2 seconds; a timeout returns -1 and ends the loop below.
        g_socket_set_timeout(socket, 2);
        GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
        std::string message;
        char buf[4096];
        while (message.size() < 1 << 20) {
            const gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
            if (n <= 0) break;
            message.append(buf, static_cast<std::size_t>(n));
        }
        std::vector<std::string> args;
        std::string cwd;
        // With exceptions off, malformed text yields a discarded value, which is not an object.
        const auto parsed = nlohmann::json::parse(message, nullptr, false);
        if (parsed.is_object()) {
            if (parsed.contains("args") && parsed["args"].is_array()) {
                for (const auto& a : parsed["args"]) {
                    if (a.is_string()) args.push_back(a.get<std::string>());
                }
            }
            if (parsed.contains("cwd") && parsed["cwd"].is_string()) cwd = parsed["cwd"].get<std::string>();
        }
        if (self->callback) self->callback(std::move(args), std::move(cwd));
        return TRUE;
    }
};

SingleInstance::~SingleInstance() = default;

// For user 1000 with /tmp as the temp folder, the fallback is /tmp/tessaline-1000.
std::string SingleInstance::runtime_folder(std::string_view) {
    if (const char* runtime = g_getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] != '\0') return runtime;
    return std::string(g_get_tmp_dir()) + "/tessaline-" + std::to_string(::getuid());
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(std::string_view identifier,
                                                              const std::vector<std::string>& args,
                                                              SecondInstanceCallback on_second) {
    const std::string folder = runtime_folder(identifier);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return make_error(errno_text(errno));
    const std::string base = folder + "/" + std::string(identifier);
    const std::string lock_path = base + ".lock";
    const std::string socket_path = base + ".sock";

    // The flock lasts as long as this open file does, so a lock file left on disk blocks nobody.
    // O_CLOEXEC keeps programs started from here from inheriting the descriptor and holding the
    // lock on.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return make_error(errno_text(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since close may change errno.
        const int err = errno;
        ::close(fd);
        if (err != EWOULDBLOCK) return make_error(errno_text(err));
        nlohmann::json message{{"args", args}, {"cwd", current_dir()}};
        (void)notify_primary(socket_path, message.dump());
        return std::unique_ptr<SingleInstance>{};
    }

    std::unique_ptr<SingleInstance> guard(new SingleInstance());
    guard->native_ = std::make_unique<Native>();
    // From here Native owns the descriptor, so an error return below also releases the lock.
    guard->native_->lock_fd = fd;
    guard->native_->socket_path = socket_path;
    guard->native_->callback = std::move(on_second);

    ::unlink(socket_path.c_str());  // left by an instance that ended abnormally
    GSocketService* service = g_socket_service_new();
    GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());
    GError* error = nullptr;
    const gboolean added = g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                                         G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
    g_object_unref(address);
    if (!added) {
        std::string text = error != nullptr ? error->message : "cannot listen for later starts";
        if (error != nullptr) g_error_free(error);
        g_object_unref(service);
        return make_error(std::move(text));
    }
    // The handler gets a bare pointer to Native, which stays at its heap address when the guard is
    // moved.
    g_signal_connect(service, "incoming", G_CALLBACK(Native::on_incoming), guard->native_.get());
    g_socket_service_start(service);
    guard->native_->service = service;
    return guard;
}

}  // namespace tessaline::platform
