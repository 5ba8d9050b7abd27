// The store file's reader: any bytes read without a crash, and what reads is written and
// read back as the same record, in the same bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/records.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessaline;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto store = read_store_data(text);
    if (!store) return 0;
    auto bytes = write_store_data(*store);
    fuzz::check(bytes.ok(), "a store that reads is written", bytes.ok() ? "" : bytes.error());
    auto back = read_store_data(*bytes);
    fuzz::check(back.ok(), "a written store reads back", *bytes);
    fuzz::check(*back == *store, "a written store reads back as the same record", *bytes);
    auto again = write_store_data(*back);
    fuzz::check(again.ok() && *again == *bytes, "a store is written in one form", *bytes);
    return 0;
}
