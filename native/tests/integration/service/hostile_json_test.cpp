// JSON that a broken or hostile classroom service sends: the program reads it within bounds,
// treats it as the invalid answer or message it is, and keeps working afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "broadcast/connection_task.hpp"
#include "broadcast/service.hpp"
#include "service/menu_sync.hpp"
#include "simulator/simulator.hpp"
#include "simulator/trusted_authority.hpp"
#include "support/eventually.hpp"
#include "support/fakes.hpp"
#include "support/service_client.hpp"
#include "support/sandbox.hpp"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using test::code_id;
constexpr const char* item_id = "0b9f7a52-4a52-4c1e-9f3e-2f1c7c1f4a10";
constexpr std::size_t mib = std::size_t{1} << 20;

// Peak resident memory of this process (VmHWM), in bytes.
std::size_t peak_resident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    ADD_FAILURE() << "no VmHWM in /proc/self/status";
    return 0;
}

// Sets the peak back to what is resident now (Linux 4.0 and later); returns that.
std::size_t reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return peak_resident();
}

// An application over the fake shell whose requests really go to the simulator.
struct Client : test::ClientGround, test::ServiceClient {
    explicit Client(const std::string& base_url) : test::ServiceClient(shell, base_url, base_url) {}
};

class HostileJsonTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim_.emplace(sim::TrustedAuthority::get().issue().value());
        ASSERT_TRUE(sim_->start().ok());
        sim_->classroom().add_account({.code = "TS-AAAAAA-BBBBBB-CCCCCC-DDDDDD",
                                       .code_id = code_id,
                                       .menu = {{"items", json::array({{{"id", item_id},
                                                                         {"title", "课表"},
                                                                         {"url", "https://example.com/"},
                                                                         {"color", "#245cff"}}})}}});
        client_.emplace(sim_->base_url());
        const auto cookie = sim_->classroom().open_session(code_id);
        ASSERT_TRUE(cookie);
        auto hold = app().shared.lock();
        hold->storePath = client_->sandbox.path() / "desktop.json";
        hold->session = *cookie;
        hold->authenticated = true;
        hold->store.codeId = code_id;
        hold->store.deviceId = "6f1c2a9e-3b7d-4e0f-8a51-2d9c4b7e1f30";
        hold->store.deviceName = "教室 1";
    }
    // The tasks stop before the simulator does.
    void TearDown() override {
        client_.reset();
        sim_.reset();
    }

    App& app() { return client_->app; }
    sim::Simulator& sim() { return *sim_; }

    Result<FrontState> sync() { return test::await_on(client_->runtime, sync_menu(app())); }

    std::optional<sim::Simulator> sim_;
    std::optional<Client> client_;
};

struct MenuCase {
    const char* name;
    std::function<std::string()> body;
};

void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.name; }

class MenuAnswerTest : public HostileJsonTest, public ::testing::WithParamInterface<MenuCase> {};

// A 200 answer that is no menu: "菜单响应无效", the cookie and the stored menu stay, the peak
// resident memory grows by at most 32 MiB and six times the answer (the simulator in this
// process holds the answer too), and the next good answer is applied.
TEST_P(MenuAnswerTest, IsRefusedWithinBoundsAndTheNextMenuApplies) {
    const std::string body = GetParam().body();
    const std::size_t bound = 32 * mib + 6 * body.size();
    sim().set_answer("/api/desktop/menu", sim::Answer::text(200, body));
    const std::size_t before = reset_peak();
    const auto refused = sync();
    const std::size_t growth = peak_resident() - before;
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), menu_invalid_text);
    EXPECT_LE(growth, bound) << "peak grew by " << growth / mib << " MiB for " << body.size() << " bytes";
    EXPECT_FALSE(app().shared.lock()->session.empty());
    EXPECT_TRUE(app().shared.lock()->store.menu.empty());

    sim().clear_handler("/api/desktop/menu");
    const auto applied = sync();
    ASSERT_TRUE(applied.ok()) << applied.error();
    const auto menu = app().shared.lock()->store.menu;
    ASSERT_EQ(menu.size(), 1u);
    EXPECT_EQ(menu.front().id, item_id);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, MenuAnswerTest,
    ::testing::Values(MenuCase{"NestedArrays20000", [] { return std::string(20'000, '[') + std::string(20'000, ']'); }},
                      MenuCase{"ZerosArray15MB",
                               [] {
                                   std::string body = "[0";
                                   while (body.size() < 15'000'000) body += ",0";
                                   return body + "]";
                               }}),
    [](const ::testing::TestParamInfo<MenuCase>& info) { return std::string(info.param.name); });

using test::eventually;

// A notice nested 100,000 deep (200 KB) is a message the channel cannot use: the attempt fails
// with "广播消息格式无效", nothing of it reaches the page, and after the reconnection the next
// notice is acknowledged and drained.
TEST_F(HostileJsonTest, NoticeNestedTooDeep) {
    const auto statuses = [&] {
        std::vector<std::string> out;
        for (const auto& e : client_->shell.events()) {
            if (e.name == broadcast::status_event) out.push_back(e.payload);
        }
        return out;
    };
    const auto count = [&](const std::string& detail) {
        std::size_t n = 0;
        for (const auto& s : statuses()) n += json::parse(s).at("detail") == detail ? 1 : 0;
        return n;
    };
    const auto acknowledged = [&](const std::string& id) {
        const std::string ack = R"({"id":")" + id + R"(","status":"received","type":"ack"})";
        for (const auto& f : sim().channel().frames()) {
            if (f.kind == sim::FrameKind::text && f.payload == ack) return true;
        }
        return false;
    };
    const auto drained_ids = [&] {
        auto drained = broadcast::broadcast_drain(app());
        EXPECT_TRUE(drained.ok());
        std::vector<std::string> ids;
        for (const auto& m : json::parse(drained.ok() ? *drained : "[]")) {
            if (m.value("type", "") == "text") ids.push_back(m.value("id", ""));
        }
        return ids;
    };
    constexpr const char* online = "教室已在线，可接收广播";

    broadcast::Timings brisk;
    brisk.tick = 20ms;
    broadcast::spawn_broadcast_task(app(), brisk);
    ASSERT_TRUE(eventually([&] { return count(online) >= 1; }));

    const std::string deep_id = "5d2b8c9e-1f3a-4b6c-8d7e-9f0a1b2c3d4e";
    const std::string deep = R"({"type":"text","id":")" + deep_id + R"(","text":"深","payload":)" +
                             std::string(100'000, '[') + std::string(100'000, ']') + "}";
    const std::size_t before = reset_peak();
    sim().channel().send_text(deep);
    EXPECT_TRUE(eventually([&] { return count("广播消息格式无效") >= 1; }));
    EXPECT_TRUE(drained_ids().empty());
    EXPECT_FALSE(acknowledged(deep_id));

    ASSERT_TRUE(eventually([&] { return count(online) >= 2; }));
    const std::string next_id = "7e3c9d0f-2a4b-4c5d-9e6f-0a1b2c3d4e5f";
    sim().channel().send_text(R"({"type":"text","id":")" + next_id + R"(","text":"下课"})");
    EXPECT_TRUE(eventually([&] { return acknowledged(next_id); }));
    EXPECT_EQ(drained_ids(), std::vector<std::string>{next_id});
    const std::size_t growth = peak_resident() - before;
    EXPECT_LE(growth, 32 * mib) << "peak grew by " << growth / mib << " MiB";
}

}  // namespace
}  // namespace tessaline
