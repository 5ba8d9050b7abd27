#pragma once

// WebKitGTK's media player loads only http(s), file, blob and data addresses, so a video or a
// sound in a page of the local scheme cannot play from that scheme. This loopback HTTP server
// carries such media: each window that may show local pages gets an address with a secret of
// its own, and every request under that address is answered by the local scheme's handler as a
// request of that window, when what it answers is a sound or a video. Without the secret, or
// under another Host than its own address, the server answers nothing but 404; a connection
// from another user of the machine is closed at once, unanswered.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace tessaline::shell::gtk {

struct RelayRequest {
    std::string method;
    std::string target;
    std::string range;
    std::string origin;
    // Every Host header, in order.
    std::vector<std::string> hosts;
};

// The request line and the headers that matter of a request head (the text before the blank
// line); nothing when it is not an HTTP/1.x request.
[[nodiscard]] std::optional<RelayRequest> parse_relay_request(std::string_view head);

// The script that sends a local page's media through the relay at `address`; it does nothing in
// a page of any other scheme.
[[nodiscard]] std::string media_relay_script(const std::string& address);

// The user whose socket is the other end of a TCP connection on this machine's loopback
// (`fd` is our end), asked of the kernel (sock_diag); nothing when it cannot tell.
[[nodiscard]] std::optional<uid_t> loopback_peer_uid(int fd);

struct RelayLimits {
    // A request head must arrive within this.
    std::chrono::seconds head_time{5};
    // A body is written for as long as the page reads it; a write that waits longer than this
    // ends the connection: a loader that stopped reading for good no longer holds a thread.
    std::chrono::seconds stalled_write{60};
    // Connections served at once, a thread each of the relay's own pool (made as needed, ended
    // after a while idle); the media a page plays at once, each a long read.
    int max_serving = 32;
    // Connections accepted while every thread serves; beyond these a new one is closed at once.
    int max_waiting = 128;
    // A thread with nothing to serve for this long ends.
    std::chrono::seconds idle_thread{30};
};

class MediaRelay {
public:
    explicit MediaRelay(SchemeHandler handler, RelayLimits limits = {});
    ~MediaRelay();
    MediaRelay(const MediaRelay&) = delete;
    MediaRelay& operator=(const MediaRelay&) = delete;

    // "http://127.0.0.1:{port}/{secret}/" for the window, the same for each call until the window
    // is forgotten; empty when the server cannot listen.
    [[nodiscard]] std::string address_for(const std::string& label);
    void forget(const std::string& label);

    struct State;

private:
    std::shared_ptr<State> state_;
    void* service_ = nullptr;
    std::uint16_t port_ = 0;
    bool tried_ = false;
};

}  // namespace tessaline::shell::gtk
