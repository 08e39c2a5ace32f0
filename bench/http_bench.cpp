// Request throughput and latency of the service's HTTP front and router, against a bare
// cpp-httplib server answering a fixed JSON body, with 1 and 16 concurrent clients.

#include "bench_ratio.hpp"
#include "http_server.hpp"
#include "service.hpp"
#include "sysfs_fixture.hpp"

#include <httplib.h>

#include <memory>
#include <thread>

namespace {

struct Servers {
    fixtures::SysfsTree tree;
    std::unique_ptr<vorn::Service> service;
    uint16_t vorn_port = 0;
    httplib::Server bare;
    int bare_port = 0;

    Servers() {
        tree.write(tree.root() / "sys/class/net/eth0/address", "02:00:00:00:00:01\n");
        service = std::make_unique<vorn::Service>(vorn::Environment{tree.root(), (tree.root() / "log").native(), "/nonexistent"});
        auto server = vorn::HttpServer::bind("127.0.0.1", 0);
        vorn_port = server->port();
        std::thread([s = std::move(*server), this]() mutable {
            s.serve([this](const vorn::Request& r) { return service->handle_request(r); });
        }).detach();
        bare.new_task_queue = [] { return new httplib::ThreadPool(32); };
        bare.set_tcp_nodelay(true);
        bare.Get(".*", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"data":{"mac":"02:00:00:00:00:01","vorn_version":"0.1.0"},"status":"success"})",
                            "application/json; charset=utf-8");
        });
        bare_port = bare.bind_to_any_port("127.0.0.1");
        std::thread([this] { bare.listen_after_bind(); }).detach();
    }
};

Servers& servers() {
    static Servers* s = new Servers;
    return *s;
}

void run(benchmark::State& state, int port, const char* path) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    for (auto _ : state) {
        auto r = client.Get(path);
        if (!r) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_VornInfo(benchmark::State& s) { run(s, servers().vorn_port, "/info"); }
void BM_VornBurnValues(benchmark::State& s) { run(s, servers().vorn_port, "/get_burn_values"); }
void BM_BareHttplib(benchmark::State& s) { run(s, servers().bare_port, "/info"); }

}  // namespace

BENCHMARK(BM_VornInfo)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_VornBurnValues)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_BareHttplib)->Threads(1)->Threads(16)->UseRealTime();

int main(int argc, char** argv) {
    servers();
    return bench::run_with_ratios(argc, argv,
                                  {{"BM_VornInfo", "BM_BareHttplib"}, {"BM_VornBurnValues", "BM_BareHttplib"}});
}
