// Our parser's side of the comparison: the same JSON array on standard input, one JSON string
// (the href) or null a line.

#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "net/url.hpp"

int main() {
    const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    const auto inputs = nlohmann::json::parse(text);
    for (const auto& input : inputs) {
        const auto url = tessaline::net::parse_url(input.get<std::string>());
        const nlohmann::json line = url ? nlohmann::json(url->href()) : nlohmann::json(nullptr);
        std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
}
