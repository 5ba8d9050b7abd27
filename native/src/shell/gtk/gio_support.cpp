/*
 * Makes hex secrets from OpenSSL's random bytes and lets GIO read a C++ stream. The stream adapter
 * is a small GObject class: istream_input_new creates the object, then gives it its stream and
 * byte budget, and GIO's reads draw on both until the budget or the stream runs out. The object
 * shares ownership of the stream and lets go of it in finalize.
 */
#include "shell/gtk/gio_support.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tessaline::shell::gtk {

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
        // Without randomness there is no secret key; refuse to run a bridge with a guessable one.
        std::fputs("Tessaline Desktop Lite failed to start: no random source for a secret\n", stderr);
        std::_Exit(101);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (const char c : raw) {
        // A plain char may be signed, and a negative one would index outside the table; byte 0xA7
        // gives "a7", so 16 bytes give 32 characters.
        const auto b = static_cast<unsigned char>(c);
        out += hex[b >> 4];
        out += hex[b & 0x0F];
    }
    return out;
}

namespace {

// A GInputStream over a std::istream, so that WebKit reads a local file in pieces; GIO runs
// its reads on threads of its own, never on the main thread.
struct IstreamInput {
    GInputStream parent;
    std::shared_ptr<std::istream>* stream;
    std::uint64_t remaining;
};
struct IstreamInputClass {
    GInputStreamClass parent_class;
};

G_DEFINE_TYPE(IstreamInput, istream_input, G_TYPE_INPUT_STREAM)

gssize istream_input_read(GInputStream* base, void* buffer, gsize count, GCancellable*, GError** error) {
    auto* self = reinterpret_cast<IstreamInput*>(base);
    auto& in = **self->stream;
    // With 10000 bytes remaining, reads of 8192 return 8192, then 1808, then 0, which GIO takes as
    // the end.
    count = static_cast<gsize>(std::min<std::uint64_t>(count, self->remaining));
    if (count == 0) return 0;
    in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(count));
    const auto got = in.gcount();
    self->remaining -= static_cast<std::uint64_t>(got);
    // Bytes that arrived before a failure are delivered first; the next call gets none and reports
    // the error.
    if (got == 0 && in.bad()) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the file could not be read");
        return -1;
    }
    return static_cast<gssize>(got);
}

void istream_input_finalize(GObject* object) {
    delete reinterpret_cast<IstreamInput*>(object)->stream;
    G_OBJECT_CLASS(istream_input_parent_class)->finalize(object);
}

void istream_input_class_init(IstreamInputClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = istream_input_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = istream_input_read;
}

void istream_input_init(IstreamInput* self) {
    // GObject allocates the instance without running C++ constructors, so the shared_ptr lives on
    // the heap and finalize deletes it.
    self->stream = new std::shared_ptr<std::istream>();
    self->remaining = 0;
}

}  // namespace

GInputStream* istream_input_new(std::shared_ptr<std::istream> stream, std::uint64_t length) {
    auto* self = static_cast<IstreamInput*>(g_object_new(istream_input_get_type(), nullptr));
    *self->stream = std::move(stream);
    // Counted from the stream's current position, as nothing here seeks.
    self->remaining = length;
    return G_INPUT_STREAM(self);
}

}  // namespace tessaline::shell::gtk
