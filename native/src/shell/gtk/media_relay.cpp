#include "shell/gtk/media_relay.hpp"

#include <gio/gio.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "base/report.hpp"
#include "base/utf8.hpp"
#include "shell/gtk/gio_support.hpp"

namespace tessaline::shell::gtk {

namespace {

constexpr std::size_t max_head = 16 * 1024;
constexpr std::string_view local_origin = "tessaline-local://localhost";

// Media elements are given the relay's address in place of a local one however it is set: by a
// script (the `src` setters, setAttribute, `new Audio`), by the parser or by a change seen by an
// observer (also inside shadow roots), and when one is played or loaded. The page reads its own
// addresses back from `src` and `currentSrc`. The originals are kept before any page script runs.
// It runs only in documents whose top document is a local page, and only where that top can
// be read (the same origin: local frames and srcdoc frames). `top` and a Location's `origin`
// are the engine's own and cannot be redefined; `self.origin` can, and is "null" in a srcdoc
// frame. Another site's frame cannot read the top's address at all.
constexpr std::string_view media_script_template = R"JS((() => {
  const local = 'tessaline-local://localhost/';
  let shown;
  try { shown = top.location.origin; } catch (e) { return; }
  if (shown !== local.slice(0, -1)) return;
  const relay = '@RELAY@';
  const Address = URL;
  const Media = HTMLMediaElement;
  const Source = HTMLSourceElement;
  const getAttribute = Element.prototype.getAttribute;
  const setAttribute = Element.prototype.setAttribute;
  const querySelectorAll = Element.prototype.querySelectorAll;
  const attachShadow = Element.prototype.attachShadow;
  const play = Media.prototype.play;
  const load = Media.prototype.load;
  const toRelay = (value) => {
    if (typeof value !== 'string' || value === '') return null;
    let address;
    try { address = new Address(value, document.baseURI).href; } catch (e) { return null; }
    return address.startsWith(local) ? relay + address.slice(local.length) : null;
  };
  const toLocal = (value) => (typeof value === 'string' && value.startsWith(relay) ? local + value.slice(relay.length) : value);
  const relayed = (element) => {
    const to = toRelay(getAttribute.call(element, 'src'));
    if (to !== null) setAttribute.call(element, 'src', to);
    return to !== null;
  };
  const carry = (media) => {
    // A new src starts a new load by itself; a changed <source> does not, and one already
    // refused leaves the element waiting for another.
    const own = relayed(media);
    let sources = false;
    for (const source of querySelectorAll.call(media, ':scope > source')) sources = relayed(source) || sources;
    if (!own && sources && media.networkState === Media.NETWORK_NO_SOURCE) load.call(media);
  };
  const visit = (node) => {
    if (node instanceof Media) carry(node);
    else if (node instanceof Source && node.parentElement instanceof Media) carry(node.parentElement);
  };
  const observer = new MutationObserver((records) => {
    for (const record of records) {
      if (record.type === 'attributes') { visit(record.target); continue; }
      for (const node of record.addedNodes) {
        if (!(node instanceof Element)) continue;
        visit(node);
        for (const media of querySelectorAll.call(node, 'video, audio')) carry(media);
      }
    }
  });
  const watch = (root) => observer.observe(root, { childList: true, subtree: true, attributes: true, attributeFilter: ['src'] });
  watch(document);
  Element.prototype.attachShadow = function (...args) {
    const root = attachShadow.apply(this, args);
    watch(root);
    return root;
  };
  for (const type of [Media, Source]) {
    const src = Object.getOwnPropertyDescriptor(type.prototype, 'src');
    Object.defineProperty(type.prototype, 'src', {
      configurable: true, enumerable: src.enumerable,
      get() { return toLocal(src.get.call(this)); },
      set(value) { src.set.call(this, toRelay(String(value)) ?? value); },
    });
  }
  const currentSrc = Object.getOwnPropertyDescriptor(Media.prototype, 'currentSrc');
  Object.defineProperty(Media.prototype, 'currentSrc', {
    configurable: true, enumerable: currentSrc.enumerable, get() { return toLocal(currentSrc.get.call(this)); },
  });
  Element.prototype.setAttribute = function (name, value) {
    if ((this instanceof Media || this instanceof Source) && String(name).toLowerCase() === 'src') {
      return setAttribute.call(this, name, toRelay(String(value)) ?? value);
    }
    return setAttribute.call(this, name, value);
  };
  self.Audio = new Proxy(Audio, {
    construct(target, args, newTarget) {
      const made = Reflect.construct(target, args, newTarget);
      carry(made);
      return made;
    },
  });
  Media.prototype.play = function (...args) { carry(this); return play.apply(this, args); };
  Media.prototype.load = function (...args) { carry(this); return load.apply(this, args); };
})();
)JS";

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(g_ascii_tolower(c));
    return out;
}

}  // namespace

std::optional<RelayRequest> parse_relay_request(std::string_view head) {
    auto line_end = head.find("\r\n");
    const auto request_line = head.substr(0, line_end);
    const auto first_space = request_line.find(' ');
    const auto last_space = request_line.rfind(' ');
    if (first_space == std::string_view::npos || last_space == first_space) return std::nullopt;
    if (request_line.substr(last_space + 1).substr(0, 7) != "HTTP/1.") return std::nullopt;
    RelayRequest request;
    request.method = std::string(request_line.substr(0, first_space));
    request.target = std::string(request_line.substr(first_space + 1, last_space - first_space - 1));
    if (request.method.empty() || request.target.empty() || request.target.find(' ') != std::string::npos) return std::nullopt;
    while (line_end != std::string_view::npos) {
        const auto start = line_end + 2;
        line_end = head.find("\r\n", start);
        const auto line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto name = lower(utf8::trim(line.substr(0, colon)));
        const auto value = std::string(utf8::trim(line.substr(colon + 1)));
        if (name == "range") request.range = value;
        if (name == "origin") request.origin = value;
        if (name == "host") request.hosts.push_back(value);
    }
    return request;
}

std::string media_relay_script(const std::string& address) {
    std::string script(media_script_template);
    const std::string_view mark = "@RELAY@";
    script.replace(script.find(mark), mark.size(), address);
    return script;
}

std::optional<uid_t> loopback_peer_uid(int fd) {
    sockaddr_in ours{};
    sockaddr_in peer{};
    socklen_t length = sizeof ours;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &length) != 0 || ours.sin_family != AF_INET) return std::nullopt;
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) return std::nullopt;
    const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0) return std::nullopt;
    // The one socket whose own end is the peer's address and whose other end is ours: the peer's.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = ~0u;
    ask.request.id.idiag_sport = peer.sin_port;
    ask.request.id.idiag_dport = ours.sin_port;
    ask.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    ask.request.id.idiag_dst[0] = ours.sin_addr.s_addr;
    ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> uid;
    alignas(nlmsghdr) std::array<char, 8192> answer{};
    // The kernel answers while it takes the request: the answer is there at once, or never.
    if (::sendto(diag, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof ask) {
        const ssize_t got = ::recv(diag, answer.data(), answer.size(), MSG_DONTWAIT);
        const auto* header = reinterpret_cast<const nlmsghdr*>(answer.data());
        if (got > 0 && NLMSG_OK(header, static_cast<std::size_t>(got)) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            uid = static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid;
        }
    }
    ::close(diag);
    return uid;
}

struct MediaRelay::State {
    RelayLimits limits;
    std::uint16_t port = 0;
    // Held shared around each call of the handler; the relay's end takes it whole, so that no
    // call starts or runs once the relay is gone and the handler's owner may be too.
    std::shared_mutex calls;
    SchemeHandler handler;
    // Guards secret_by_label.
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> secret_by_label;

    // Guards the pool: the connections waiting, the threads there are and how many wait for work.
    std::mutex pool_mutex;
    std::condition_variable work;
    std::deque<GSocketConnection*> waiting;
    int threads = 0;
    int idle = 0;
    bool closed = false;

    // The window whose secret opens the target, and the rest of the target after it.
    std::optional<std::pair<std::string, std::string>> open(std::string_view target) {
        if (target.size() < 2 || target.front() != '/') return std::nullopt;
        target.remove_prefix(1);
        const auto slash = target.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const auto secret = target.substr(0, slash);
        std::optional<std::pair<std::string, std::string>> found;
        std::lock_guard lock(mutex);
        for (const auto& [label, known] : secret_by_label) {
            if (known.size() == secret.size() && CRYPTO_memcmp(known.data(), secret.data(), secret.size()) == 0) {
                found.emplace(label, std::string(target.substr(slash + 1)));
            }
        }
        return found;
    }
};

namespace {

bool write_all(GOutputStream* out, std::string_view bytes) {
    return g_output_stream_write_all(out, bytes.data(), bytes.size(), nullptr, nullptr, nullptr) != FALSE;
}

std::string_view reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 431: return "Request Header Fields Too Large";
        default: return status < 400 ? "OK" : "Error";
    }
}

std::string status_line(int status) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
}

void answer_plain(GOutputStream* out, int status) {
    const std::string body = std::string(reason(status)) + "\n";
    (void)write_all(out, status_line(status) + "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

std::optional<SchemeResponse> call_handler(MediaRelay::State& state, const std::string& label, const std::string& uri,
                                          const std::string& range) {
    std::shared_lock lock(state.calls);
    if (!state.handler) return std::nullopt;
    return state.handler(label, uri, range);
}

// A media element plays sounds and videos; anything else of the folder (a page, a script, data)
// would be readable by whatever page the relay's address is opened in.
bool is_media(const SchemeResponse& response) {
    for (const auto& [name, value] : response.headers) {
        if (g_ascii_strcasecmp(name.c_str(), "content-type") != 0) continue;
        const auto type = lower(value);
        return type.starts_with("audio/") || type.starts_with("video/");
    }
    return false;
}

void serve_connection(MediaRelay::State& state, GSocketConnection* connection) {
    GSocket* socket = g_socket_connection_get_socket(connection);
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    const gint64 deadline = g_get_monotonic_time() + gint64{state.limits.head_time.count()} * G_USEC_PER_SEC;
    std::string head;
    std::array<char, 4096> buffer{};
    std::size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        if (head.size() >= max_head) return answer_plain(out, 431);
        // One deadline for the whole head: a peer sending a byte now and then holds no thread.
        const gint64 left = deadline - g_get_monotonic_time();
        if (left <= 0) return;
        g_socket_set_timeout(socket, static_cast<guint>(std::max<gint64>(1, left / G_USEC_PER_SEC)));
        const gssize got = g_input_stream_read(in, buffer.data(), buffer.size(), nullptr, nullptr);
        if (got <= 0) return;
        head.append(buffer.data(), static_cast<std::size_t>(got));
    }
    const auto request = parse_relay_request(std::string_view(head).substr(0, end));
    if (!request) return answer_plain(out, 400);
    // Our own address only: a page whose name was made to resolve to 127.0.0.1 sends its name.
    const std::string own_host = "127.0.0.1:" + std::to_string(state.port);
    if (request->hosts.size() != 1 || request->hosts.front() != own_host) return answer_plain(out, 404);
    const auto opened = state.open(request->target);
    if (!opened) return answer_plain(out, 404);
    if (request->method != "GET" && request->method != "HEAD") return answer_plain(out, 405);
    auto answered = call_handler(state, opened->first, std::string(local_origin) + "/" + opened->second, request->range);
    if (!answered) return answer_plain(out, 404);
    SchemeResponse& response = *answered;
    if (response.status / 100 == 2 && !is_media(response)) return answer_plain(out, 404);
    const bool streamed = response.stream && response.stream->stream;
    const std::uint64_t length = streamed ? response.stream->length : response.body.size();
    std::string reply = status_line(response.status);
    for (const auto& [name, value] : response.headers) {
        const auto key = lower(name);
        if (key == "content-length" || key == "connection" || key == "transfer-encoding") continue;
        reply += name + ": " + value + "\r\n";
    }
    reply += "Content-Length: " + std::to_string(length) + "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n";
    // A media element with crossorigin asks for the page's own origin to be allowed.
    if (request->origin == local_origin) reply += "Access-Control-Allow-Origin: " + std::string(local_origin) + "\r\n";
    reply += "\r\n";
    g_socket_set_timeout(socket, static_cast<guint>(state.limits.stalled_write.count()));
    if (!write_all(out, reply) || request->method == "HEAD") return;
    if (!streamed) {
        (void)write_all(out, response.body);
        return;
    }
    GInputStream* body = istream_input_new(std::move(response.stream->stream), length);
    (void)g_output_stream_splice(out, body, G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE, nullptr, nullptr);
    g_object_unref(body);
}

void drop(GSocketConnection* connection) {
    (void)g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
}

// One thread of the pool: serves what waits, and ends once nothing has come for a while or the
// relay is gone.
void work(const std::shared_ptr<MediaRelay::State>& state) {
    while (true) {
        GSocketConnection* connection = nullptr;
        {
            std::unique_lock lock(state->pool_mutex);
            ++state->idle;
            state->work.wait_for(lock, state->limits.idle_thread, [&] { return !state->waiting.empty() || state->closed; });
            --state->idle;
            if (state->waiting.empty()) {
                --state->threads;
                return;
            }
            connection = state->waiting.front();
            state->waiting.pop_front();
        }
        call_reporting("the media relay's request thread", [&] { serve_connection(*state, connection); });
        drop(connection);
    }
}

// Hands a connection to the pool, with a thread of its own when none is free and the pool may
// grow; a connection beyond the waiting room is closed at once.
void hand_over(const std::shared_ptr<MediaRelay::State>& state, GSocketConnection* connection) {
    bool start_thread = false;
    {
        std::lock_guard lock(state->pool_mutex);
        if (!state->closed && state->waiting.size() < static_cast<std::size_t>(state->limits.max_waiting)) {
            state->waiting.push_back(static_cast<GSocketConnection*>(g_object_ref(connection)));
            connection = nullptr;
            if (state->idle == 0 && state->threads < state->limits.max_serving) {
                ++state->threads;
                start_thread = true;
            }
        }
    }
    if (connection != nullptr) {
        (void)g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        return;
    }
    if (start_thread) {
        std::thread([state] { work(state); }).detach();
    } else {
        state->work.notify_one();
    }
}

// GIO's accept loop on the main thread: it is never stopped or started from anywhere else (the
// threaded service did both from its threads, which a flood of connections could crash). A
// connection from another user is closed before a byte of it is read.
gboolean accept_connection(GSocketConnection* connection, gpointer data) {
    const auto& state = *static_cast<std::shared_ptr<MediaRelay::State>*>(data);
    const int fd = g_socket_get_fd(g_socket_connection_get_socket(connection));
    const auto peer = loopback_peer_uid(fd);
    if (!peer || *peer != ::geteuid()) {
        (void)g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        return TRUE;
    }
    hand_over(state, connection);
    return TRUE;
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    return call_reporting("the media relay's accept", [&] { return accept_connection(connection, data); }, TRUE);
}

void connect_state(GSocketService* service, const char* signal, GCallback callback,
                   const std::shared_ptr<MediaRelay::State>& state) {
    g_signal_connect_data(service, signal, callback, new std::shared_ptr<MediaRelay::State>(state),
                          [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<MediaRelay::State>*>(data); },
                          static_cast<GConnectFlags>(0));
}

}  // namespace

MediaRelay::MediaRelay(SchemeHandler handler, RelayLimits limits) : state_(std::make_shared<State>()) {
    state_->limits = limits;
    state_->handler = std::move(handler);
}

MediaRelay::~MediaRelay() {
    {
        std::unique_lock calls(state_->calls);
        state_->handler = nullptr;
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->secret_by_label.clear();
    }
    std::deque<GSocketConnection*> waiting;
    {
        std::lock_guard lock(state_->pool_mutex);
        state_->closed = true;
        waiting.swap(state_->waiting);
    }
    state_->work.notify_all();
    for (auto* connection : waiting) drop(connection);
    if (service_ == nullptr) return;
    auto* service = static_cast<GSocketService*>(service_);
    g_socket_service_stop(service);
    g_socket_listener_close(G_SOCKET_LISTENER(service));
    g_object_unref(service);
}

std::string MediaRelay::address_for(const std::string& label) {
    if (!tried_) {
        tried_ = true;
        GSocketService* service = g_socket_service_new();
        GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        GSocketAddress* any_port = g_inet_socket_address_new(loopback, 0);
        GSocketAddress* bound = nullptr;
        GError* error = nullptr;
        if (g_socket_listener_add_address(G_SOCKET_LISTENER(service), any_port, G_SOCKET_TYPE_STREAM,
                                          G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &error)) {
            port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
            state_->port = port_;
            g_object_unref(bound);
            connect_state(service, "incoming", G_CALLBACK(on_incoming), state_);
            g_socket_service_start(service);
            service_ = service;
        } else {
            std::fprintf(stderr, "Tessaline Desktop Lite: local pages' media cannot play: %s\n", error->message);
            g_error_free(error);
            g_object_unref(service);
        }
        g_object_unref(any_port);
        g_object_unref(loopback);
    }
    if (port_ == 0) return {};
    std::lock_guard lock(state_->mutex);
    auto& secret = state_->secret_by_label[label];
    if (secret.empty()) secret = random_hex(16);
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + secret + "/";
}

void MediaRelay::forget(const std::string& label) {
    std::lock_guard lock(state_->mutex);
    state_->secret_by_label.erase(label);
}

}  // namespace tessaline::shell::gtk
