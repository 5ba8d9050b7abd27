// The channel's text frames, several to an input (split at byte 0xFF, which JSON text never
// holds): each is read with its nesting limit and handed to the page's queue, and the queue
// always drains as one JSON array within its caps. The iterative writer writes what
// nlohmann's own writer does.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_document.hpp"
#include "broadcast/service.hpp"
#include "fuzz/fuzz_support.hpp"
#include "support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessaline;
    static fuzz::FuzzApp fixture;
    App& app = fixture.app;

    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (true) {
        const auto cut = rest.find('\xFF');
        const std::string_view frame = rest.substr(0, cut);
        if (const auto tree = test::parse_tree(frame)) {
            const std::string written = json::write_tree(*tree);
            fuzz::check(written == tree->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                        "the iterative writer writes what dump writes", written);
        }
        const auto kind = broadcast::read_text_frame(app, frame);
        fuzz::check((kind == broadcast::TextFrame::invalid) == !json::well_formed(frame),
                    "a frame is invalid exactly when it is no JSON value within the limit");
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }

    auto drained = broadcast::broadcast_drain(app);
    fuzz::check(drained.ok(), "the queue drains");
    const auto list = test::parse_tree(*drained);
    fuzz::check(list && list->is_array(), "a drain is one JSON array", *drained);
    fuzz::check(list->size() <= broadcast::inbox_limit, "a drain holds at most 32 messages", *drained);
    for (const auto& message : *list) {
        const auto type = message.find("type");
        if (type == message.end() || *type != "text") continue;
        const auto expires = message.find("expires");
        fuzz::check(expires != message.end() && expires->is_number_integer(), "a notice carries its expiry", *drained);
    }
    {
        auto hold = app.broadcast.state.lock();
        fuzz::check(hold->outbox.size() <= broadcast::outbox_limit, "at most 64 acknowledgements wait");
        hold->outbox.clear();
    }
    fixture.shell.run_posted();
    fixture.shell.clear_log();
    return 0;
}
