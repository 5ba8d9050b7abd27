#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include <gio/gio.h>

namespace tessaline::shell::gtk {

// `bytes` random bytes as hex; ends the process when the system has no random source, since a
// guessable secret is worse than none.
[[nodiscard]] std::string random_hex(std::size_t bytes);

// A GInputStream that reads `length` bytes of `stream`.
[[nodiscard]] GInputStream* istream_input_new(std::shared_ptr<std::istream> stream, std::uint64_t length);

}  // namespace tessaline::shell::gtk
