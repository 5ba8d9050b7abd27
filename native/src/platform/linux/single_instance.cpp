#include "platform/linux/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib.h>

#include "base/file_io.hpp"
#include "base/report.hpp"
#include "base/unique_fd.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

namespace tessaline::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t message_size_limit = 1 << 20;
// The running instance's answer once it has the whole message.
constexpr char confirmation = '\n';

std::string current_dir() {
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return {};
    cwd.resize(std::strlen(cwd.c_str()));
    return cwd;
}

// The address of a file in the folder open as `dir`: its path when that fits in sun_path, else
// the same file reached through the descriptor, whose path always fits. A path cut to fit would
// name another file, one that nobody removes.
std::optional<sockaddr_un> address_of(int dir, const std::string& folder, const std::string& name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = folder + "/" + name;
    if (path.size() >= sizeof addr.sun_path) path = "/proc/self/fd/" + std::to_string(dir) + "/" + name;
    if (path.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events`; false when the deadline passed first or `stop` became
// readable (when given).
bool wait_ready(int fd, short events, Clock::time_point deadline, int stop = -1) {
    while (true) {
        pollfd fds[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
        const int n = ::poll(fds, stop >= 0 ? 2 : 1, remaining_ms(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        return stop < 0 || fds[1].revents == 0;
    }
}

bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (!wait_ready(fd, POLLOUT, deadline)) return false;
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A later start's side: true once the running instance confirmed that it has the message.
bool hand_over(int dir, const GuardPlace& place, const std::string& socket_name, const std::string& message) {
    const auto deadline = Clock::now() + place.handover_limit;
    const auto address = address_of(dir, place.folder, socket_name);
    if (!address) return false;
    while (true) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd.get() < 0) return false;
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
            if (!send_all(fd.get(), message, deadline)) return false;
            ::shutdown(fd.get(), SHUT_WR);  // the end of the message
            while (wait_ready(fd.get(), POLLIN, deadline)) {
                char reply = 0;
                const ssize_t n = ::read(fd.get(), &reply, 1);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                return n == 1 && reply == confirmation;
            }
            return false;
        }
        // The running instance may still be starting: it holds the lock before it listens.
        if (Clock::now() + milliseconds(100) > deadline) return false;
        std::this_thread::sleep_for(milliseconds(100));
    }
}

// The folder of the lock and the socket, open. In a folder that every user may write to, a
// folder of that name made by someone else, or a link, would let them answer for us.
Result<UniqueFd> open_guard_folder(const GuardPlace& place) {
    if (::mkdir(place.folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return make_error(place.folder + ": " + errno_text(errno));
    }
    const int follow = place.private_in_shared_parent ? O_NOFOLLOW : 0;
    UniqueFd dir(::open(place.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow));
    if (dir.get() < 0) return make_error(place.folder + ": " + errno_text(errno));
    if (place.private_in_shared_parent) {
        struct stat st {};
        if (::fstat(dir.get(), &st) != 0) return make_error(place.folder + ": " + errno_text(errno));
        if (st.st_uid != ::getuid()) return make_error(place.folder + ": the folder belongs to another user");
        if ((st.st_mode & 077) != 0) return make_error(place.folder + ": the folder is open to other users");
    }
    return dir;
}

struct Delivery {
    std::shared_ptr<const SecondInstanceCallback> callback;
    std::vector<std::string> args;
    std::string cwd;
};

// The whole message of one connection within one deadline; nothing when it did not end in time,
// grew too large or the guard is stopping.
std::optional<std::string> read_message(int fd, Clock::time_point deadline, int stop) {
    std::string message;
    char buf[4096];
    while (wait_ready(fd, POLLIN, deadline, stop)) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return message;
        message.append(buf, static_cast<std::size_t>(n));
        if (message.size() > message_size_limit) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Delivery> parse_message(const std::string& message) {
    const auto parsed = nlohmann::json::parse(message, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    Delivery delivery;
    if (const auto args = parsed.find("args"); args != parsed.end() && args->is_array()) {
        for (const auto& a : *args) {
            if (a.is_string()) delivery.args.push_back(a.get<std::string>());
        }
    }
    if (const auto cwd = parsed.find("cwd"); cwd != parsed.end() && cwd->is_string()) delivery.cwd = cwd->get<std::string>();
    return delivery;
}

// The running instance's listener, on a thread of its own: a later start that sends slowly
// holds this thread for at most `limit`, never the main loop.
void serve(int listener, int stop, milliseconds limit, std::shared_ptr<const SecondInstanceCallback> callback) {
    while (true) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (connection.get() < 0) continue;
        // Only the same user may ask; anyone else is ignored.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
            continue;
        }
        const auto message = read_message(connection.get(), Clock::now() + limit, stop);
        if (!message) continue;
        auto delivery = parse_message(*message);
        if (!delivery) continue;
        (void)::send(connection.get(), &confirmation, 1, MSG_NOSIGNAL);
        delivery->callback = callback;
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* d = static_cast<Delivery*>(data);
                call_reporting("a later start's hand-over", [d] {
                    if (*d->callback) (*d->callback)(std::move(d->args), std::move(d->cwd));
                });
                return G_SOURCE_REMOVE;
            },
            new Delivery(std::move(*delivery)), [](gpointer data) { delete static_cast<Delivery*>(data); });
    }
}

}  // namespace

struct SingleInstance::Native {
    UniqueFd dir;
    UniqueFd lock;
    UniqueFd listener;
    UniqueFd stop_read;
    UniqueFd stop_write;
    std::string socket_name;
    std::thread thread;

    ~Native() {
        if (thread.joinable()) {
            (void)::write(stop_write.get(), "x", 1);
            thread.join();
        }
        if (listener.get() >= 0) ::unlinkat(dir.get(), socket_name.c_str(), 0);
    }
};

SingleInstance::~SingleInstance() = default;

GuardPlace SingleInstance::default_place() {
    GuardPlace place;
    if (const char* runtime = g_getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] != '\0') {
        place.folder = runtime;
        return place;
    }
    place.folder = std::string(g_get_tmp_dir()) + "/tessaline-" + std::to_string(::getuid());
    place.private_in_shared_parent = true;
    return place;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(std::string_view identifier,
                                                              const std::vector<std::string>& args,
                                                              SecondInstanceCallback on_second) {
    return claim_at(default_place(), identifier, args, std::move(on_second));
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim_at(const GuardPlace& place, std::string_view identifier,
                                                                 const std::vector<std::string>& args,
                                                                 SecondInstanceCallback on_second) {
    auto dir = open_guard_folder(place);
    if (!dir) return std::move(dir).take_error();
    auto native = std::make_unique<Native>();
    native->dir = std::move(dir).value();
    const std::string lock_name = std::string(identifier) + ".lock";
    native->socket_name = std::string(identifier) + ".sock";

    native->lock = UniqueFd(::openat(native->dir.get(), lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (native->lock.get() < 0) return make_error(place.folder + "/" + lock_name + ": " + errno_text(errno));
    if (::flock(native->lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return make_error(place.folder + "/" + lock_name + ": " + errno_text(errno));
        const nlohmann::json message{{"args", args}, {"cwd", current_dir()}};
        const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (hand_over(native->dir.get(), place, native->socket_name, text)) return std::unique_ptr<SingleInstance>{};
        return make_error("another instance holds " + place.folder + "/" + lock_name + " but did not answer within " +
                          std::to_string(place.handover_limit.count()) + " ms");
    }

    const auto address = address_of(native->dir.get(), place.folder, native->socket_name);
    if (!address) return make_error(place.folder + ": the folder's path is too long for a socket");
    // Left by an instance that ended abnormally; the lock says that none runs now.
    ::unlinkat(native->dir.get(), native->socket_name.c_str(), 0);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.get() < 0) return make_error(errno_text(errno));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(listener.get(), 16) != 0) {
        return make_error(place.folder + "/" + native->socket_name + ": " + errno_text(errno));
    }
    native->listener = std::move(listener);
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) return make_error(errno_text(errno));
    native->stop_read = UniqueFd(stop[0]);
    native->stop_write = UniqueFd(stop[1]);
    native->thread = std::thread(serve, native->listener.get(), native->stop_read.get(), place.message_limit,
                                 std::make_shared<const SecondInstanceCallback>(std::move(on_second)));

    std::unique_ptr<SingleInstance> guard(new SingleInstance());
    guard->native_ = std::move(native);
    return guard;
}

}  // namespace tessaline::platform
