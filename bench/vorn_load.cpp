// A load run of the real vorn-dut: the binary in private namespaces over two fixture boards (as
// its black-box tests run it), 256 keep-alive clients asking the mixed read routes in a closed
// loop while a burn started through "/start_burn" runs, and a group of slow clients trickling
// their request heads a byte at a time. It prints the request rate, p50 and p99 latency per
// route and the service's threads, descriptors and resident memory before, during and after,
// and exits 1 when a reply did not parse, the service died, its threads or descriptors did not
// come back to where they started, or its memory kept growing. Needs root;
// scripts/load-vorn-dut.sh builds and runs it.
//
// One epoll loop per worker thread, plain sockets: the clients must cost less than the server
// they measure, so that the figures are the service's.

#include "board_devices.hpp"
#include "sandbox.hpp"
#include "stand_ins.hpp"
#include "testing/proc_stat.hpp"
#include "testing/raw_http.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Each client cycles through this order, starting at its own index modulo five, so the routes get
// about equal shares.
constexpr std::array<const char*, 5> kRoutes = {"/info", "/ready", "/get_burn_values", "/camera_info",
                                                "/check_pci_links"};
// Must stay the position of "/get_burn_values" in kRoutes; check_reply picks its checks by this
// index.
constexpr size_t kBurnValues = 2;  // the index of "/get_burn_values"
// Also the number of entries expected in "afe_info" of a "/camera_info" reply.
constexpr size_t kBoards = 2;
// The service's deadline for a whole request head (ServerConfig::head_deadline).
constexpr auto kHeadDeadline = std::chrono::seconds(10);
// Growth of the anonymous memory from the middle of the run to its peak that counts as a leak.
constexpr long kMemoryGrowthKib = 16 * 1024;
// A reply slower than this counts as lost.
constexpr auto kReplyTimeout = std::chrono::seconds(10);

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- the machine

// Boards on buses 1 and 2 with camera, XADC, LM73 and EEPROM; the CPU and GPU sensors; a kernel log.
json build_machine() {
    auto& tree = sandbox::sysfs();
    tree.add_cpu_and_gpu();
    json devices = json::array();
    for (size_t i = 0; i < kBoards; ++i) {
        // Board i = 0 gets function 0000:01:00.0, bus i2c-3 and video0; i = 1 gets 0000:02:00.0,
        // i2c-4 and video1.
        const auto board =
            tree.add_pci_function(fmt::format("0000:0{}:00.0", i + 1), {"0x1e7c", "0x7311", "4\n", "5.0 GT/s PCIe\n"});
        tree.add_xadc(board, "xadc", "0", "40000", "1");
        tree.add_iic(board, "iic", fmt::format("i2c-{}", 3 + i), "41000");
        tree.add_packer(board, "packer", {fmt::format("video{}", i)});
        // Five 4096-byte buffers, with a frame every 3333 us.
        const json camera = {{"buffers", {{"max", 5}, {"length", 4096}}},
                             {"frames", {{"period_us", 3333}, {"size", 4096}, {"fill", 7}}}};
        for (auto& device : bench::board_devices(fmt::format("/dev/video{}", i), fmt::format("/dev/i2c-{}", 3 + i),
                                                 "IMX290 Mono", camera))
            devices.push_back(std::move(device));
    }
    devices.push_back({{"kind", "kmsg"}, {"path", "/dev/kmsg"}, {"records", {"6,1,5,-;Linux version 6.1\n"}}});
    return devices;
}

// ---- replies

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct Parsed {
    // Incomplete is the default, so an empty Parsed{} means more bytes are needed.
    enum Kind { Incomplete, Done, Bad } kind = Incomplete;
    size_t length = 0;  // Done: bytes of the reply
    Reply reply;
    std::string why;  // Bad
};

// One HTTP/1.1 reply framed by Content-Length at the front of `in`.
Parsed parse_reply(std::string_view in) {
    const size_t end = in.find("\r\n\r\n");
    // With no blank line yet, the head is still arriving; past 64 KiB it is rejected, so a head
    // that never ends cannot grow the buffer without limit.
    if (end == std::string_view::npos)
        return in.size() > 64 * 1024 ? Parsed{Parsed::Bad, 0, {}, "head over 64 KiB"} : Parsed{};
    auto bad = [](std::string why) { return Parsed{Parsed::Bad, 0, {}, std::move(why)}; };
    Reply reply;
    const std::string_view head = in.substr(0, end);
    std::optional<size_t> length;
    bool first = true;
    // The head was cut before its final CRLF, so the last line ends at head.size(); "<=" reads it,
    // and pos then passes the end. An empty head still yields one empty line, which fails the
    // status line check.
    for (size_t pos = 0; pos <= head.size();) {
        size_t eol = head.find("\r\n", pos);
        if (eol == std::string_view::npos) eol = head.size();
        const std::string_view line = head.substr(pos, eol - pos);
        pos = eol + 2;
        // Splitting on CRLF can still leave a lone CR or LF inside a line; any is rejected.
        if (line.find_first_of("\r\n") != std::string_view::npos) return bad("bare CR or LF in the head");
        if (first) {
            first = false;
            // "HTTP/1.1 200 OK"
            if (line.size() < 14 || !line.starts_with("HTTP/1.1 ") || line[12] != ' ' ||
                !std::all_of(line.begin() + 9, line.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }))
                return bad(fmt::format("status line '{}'", line));
            // From the three digits checked above; "HTTP/1.1 200 OK" gives 200. The size of at
            // least 14 requires a reason phrase of at least one character.
            reply.status = std::stoi(std::string(line.substr(9, 3)));
            continue;
        }
        const size_t colon = line.find(':');
        // An empty name, or space or tab before the colon, is rejected.
        if (colon == 0 || colon == std::string_view::npos || line[colon - 1] == ' ' || line[colon - 1] == '\t')
            return bad(fmt::format("header line '{}'", line));
        std::string name(line.substr(0, colon));
        // Lower-cased so the lookups of "content-length", "date" and "content-type" match any
        // case.
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        if (name == "content-length") {
            // At most 12 digits, so stoull below cannot overflow.
            if (value.empty() || value.size() > 12 ||
                !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; }))
                return bad(fmt::format("Content-Length '{}'", value));
            // Caught here with its own message, before the general repeated-header check would
            // also reject it.
            if (length) return bad("two Content-Length fields");
            length = std::stoull(std::string(value));
        }
        // Each header name may appear once; a second one rejects the whole reply.
        if (!reply.headers.emplace(std::move(name), value).second)
            return bad(fmt::format("repeated header '{}'", line));
    }
    if (!length) return bad("no Content-Length");
    // The body is not all here yet: a head ending at 100 with length 50 needs 154 bytes.
    if (in.size() < end + 4 + *length) return {};
    reply.body = std::string(in.substr(end + 4, *length));
    // length is the bytes this reply used, so callers can tell whether more bytes followed it.
    return {Parsed::Done, end + 4 + *length, std::move(reply), {}};
}

// What the burn looked like through the "/get_burn_values" replies.
struct BurnSeen {
    // running and stopped count replies by their "running" flag; gpu_times sums the lengths of
    // their "gpu_times" arrays.
    uint64_t running = 0, stopped = 0, gpu_times = 0;
    std::vector<std::string> errors;
};

// Empty when the reply is what the route gives on a ready machine; otherwise what is wrong.
std::string check_reply(size_t route, const Reply& reply, BurnSeen& burn) {
    // The checks run in order and the first failure is returned; bodies are cut to 200 characters.
    if (reply.status != 200) return fmt::format("status {}: {}", reply.status, reply.body.substr(0, 200));
    if (!reply.headers.contains("date")) return "no Date header";
    const auto type = reply.headers.find("content-type");
    if (type == reply.headers.end() || type->second != "application/json; charset=utf-8") return "not a JSON reply";
    // Parsing without exceptions returns a discarded value on bad JSON.
    json body = json::parse(reply.body, nullptr, false);
    if (body.is_discarded()) return "body is not JSON: " + reply.body.substr(0, 200);
    // The envelope must have exactly the two keys "status" and "data".
    if (!body.is_object() || body.size() != 2 || body.value("status", "") != "success" || !body.contains("data"))
        return "not a success envelope: " + reply.body.substr(0, 200);
    // Taken non-const so that operator[] on a missing key inserts null and the comparisons fail
    // rather than throw; is_object() is tested first, so it is never applied to a non-object.
    json& data = body["data"];
    const std::string route_name = kRoutes[route];
    bool good = true;
    if (route_name == "/info") {
        good = data.is_object() && data["mac"] == "02:00:00:00:00:01" && data["vorn_version"].is_string();
    } else if (route_name == "/ready") {
        good = data == true;
    } else if (route_name == "/get_burn_values") {
        good = data.is_object() && data["running"].is_boolean() && data["values"].is_object() &&
               data["values"]["CPU"].is_number() && data["values"]["GPU"].is_number() && data["gpu_times"].is_array() &&
               (data["error"].is_null() || data["error"].is_string());
        if (good) {
            // Adds one to running or stopped, as the reply's flag says.
            ++(data["running"].get<bool>() ? burn.running : burn.stopped);
            burn.gpu_times += data["gpu_times"].size();
            if (data["error"].is_string()) burn.errors.push_back(data["error"].get<std::string>());
        }
    } else if (route_name == "/camera_info") {
        // The element [0] is read only after the size check has passed.
        good = data.is_object() && data["afe_info"].is_array() && data["afe_info"].size() == kBoards &&
               data["afe_info"][0]["sensor_name"] == "IMX290 Mono";
    } else if (route_name == "/check_pci_links") {
        // On a ready machine the route's data is null.
        good = data.is_null();
    }
    return good ? "" : "unexpected data: " + reply.body.substr(0, 200);
}

// ---- what every client thread adds up

struct Tally {
    // Guards every member; client threads take it for a fault and when merging their totals at the
    // end.
    std::mutex mutex;
    // Microseconds in 32 bits hold about 71 minutes, far above the reply timeout.
    std::array<std::vector<uint32_t>, kRoutes.size()> micros;  // latencies of good replies
    uint64_t bad = 0;
    // Only the first eight faults are kept as text; bad counts all of them.
    std::vector<std::string> samples;  // the first few faults
    BurnSeen burn;

    void fault(std::string what) {
        std::lock_guard lock(mutex);
        ++bad;
        if (samples.size() < 8) samples.push_back(std::move(what));
    }
};

// `extra` goes before the closing blank line. There is no Connection header, so under HTTP/1.1 the
// connection stays open.
std::string request(size_t route, std::string_view extra = "") {
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n{}\r\n", kRoutes[route], extra);
}

// A connected socket to the service, or -1.
int connect_service() {
    // The service's port in the sandbox, as in the Host header of every request.
    const int fd = test_helpers::connect_loopback(8080);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

using test_helpers::send_text;

// One request on a connection of its own, for the run's own steps; the reply, or why there is none.
std::expected<Reply, std::string> fetch(const std::string& path) {
    // A connection of its own with "Connection: close", so it does not disturb the clients'
    // keep-alive connections.
    const int fd = connect_service();
    if (fd < 0) return std::unexpected(std::string("cannot connect: ") + std::strerror(errno));
    std::string in;
    const bool sent =
        send_text(fd, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n", path));
    const auto until = Clock::now() + kReplyTimeout;
    Parsed parsed;
    // Stops at a complete or bad reply, at the timeout, on a failed send, or when the peer closes.
    while (sent && (parsed = parse_reply(in)).kind == Parsed::Incomplete && Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        // Polls in 100 ms steps so the timeout is checked even when nothing arrives.
        if (::poll(&p, 1, 100) <= 0) continue;
        char chunk[16384];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        in.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    if (parsed.kind == Parsed::Done) return parsed.reply;
    return std::unexpected(parsed.kind == Parsed::Bad ? parsed.why : std::string("no whole reply"));
}

// ---- the keep-alive clients

struct Client {
    // fd is -1 while the client has no connection; `in` gathers the reply owed; `sent` is when its
    // last request went out.
    int fd = -1;
    size_t route = 0;
    std::string in;
    Clock::time_point sent;
};

// Clients [first, first + count), each asking one route after another until `stop`, then
// waiting for the replies still owed.
void run_clients(size_t first, size_t count, std::atomic<size_t>& connected, const std::atomic<bool>& go,
                 const std::atomic<bool>& stop, Tally& tally) {
    // One epoll set per worker thread for all its clients.
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Client> clients(count);
    std::array<std::vector<uint32_t>, kRoutes.size()> micros;
    // Reserved up front so recording a latency rarely reallocates during the run.
    for (auto& m : micros) m.reserve(1 << 18);
    BurnSeen burn;
    // Registers the connection with the client's index as event data, so each event maps straight
    // back to its client.
    auto open = [&](size_t i) {
        Client& c = clients[i];
        c.fd = connect_service();
        c.in.clear();
        if (c.fd < 0) return false;
        epoll_event event{EPOLLIN, {.u64 = i}};
        return ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &event) == 0;
    };
    // Closing the descriptor also removes it from the epoll set.
    auto drop = [&](size_t i) {
        ::close(clients[i].fd);
        clients[i].fd = -1;
    };
    // The time is taken before the send, so latency includes writing the request.
    auto ask = [&](size_t i) {
        Client& c = clients[i];
        c.sent = Clock::now();
        if (!send_text(c.fd, request(c.route))) {
            tally.fault(fmt::format("{}: the request could not be sent", kRoutes[c.route]));
            drop(i);
        }
    };
    for (size_t i = 0; i < count; ++i) {
        // Starting routes are spread by global client index, so with 256 clients the five routes
        // start about evenly.
        clients[i].route = (first + i) % kRoutes.size();
        if (!open(i)) tally.fault(fmt::format("client {} cannot connect: {}", first + i, std::strerror(errno)));
    }
    // Counts threads, not clients: main waits for every worker, so all connections are open before
    // go.
    ++connected;
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // After go, every connected client sends its first request at once.
    for (size_t i = 0; i < count; ++i)
        if (clients[i].fd >= 0) ask(i);
    std::optional<Clock::time_point> drain_until;
    std::array<epoll_event, 64> events;
    for (;;) {
        size_t waiting = 0;
        for (const auto& c : clients) waiting += c.fd >= 0;
        // The first pass after stop sets a drain deadline, giving replies still owed up to
        // kReplyTimeout.
        if (stop && !drain_until) drain_until = Clock::now() + kReplyTimeout;
        // Ends once no client holds a connection, or when the drain time runs out.
        if (waiting == 0 || (drain_until && Clock::now() >= *drain_until)) break;
        // Waits at most 100 ms, so stop and the per-client timeouts are checked regularly.
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int e = 0; e < n; ++e) {
            const size_t i = events[e].data.u64;
            Client& c = clients[i];
            if (c.fd < 0) continue;
            char chunk[16384];
            const ssize_t got = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
            // A readiness report with no data yet, or an interrupted recv, is skipped until the
            // next event.
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // The connection ended or failed before a reply: a fault; the client reconnects and
            // asks again unless the run is stopping.
            if (got <= 0) {
                tally.fault(fmt::format("{}: the connection closed before the reply ({})", kRoutes[c.route],
                                        got < 0 ? std::strerror(errno) : "end of stream"));
                drop(i);
                if (!stop && open(i)) ask(i);
                continue;
            }
            c.in.append(chunk, static_cast<size_t>(got));
            const Parsed parsed = parse_reply(c.in);
            if (parsed.kind == Parsed::Incomplete) continue;
            const auto took = Clock::now() - c.sent;
            // Each connection has one request outstanding, so bytes past the reply cannot belong
            // to another reply and count as a fault.
            if (parsed.kind == Parsed::Bad || parsed.length != c.in.size()) {
                tally.fault(fmt::format("{}: {}", kRoutes[c.route],
                                        parsed.kind == Parsed::Bad ? parsed.why : "bytes after the reply"));
                drop(i);
                if (!stop && open(i)) ask(i);
                continue;
            }
            c.in.clear();
            // A good reply records its latency; a wrong one counts only as a fault, and the
            // connection is kept.
            if (auto why = check_reply(c.route, parsed.reply, burn); !why.empty())
                tally.fault(fmt::format("{}: {}", kRoutes[c.route], why));
            else
                micros[c.route].push_back(
                    static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
            // The next request on this connection asks the next route in kRoutes.
            c.route = (c.route + 1) % kRoutes.size();
            // After stop, a client whose reply has arrived is closed, so `waiting` reaches zero
            // once every owed reply is in.
            if (stop)
                drop(i);
            else
                ask(i);
        }
        const auto now = Clock::now();
        for (size_t i = 0; i < count; ++i)
            if (clients[i].fd >= 0 && now - clients[i].sent > kReplyTimeout) {
                tally.fault(fmt::format("{}: no reply within {} s", kRoutes[clients[i].route], kReplyTimeout.count()));
                drop(i);
                if (!stop && open(i)) ask(i);
            }
    }
    // Clients still owed a reply when the drain ended count as faults.
    for (size_t i = 0; i < count; ++i)
        if (clients[i].fd >= 0) {
            tally.fault(fmt::format("{}: still no reply when the run ended", kRoutes[clients[i].route]));
            drop(i);
        }
    ::close(ep);
    // Merged once, under the lock, so the hot loop above never contends for it.
    std::lock_guard lock(tally.mutex);
    for (size_t r = 0; r < kRoutes.size(); ++r)
        tally.micros[r].insert(tally.micros[r].end(), micros[r].begin(), micros[r].end());
    tally.burn.running += burn.running;
    tally.burn.stopped += burn.stopped;
    tally.burn.gpu_times += burn.gpu_times;
    tally.burn.errors.insert(tally.burn.errors.end(), burn.errors.begin(), burn.errors.end());
}

// ---- the slow clients

struct SlowTally {
    uint64_t answered = 0;                 // trickled heads that got their whole reply
    uint64_t cut = 0;                      // too slow heads the service closed at its deadline
    // cut_first starts far above any real value, so the first cut sets it.
    double cut_first = 1e9, cut_last = 0;  // seconds from a cut head's first byte to the close
};

// Half trickle a head a byte every 50 ms and must be answered; the other half a byte every
// 500 ms, which runs past the service's head deadline, and must be closed then without a reply.
void run_slow_clients(size_t count, const std::atomic<bool>& stop, Tally& tally, SlowTally& slow) {
    struct Slow {
        int fd = -1;
        // Clients at even indices are patient; those at odd indices are too slow.
        bool patient;  // answered in time
        size_t route = 0;
        std::string head;
        size_t next = 0;  // bytes of head sent
        Clock::time_point first_byte, due;
        std::string in;
    };
    std::vector<Slow> clients(count);
    auto start = [&](Slow& s) {
        s.fd = connect_service();
        // A plain head is 44 bytes for "/info" and 55 for "/check_pci_links", about 2.2 to 2.75 s
        // at 50 ms a byte. The padding adds 61 bytes, so a slow head of at least 105 bytes would
        // take over 52 s at 500 ms a byte, well past the 10 s deadline.
        s.head = s.patient ? request(s.route) : request(s.route, "X-Padding: " + std::string(48, 'p') + "\r\n");
        s.next = 0;
        s.in.clear();
        // Due now, so the first byte goes out on the next pass.
        s.due = Clock::now();
        // A failed connect leaves fd at -1, and the next pass tries again.
        if (s.fd < 0) tally.fault(fmt::format("a slow client cannot connect: {}", std::strerror(errno)));
    };
    for (size_t i = 0; i < count; ++i) {
        clients[i].patient = i % 2 == 0;
        clients[i].route = i % kRoutes.size();
        start(clients[i]);
    }
    const auto gap = [](const Slow& s) { return std::chrono::milliseconds(s.patient ? 50 : 500); };
    BurnSeen ignored;
    // Runs until stop, with no drain: requests still open are simply closed at the end.
    while (!stop) {
        std::vector<pollfd> fds;
        // Rebuilt every pass, in the same order as clients; poll ignores entries whose fd is -1.
        for (const auto& s : clients) fds.push_back({s.fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 10);
        for (size_t i = 0; i < count; ++i) {
            Slow& s = clients[i];
            if (s.fd < 0) {
                start(s);
                continue;
            }
            // Any reported event, including a hang-up or an error, leads to the recv below.
            if (fds[i].revents) {
                char chunk[16384];
                const ssize_t got = ::recv(s.fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (got <= 0) {
                    const double after = seconds_since(s.first_byte);
                    const double deadline = std::chrono::duration<double>(kHeadDeadline).count();
                    // Counts as cut only for an impatient client with its head unfinished, closed
                    // 9.5 to 13 s after its first byte; any other close is a fault.
                    if (!s.patient && s.next < s.head.size() && after > deadline - 0.5 && after < deadline + 3) {
                        ++slow.cut;
                        slow.cut_first = std::min(slow.cut_first, after);
                        slow.cut_last = std::max(slow.cut_last, after);
                    } else {
                        tally.fault(
                            fmt::format("slow client: closed {:.1f} s after the first byte, {} of {} bytes sent", after,
                                        s.next, s.head.size()));
                    }
                    ::close(s.fd);
                    start(s);
                    continue;
                }
                s.in.append(chunk, static_cast<size_t>(got));
                // Bytes that arrive before the whole head was sent mean the service answered
                // early, which is a fault.
                if (s.next < s.head.size()) {
                    tally.fault(fmt::format("slow client: {} bytes came back before the head ended", s.in.size()));
                    ::close(s.fd);
                    start(s);
                    continue;
                }
                const Parsed parsed = parse_reply(s.in);
                if (parsed.kind == Parsed::Incomplete) continue;
                // The slow clients' burn figures go to a throwaway tally, so only keep-alive
                // replies feed the burn report.
                std::string why = parsed.kind == Parsed::Bad ? parsed.why : check_reply(s.route, parsed.reply, ignored);
                if (why.empty() && parsed.length != s.in.size()) why = "bytes after the reply";
                if (!why.empty())
                    tally.fault(fmt::format("slow client {}: {}", kRoutes[s.route], why));
                else
                    ++slow.answered;
                ::close(s.fd);
                // Each slow connection carries one request; the next connection asks the next
                // route.
                s.route = (s.route + 1) % kRoutes.size();
                start(s);
                continue;
            }
            // Sends one byte when due; adding the gap to the due time, not to now, keeps the pace
            // after a late pass.
            if (s.next < s.head.size() && Clock::now() >= s.due) {
                if (s.next == 0) s.first_byte = Clock::now();
                // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. A
                // failed send leaves `next` unchanged, so that byte is sent again at the next due
                // time.
                if (::send(s.fd, s.head.data() + s.next, 1, MSG_NOSIGNAL) == 1) ++s.next;
                s.due += gap(s);
            }
        }
    }
    for (auto& s : clients)
        if (s.fd >= 0) ::close(s.fd);
}

// ---- the service's own figures

struct Usage {
    // -1 marks a figure that could not be read.
    long threads = -1, descriptors = -1, rss_kib = -1, anon_kib = -1;
};

Usage usage_of(pid_t pid) {
    Usage u;
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);) {
        // The rest of the line is like "\t  1234 kB"; stol skips the leading whitespace and stops
        // at " kB", so the figures are in kB.
        if (line.starts_with("Threads:")) u.threads = std::stol(line.substr(8));
        if (line.starts_with("VmRSS:")) u.rss_kib = std::stol(line.substr(6));
        if (line.starts_with("RssAnon:")) u.anon_kib = std::stol(line.substr(8));
    }
    std::error_code error;
    u.descriptors = 0;
    // Counts the entries of /proc/<pid>/fd; any error while listing gives -1.
    for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), error);
         !error && it != fs::directory_iterator(); it.increment(error))
        ++u.descriptors;
    if (error) u.descriptors = -1;
    return u;
}

std::string usage_line(const char* when, const Usage& u) {
    return fmt::format("  {:<14}{:>9}{:>13}{:>11}{:>11}", when, u.threads, u.descriptors, u.rss_kib, u.anon_kib);
}

double percentile(const std::vector<uint32_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    // Index floor(p*n), capped at n-1: with 200 samples, p=0.99 picks index 198, and one sample
    // gives index 0. The result is in milliseconds.
    const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
    return sorted[at] / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Load run of the real vorn-dut in private namespaces"};
    int seconds = 60;
    size_t clients = 256, slow_count = 16, workers = 2;
    std::string service_path = VORN_DUT, fake_kernel = FAKE_KERNEL_LIB;
    // Each option is range-checked, so, for example, workers stays between 1 and 16.
    app.add_option("--seconds", seconds, "How long the clients ask")->check(CLI::Range(1, 3600));
    app.add_option("--clients", clients, "Keep-alive clients")->check(CLI::Range(1, 900));
    app.add_option("--slow", slow_count, "Slow clients trickling their heads")->check(CLI::Range(0, 64));
    app.add_option("--threads", workers, "Threads driving the keep-alive clients")->check(CLI::Range(1, 16));
    app.add_option("--service", service_path, "The vorn-dut binary");
    app.add_option("--fake-kernel", fake_kernel, "The fake kernel library preloaded into it");
    CLI11_PARSE(app, argc, argv);

    // A returned value is the reason the namespaces could not be made.
    if (auto why = sandbox::enter()) {
        fmt::print(stderr, "load-vorn-dut: cannot make the private namespaces: {}\n", *why);
        return 2;
    }
    fixtures::StandIns stand_ins;
    stand_ins.set("MatrixMultiplication", "exit 1 0");  // one-second GPU runs; burnK7 runs until stopped
    sandbox::add_program("zelk-production-init-afe", "#!/bin/sh\nexit 0\n");
    const json devices = build_machine();
    // Without its call log the fake kernel's memory stays flat, so the resident memory is the service's.
    const json description = {{"devices", devices}, {"call_log", false}};
    // vorn-dut starts with the fake kernel preloaded and given the description, in JSON, of the
    // machine to simulate.
    sandbox::Process service(service_path, {},
                             sandbox::fake_kernel_env(description.dump(), fake_kernel, ZELK_PRELOAD_PREFIX));
    std::vector<std::string> failures;
    // Failures are only collected here; finish prints them all.
    auto fail = [&](std::string what) { failures.push_back(std::move(what)); };
    // Reaped once: the wait status of the service, once it has ended.
    std::optional<int> ended;
    // Waits up to `wait` seconds (0 only checks) until a wait status is recorded; from then on it
    // reports the service ended without waiting again.
    auto alive = [&](double wait = 0) {
        if (!ended) ended = service.wait_for(wait);
        return !ended;
    };
    auto finish = [&]() {
        // Called last in every path, so a service that died at any point fails the run with its
        // output.
        if (!alive())
            fail(fmt::format("vorn-dut ended (wait status {:#x}); its output:\n{}", *ended, service.output()));
        for (const auto& f : failures) fmt::print("FAILED: {}\n", f);
        fmt::print("{}\n", failures.empty() ? "result: ok" : "result: FAILED");
        return failures.empty() ? 0 : 1;
    };

    const auto boot = Clock::now();
    bool ready = false;
    // Asks "/ready" for up to 30 s; each pass first waits up to 0.1 s for the service to end,
    // which also paces the polling.
    while (!ready && seconds_since(boot) < 30 && alive(0.1)) {
        auto r = fetch("/ready");
        ready = r && r->body == R"({"data":true,"status":"success"})";
    }
    if (!ready) {
        fail("the service did not become ready within 30 s");
        return finish();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the connections of the polling above end
    // The baseline the "after" figures must return to.
    const Usage before = usage_of(service.pid());

    // Two thirds of the run, at least 1 s: 60 s gives 40, and 1 s gives 1 because 2/3 rounds down
    // to 0.
    const int burn_seconds = std::max(1, seconds * 2 / 3);
    fmt::print("vorn-dut load: {} keep-alive clients on {} threads for {} s, {} slow clients, a {} s burn\n", clients,
               workers, seconds, slow_count, burn_seconds);
    Tally tally;
    SlowTally slow;
    std::atomic<bool> go = false, stop = false;
    std::atomic<size_t> connected = 0;
    std::vector<std::thread> threads;
    for (size_t w = 0; w < workers; ++w) {
        // Splits the clients evenly across workers: 256 over 2 gives [0,128) and [128,256); 10
        // over 3 gives 3, 3 and 4.
        const size_t first = clients * w / workers, last = clients * (w + 1) / workers;
        threads.emplace_back(run_clients, first, last - first, std::ref(connected), std::cref(go), std::cref(stop),
                             std::ref(tally));
    }
    while (connected < workers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The slow clients start once every keep-alive connection is open; they do not wait for go.
    std::thread slow_thread(run_slow_clients, slow_count, std::cref(stop), std::ref(tally), std::ref(slow));
    rusage self_before{};
    ::getrusage(RUSAGE_SELF, &self_before);
    const auto started = Clock::now();
    go = true;

    // The burn, through the service's own route, while the clients ask.
    if (auto r = fetch(fmt::format("/start_burn?time={}", burn_seconds));
        !r || r->body != R"({"data":null,"status":"success"})")
        fail("/start_burn: " + (r ? r->body : r.error()));
    // Every field starts at -1, so the first sample sets the peak.
    Usage peak, middle;
    bool middle_taken = false;
    while (seconds_since(started) < seconds && alive()) {
        // The service's figures are sampled every 250 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const Usage u = usage_of(service.pid());
        peak = {std::max(peak.threads, u.threads), std::max(peak.descriptors, u.descriptors),
                std::max(peak.rss_kib, u.rss_kib), std::max(peak.anon_kib, u.anon_kib)};
        // The first sample taken at or after half the run is the "middle" that memory growth is
        // measured from.
        if (!middle_taken && seconds_since(started) >= seconds / 2.0) {
            middle = u;
            middle_taken = true;
        }
    }
    stop = true;
    // Measured at stop, so the drain is not in the request rate.
    const double elapsed = seconds_since(started);
    for (auto& t : threads) t.join();
    slow_thread.join();
    rusage self_after{};
    ::getrusage(RUSAGE_SELF, &self_after);
    // User plus system time in seconds; the microsecond parts are added before dividing by 1e6.
    const auto cpu = [](const rusage& r) {
        return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
               (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };

    // The burn must have ended by itself; the last reply collects it if no client did.
    const auto burnk7 = stand_ins.pids("burnK7");
    const auto gpu_runs = stand_ins.pids("MatrixMultiplication");
    bool burn_ended = false;
    // Asks up to 15 s, every 200 ms, until the burn reports it stopped; each reply is also checked
    // and added to the burn tally.
    for (const auto until = Clock::now() + std::chrono::seconds(15); !burn_ended && Clock::now() < until;) {
        auto r = fetch("/get_burn_values");
        if (!r) {
            fail("/get_burn_values after the run: " + r.error());
            break;
        }
        if (auto why = check_reply(kBurnValues, *r, tally.burn); !why.empty())
            fail("/get_burn_values after the run: " + why);
        // Only an exact false counts as ended; a missing or malformed field keeps it waiting.
        burn_ended = json::parse(r->body, nullptr, false)["data"]["running"] == false;
        if (!burn_ended) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!burn_ended) fail("the burn was still running 15 s after the clients left");

    // Threads and descriptors back where they were, after a settle wait for the last connection
    // threads to see their clients gone.
    Usage after = usage_of(service.pid());
    // Waits up to 10 s for both threads and descriptors to match the "before" figures.
    for (const auto until = Clock::now() + std::chrono::seconds(10);
         (after.threads != before.threads || after.descriptors != before.descriptors) && Clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        after = usage_of(service.pid());
    }

    // A stress program that ended after the burn's own reaps is reaped at the next look at the values.
    if (auto r = fetch("/get_burn_values"); !r) fail("/get_burn_values after the settle: " + r.error());
    // A short pause before the children are listed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto children = sandbox::children_of(service.pid());
    std::vector<std::string> zombies;
    for (const auto& child : children)
        if (child.state == 'Z') zombies.push_back(child.name);

    fmt::print("\n  {:<18}{:>10}{:>10}{:>10}\n", "route", "replies", "p50 ms", "p99 ms");
    uint64_t good = 0;
    for (size_t r = 0; r < kRoutes.size(); ++r) {
        auto& m = tally.micros[r];
        // Sorted so percentile can index straight into it.
        std::ranges::sort(m);
        good += m.size();
        fmt::print("  {:<18}{:>10}{:>10.2f}{:>10.2f}\n", kRoutes[r], m.size(), percentile(m, 0.5), percentile(m, 0.99));
    }
    // The rate counts only good replies, over the time up to stop.
    fmt::print("  {:<18}{:>10}   {:.0f} requests/s over {:.1f} s\n", "all", good, good / elapsed, elapsed);
    fmt::print("  load generator CPU: {:.0f}% of one core ({} threads)\n",
               100 * (cpu(self_after) - cpu(self_before)) / elapsed, workers + 1);
    fmt::print(
        "  slow clients: {} trickled heads answered; {} too slow heads closed {:.2f}-{:.2f} s after their first byte\n",
        slow.answered, slow.cut, slow.cut ? slow.cut_first : 0, slow.cut_last);
    fmt::print("  burn: {} burnK7 and {} GPU runs started; replies saw it running {} times, stopped {}, {} GPU times\n",
               burnk7.size(), gpu_runs.size(), tally.burn.running, tally.burn.stopped, tally.burn.gpu_times);
    fmt::print("  after the burn: {} child processes of vorn-dut, {} of them zombies [{}]\n", children.size(),
               zombies.size(), fmt::join(zombies, ", "));
    fmt::print("\n  {:<14}{:>9}{:>13}{:>11}{:>11}\n", "vorn-dut", "threads", "descriptors", "RSS KiB", "anon KiB");
    fmt::print("{}\n{}\n{}\n{}\n\n", usage_line("before", before), usage_line("during (mid)", middle),
               usage_line("during (peak)", peak), usage_line("after", after));

    if (tally.bad) {
        std::string samples;
        for (const auto& s : tally.samples) samples += "\n    " + s;
        fail(fmt::format("{} replies missing or malformed, the first:{}", tally.bad, samples));
    }
    for (const auto& e : tally.burn.errors) fail("the burn ended with the error " + e);
    if (burnk7.empty()) fail("the burn started no burnK7");
    // GPU time is required only for a burn of 3 s or more.
    if (burn_seconds >= 3 && tally.burn.gpu_times == 0) fail("the burn reported no GPU time");
    for (pid_t p : burnk7)
        if (test_helpers::process_running(p)) fail(fmt::format("burnK7 {} still runs after the burn", p));
    // Needs at least two slow clients, so that one is impatient, and a run longer than the
    // deadline plus 1 s (11 s), so a cut could have been seen.
    if (slow_count >= 2 && seconds > std::chrono::duration<double>(kHeadDeadline).count() + 1 && slow.cut == 0)
        fail("no too slow head was closed at the head deadline");
    // Memory is not given back to the system whole (malloc keeps its arenas), so it is not
    // held to its start; but it must not keep growing once every client is connected.
    if (!children.empty())
        fail(fmt::format("{} child processes of vorn-dut after the burn, {} of them zombies", children.size(),
                         zombies.size()));
    // More than 16 MiB of anonymous memory gained between the middle sample and the peak counts as
    // growth.
    if (middle_taken && peak.anon_kib - middle.anon_kib > kMemoryGrowthKib)
        fail(fmt::format("anonymous memory grew by {} KiB in the second half of the run",
                         peak.anon_kib - middle.anon_kib));
    // Compared after the settle wait above, so threads still ending no longer count.
    if (after.threads != before.threads)
        fail(fmt::format("threads: {} before, {} after", before.threads, after.threads));
    if (after.descriptors != before.descriptors)
        fail(fmt::format("descriptors: {} before, {} after", before.descriptors, after.descriptors));
    return finish();
}
