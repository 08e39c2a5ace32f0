// Request throughput of the service's HTTP front and router, against a bare cpp-httplib server
// answering a fixed JSON body, with 1, 16 and 256 concurrent keep-alive connections. The
// service runs as in production: the devices initialised over fixture boards, so that
// "/get_burn_values" reads the sensors, and the JSON log file installed, so that every request
// writes its log line. The baseline is tuned not to reconnect: unlimited keep-alive, a large
// backlog, a thread for every connection.

#include "bench_ratio.hpp"
#include "board_devices.hpp"
#include "common/log.hpp"
#include "common/log_outputs.hpp"
#include "fake_kernel.hpp"
#include "http_server.hpp"
#include "service.hpp"
#include "sysfs_fixture.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kMostConnections = 256;

// Holds both servers and the fixtures they read; it is built once and never destroyed, so the
// detached server threads can keep using it.
struct Servers {
    fixtures::SysfsTree tree;
    fake_kernel::FakeKernel fk;
    std::unique_ptr<vorn::Service> service;
    uint16_t vorn_port = 0;
    httplib::Server bare;
    int bare_port = 0;

    Servers() {
        // Raised before any socket is opened: the largest run holds 256 client connections plus
        // the servers' ends of them.
        vorn::raise_descriptor_limit();
        tree.add_cpu_and_gpu();
        tree.write(tree.root() / "sys/class/net/eth0/address", "02:00:00:00:00:01\n");
        json devices = json::array();
        // Two boards, each with its own PCI function, i2c bus and video node, so
        // "/get_burn_values" has two sets of sensors to read.
        for (const auto& [name, bus, video] :
             {std::tuple{"0000:01:00.0", "i2c-3", "video0"}, {"0000:02:00.0", "i2c-4", "video1"}}) {
            const auto board = tree.add_pci_function(name, {"0x1e7c", "0x7311", "4\n", "5.0 GT/s PCIe\n"});
            tree.add_xadc(board, "xadc", "0", "40000", "1");
            tree.add_iic(board, "iic", bus, "41000");
            tree.add_packer(board, "packer", {video});
            for (auto& d : bench::board_devices(std::string("/dev/") + video, std::string("/dev/") + bus,
                                                "IMX420 Bayer", {{"formats", json::array()}}))
                devices.push_back(d);
        }
        // The devices of both boards go to the fake kernel in one load.
        fk.load({{"devices", devices}});
        const auto log = tree.root() / "vorn-server.log";
        // The JSON-lines sink is installed at Trace before the service is built, so every request
        // writes its log line from the first one on.
        auto file = common::log::open_log_file(log.native());
        if (!file) throw std::runtime_error(file.error().display());
        common::log::set_sink(std::make_shared<common::log::JsonLinesSink>(std::move(*file)));
        common::log::set_max_level(common::log::Level::Trace);

        service = std::make_unique<vorn::Service>(vorn::Environment{tree.root(), log.native(), "/nonexistent"});
        // The boards' check that initialisation waits for: a stand-in that succeeds.
        const auto bin = tree.root() / "bin";
        // A shell script that exits 0, made owner-executable, named as the program initialisation
        // runs.
        fs::create_directories(bin);
        std::ofstream(bin / "zelk-production-init-afe") << "#!/bin/sh\nexit 0\n";
        fs::permissions(bin / "zelk-production-init-afe", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        setenv("PATH", (bin.native() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        service->init_devices();
        // Only the exact ready body passes; anything else stops the benchmark before any
        // measurement.
        if (service->handle_request({"/ready", "127.0.0.1:1"}).body != R"({"data":true,"status":"success"})")
            throw std::runtime_error("the devices did not become ready");

        // Port 0 lets the system choose a free port, read back with port().
        auto server = vorn::HttpServer::bind("127.0.0.1", 0);
        vorn_port = server->port();
        // The server is moved into a detached thread; `this` stays valid because servers() never
        // deletes its Servers.
        std::thread([s = std::move(*server), this]() mutable {
            s.serve([this](const vorn::Request& r) { return service->handle_request(r); });
        }).detach();

        bare.new_task_queue = [] { return new httplib::ThreadPool(kMostConnections + 16); };
        // With no keep-alive limit, a client connection is never closed after some number of
        // requests.
        bare.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
        bare.set_tcp_nodelay(true);
        bare.Get(".*", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"data":{"mac":"02:00:00:00:00:01","vorn_version":"0.1.0"},"status":"success"})",
                            "application/json; charset=utf-8");
        });
        // The packaged library is compiled with a backlog of 5: listening again on its socket
        // raises it.
        int listener = -1;
        // The callback records the descriptor of the socket it is given, so the listen below can
        // be called again on it.
        bare.set_socket_options([&listener](int sock) {
            httplib::default_socket_options(sock);
            listener = sock;
        });
        // bind_to_any_port returns the port the system chose.
        bare_port = bare.bind_to_any_port("127.0.0.1");
        ::listen(listener, SOMAXCONN);
        std::thread([this] { bare.listen_after_bind(); }).detach();
    }
};

Servers& servers() {
    // Built on the first call and never deleted, so the detached server threads never outlive it.
    static Servers* s = new Servers;
    return *s;
}

void run(benchmark::State& state, int port, const char* path) {
    // Each benchmark thread gets its own client, so Threads(N) means N concurrent keep-alive
    // connections.
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    client.set_read_timeout(30);
    for (auto _ : state) {
        auto r = client.Get(path);
        if (!r || r->status != 200) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(r);
    }
    // One item per request, so items per second is the request rate.
    state.SetItemsProcessed(state.iterations());
}

void BM_VornInfo(benchmark::State& s) { run(s, servers().vorn_port, "/info"); }
void BM_VornBurnValues(benchmark::State& s) { run(s, servers().vorn_port, "/get_burn_values"); }
void BM_BareHttplib(benchmark::State& s) { run(s, servers().bare_port, "/info"); }

}  // namespace

// UseRealTime makes the recorded time per iteration wall time, which is what run_with_ratios
// divides.
BENCHMARK(BM_VornInfo)->Threads(1)->Threads(16)->Threads(kMostConnections)->UseRealTime();
BENCHMARK(BM_VornBurnValues)->Threads(1)->Threads(16)->Threads(kMostConnections)->UseRealTime();
BENCHMARK(BM_BareHttplib)->Threads(1)->Threads(16)->Threads(kMostConnections)->UseRealTime();

int main(int argc, char** argv) {
    // Builds both servers once, before any benchmark runs, so that setup falls outside every
    // measurement.
    servers();
    // Both routes are measured against the same bare server answering a fixed body.
    return bench::run_with_ratios(argc, argv,
                                  {{"BM_VornInfo", "BM_BareHttplib"}, {"BM_VornBurnValues", "BM_BareHttplib"}});
}
