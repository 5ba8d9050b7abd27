#include "shell/gtk/media_relay.hpp"

#include <gio/gio.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <shared_mutex>
#include <cstdio>
#include <utility>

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
// It runs only in documents of the local origin, srcdoc frames among them.
constexpr std::string_view script_template = R"JS((() => {
  const local = 'tessaline-local://localhost/';
  if (self.origin !== local.slice(0, -1)) return;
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
    }
    return request;
}

std::string media_relay_script(const std::string& address) {
    std::string script(script_template);
    const std::string_view mark = "@RELAY@";
    script.replace(script.find(mark), mark.size(), address);
    return script;
}

struct MediaRelay::State {
    RelayLimits limits;
    // Held shared around each call of the handler; the relay's end takes it whole, so that no
    // call starts or runs once the relay is gone and the handler's owner may be too.
    std::shared_mutex calls;
    SchemeHandler handler;
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> secret_by_label;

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
    const auto opened = state.open(request->target);
    if (!opened) return answer_plain(out, 404);
    if (request->method != "GET" && request->method != "HEAD") return answer_plain(out, 405);
    auto answered = call_handler(state, opened->first, std::string(local_origin) + "/" + opened->second, request->range);
    if (!answered) return answer_plain(out, 404);
    SchemeResponse& response = *answered;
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

gboolean on_run(GThreadedSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    auto& state = **static_cast<std::shared_ptr<MediaRelay::State>*>(data);
    serve_connection(state, connection);
    (void)g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    return TRUE;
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
    if (service_ == nullptr) return;
    auto* service = static_cast<GSocketService*>(service_);
    g_socket_service_stop(service);
    g_socket_listener_close(G_SOCKET_LISTENER(service));
    g_object_unref(service);
}

std::string MediaRelay::address_for(const std::string& label) {
    if (!tried_) {
        tried_ = true;
        GSocketService* service = g_threaded_socket_service_new(state_->limits.max_serving);
        GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        GSocketAddress* any_port = g_inet_socket_address_new(loopback, 0);
        GSocketAddress* bound = nullptr;
        GError* error = nullptr;
        if (g_socket_listener_add_address(G_SOCKET_LISTENER(service), any_port, G_SOCKET_TYPE_STREAM,
                                          G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &error)) {
            port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
            g_object_unref(bound);
            connect_state(service, "run", G_CALLBACK(on_run), state_);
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
