// The stress thread bodies of the burn-in.

#include "common/log.hpp"
#include "common/text.hpp"
#include "dornel/camera.hpp"
#include "dornel/control.hpp"
#include "sarn/burn.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace sarn {

namespace {

using namespace std::chrono_literals;
using common::Child;
using common::Stdio;

// Period between passes of run_apu_burn. A GPU time is measured at the pass that sees the run end,
// so it can exceed the run itself by up to one period.
constexpr auto kApuPollPeriod = 250ms;
// Number of burnK7 children started when options.cpu is set.
constexpr size_t kBurnK7Count = 8;
// Used both as the OutputTail capacity for each hailortcli stream and as the limit given to each
// drain call.
constexpr size_t kOutputTail = 64 * 1024;
const std::vector<std::string> kMatrixArgs = {"-x", "4096", "-y", "4096", "-z", "4096", "-i", "280"};
const std::vector<std::string> kHailoArgs = {"run", "--dont-show-progress", "/usr/share/production/burn/hailo-burn.hef",
                                             "-t", "4294967295"};

// Placeholders until frames of the real sensors are measured: the MD5 of a 4096-byte ramp
// (byte i is i mod 256) and of the falling ramp (255 - i mod 256).
constexpr BurnSensor kBurnSensors[] = {
    {"IMX420 Bayer",
     {0x2b, 0xcd, 0x3c, 0x4d, 0xe2, 0x0c, 0x91, 0x8e, 0x19, 0xfa, 0xb5, 0xc3, 0x62, 0x49, 0xc7, 0x0d},
     6},
    {"IMX421 Bayer",
     {0xf0, 0x7a, 0x44, 0xc4, 0x59, 0xc7, 0x5f, 0x60, 0xb2, 0xaf, 0xbb, 0x53, 0xcc, 0x4e, 0x70, 0x91},
     6},
};

// Kills the child it holds, if any, when the body is left by any path; a kill that fails (the
// child already ended) is of no interest.
struct KilledOnLeave {
    // Stays empty until a child is assigned, so a GpuRun whose GPU part is off kills nothing.
    std::optional<Child> child;
    ~KilledOnLeave() {
        if (child) (void)child->kill();
    }
};

// Kills every process collected so far. If the fifth burnK7 fails to start, the four already
// running are still killed on the early return.
struct BurnK7Guard {
    std::vector<Child> processes;
    ~BurnK7Guard() { kill_burnk7_processes(processes); }
};

// Truncates to whole seconds, so a run of 2.9 s reports 2.
uint64_t whole_seconds_since(std::chrono::steady_clock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
}

Result<Child> start_program(const std::string& program, const std::vector<std::string>& args, Stdio output) {
    // stdout and stderr get the same Stdio, so both are null, or both are pipes.
    auto child = Child::spawn(program, args, output, output);
    if (!child) return fail(Error::io(child.error()));
    return std::move(*child);
}

// One pass over the burnK7 processes: fails when one of them has ended.
Result<void> check_burnk7(std::vector<Child>& processes) {
    for (auto& process : processes) {
        // try_wait does not block; an empty optional means the process is still running.
        auto status = process.try_wait();
        if (!status) return fail(Error::io(status.error()));
        // Any exit counts, successful or not.
        if (*status) {
            ZLOG_ERROR(kBurnTarget, "burnK7 process exited unexpectedly ({})", (*status)->debug());
            return fail(Error::io_other("burnK7 process exited unexpectedly"));
        }
    }
    return {};
}

struct GpuRun {
    KilledOnLeave process;
    std::chrono::steady_clock::time_point started;
};

Result<void> start_gpu_run(GpuRun& run) {
    // The new child replaces any earlier one in the slot, and started is taken after the spawn.
    auto child = start_program("MatrixMultiplication", kMatrixArgs, Stdio::Null);
    if (!child) return fail(std::move(child.error()));
    run.process.child = std::move(*child);
    run.started = std::chrono::steady_clock::now();
    return {};
}

// One pass over the GPU run: an ended run reports its time and the next one starts.
Result<void> check_gpu_run(GpuRun& run, common::Sender<uint64_t>& gpu_times) {
    // Requires a child in the slot, so this runs only after start_gpu_run has succeeded.
    auto status = run.process.child->try_wait();
    if (!status) return fail(Error::io(status.error()));
    if (!*status) return {};
    if (!(*status)->success()) {
        ZLOG_ERROR(kBurnTarget, "MatrixMultiplication returned {}", (*status)->debug());
        return fail(Error::io_other("MatrixMultiplication return non-success"));
    }
    const uint64_t seconds = whole_seconds_since(run.started);
    // A failed send ends the APU thread with an error.
    if (!gpu_times.send(seconds)) return fail(Error::other("Failed to send GPU time"));
    ZLOG_DEBUG(kBurnTarget, "Got GPU time {}", seconds);
    // The next run starts right away, so the GPU load pauses for at most about one poll period
    // between runs.
    return start_gpu_run(run);
}

std::array<uint8_t, 16> md5(const std::vector<uint8_t>& data) {
    std::array<uint8_t, 16> digest{};
    unsigned int length = 0;
    // The digest length must be exactly 16, and a failure throws rather than returning a Result.
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr) != 1 ||
        length != digest.size())
        throw std::runtime_error("MD5 digest failed");
    return digest;
}

// An exact name match. nullptr means no pattern generator is set and frames are taken without
// verification.
const BurnSensor* find_burn_sensor(std::string_view name) {
    for (const auto& sensor : kBurnSensors)
        if (sensor.name == name) return &sensor;
    return nullptr;
}

struct BurnCamera {
    dornel::Camera camera;
    std::string address;
    const BurnSensor* sensor;
};

Result<BurnCamera> open_burn_camera(const VX731x& board) {
    if (!board.video) return fail(Error::missing_video(board.pci.address()));
    auto camera = dornel::Camera::open("/dev/" + board.video->video_dev());
    if (!camera) return fail(Error::from(camera.error()));
    // The sensor name comes from the sensor_type control, which must hold a Payload that converts
    // to a string.
    auto type = dornel::get_control(*camera, "sensor_type");
    if (!type) return fail(Error::from(type.error()));
    auto* payload = std::get_if<dornel::Payload>(&*type);
    if (!payload) return fail(Error::other("Unexpected control type"));
    auto name = dornel::payload_to_string(std::move(*payload));
    if (!name) return fail(Error::from(name.error()));
    return BurnCamera{std::move(*camera), board.pci.address(), find_burn_sensor(*name)};
}

Result<void> start_streaming(BurnCamera& c) {
    // The pattern generator and the frame rate are set before start() is called.
    if (c.sensor) {
        if (auto r = dornel::set_control(c.camera, "pattern_generator", c.sensor->pattern_generator); !r)
            return fail(Error::from(r.error()));
    }
    if (auto r = c.camera.set_framerate(300.0); !r) return fail(Error::from(r.error()));
    if (auto r = c.camera.start(); !r) return fail(Error::from(r.error()));
    return {};
}

// One frame, within about a second, verified when the sensor is known.
Result<void> take_frame(BurnCamera& c) {
    // A fresh token for each frame gives each frame its own deadline. The burn's own token is not
    // passed, so a stop is seen only between frame rounds.
    auto wait = dornel::StopToken::create(dornel::Duration{1, 0});
    if (!wait) return fail(Error::other(wait.error()));
    auto frame = dornel::get_frame(c.camera, std::move(*wait));
    if (!frame) return fail(Error::from(frame.error()));
    if (!c.sensor) return {};
    const auto digest = md5(frame->data);
    if (digest != c.sensor->digest) {
        ZLOG_ERROR(kBurnTarget, "MD5Sum error for {} - {} expected: {}", c.address, common::to_hex(digest),
                   common::to_hex(c.sensor->digest));
        // The mismatching frame travels inside the error together with the board address.
        return fail(Error::checksum(c.address, std::move(frame->data)));
    }
    return {};
}

// The text a stream of the ended hailortcli left in its pipe, refused when it is not UTF-8.
Result<std::string> final_text(common::OutputTail& tail, int fd, const char* refusal) {
    auto drained = tail.drain(fd);
    // A failed read and non-UTF-8 bytes both produce the same refusal message.
    if (!drained || !common::is_valid_utf8(tail.bytes())) return fail(Error::other(refusal));
    return tail.bytes();
}

}  // namespace

// Views the static table, so the span is valid for the whole program.
std::span<const BurnSensor> burn_sensors() { return kBurnSensors; }

void kill_burnk7_processes(std::vector<Child>& processes) {
    ZLOG_DEBUG(kBurnTarget, "Killing burnK7 processes");
    for (auto& process : processes) {
        // A failed kill is only logged and the loop goes on, so one failure does not spare the
        // remaining processes.
        if (auto killed = process.kill(); !killed)
            ZLOG_DEBUG(kBurnTarget, "Error killing burnK7: {}", killed.error().display());
    }
}

Result<void> run_apu_burn(const BurnOptions& options, common::Sender<uint64_t> gpu_times,
                          std::shared_ptr<dornel::StopToken> token) {
    // Declared before anything is started, so a failure partway through still kills the processes
    // already running.
    BurnK7Guard burnk7;
    if (options.cpu) {
        ZLOG_DEBUG(kBurnTarget, "Starting CPU burn");
        ZLOG_DEBUG(kBurnTarget, "Starting {} `burnK7` processes", kBurnK7Count);
        for (size_t i = 0; i < kBurnK7Count; ++i) {
            auto child = start_program("burnK7", {}, Stdio::Null);
            if (!child) return fail(std::move(child.error()));
            burnk7.processes.push_back(std::move(*child));
        }
    }
    // Declared after burnk7, so on leaving, the GPU run is killed first.
    GpuRun gpu;
    if (options.gpu) {
        ZLOG_DEBUG(kBurnTarget, "Starting GPU burn");
        if (auto r = start_gpu_run(gpu); !r) return r;
    }
    // The stop is checked once per pass. With neither cpu nor gpu set, the loop only sleeps until
    // stopped.
    while (!token->is_stopped()) {
        if (options.cpu) {
            if (auto r = check_burnk7(burnk7.processes); !r) return r;
        }
        if (options.gpu) {
            if (auto r = check_gpu_run(gpu, gpu_times); !r) return r;
        }
        std::this_thread::sleep_for(kApuPollPeriod);
    }
    return {};
}

Result<void> run_camera_burn(const BurnOptions& /*options*/, std::vector<VX731x> boards,
                             std::shared_ptr<dornel::StopToken> token) {
    std::vector<BurnCamera> cameras;
    // Every camera is opened before any starts streaming. The first failure ends the burn with the
    // cameras opened so far.
    for (const auto& board : boards) {
        auto camera = open_burn_camera(board);
        if (!camera) return fail(std::move(camera.error()));
        cameras.push_back(std::move(*camera));
    }
    for (auto& camera : cameras) {
        if (auto r = start_streaming(camera); !r) return r;
    }
    uint32_t frames = 0;
    // frames is only counted for the debug line written on stop.
    for (;;) {
        if (token->is_stopped()) {
            ZLOG_DEBUG(kBurnTarget, "Processed {} frames", frames);
            return {};
        }
        // One frame per camera per round, in board order. A stop is noticed only between rounds.
        for (auto& camera : cameras) {
            if (auto r = take_frame(camera); !r) return r;
            ++frames;
        }
    }
}

Result<void> run_hailo_burn(std::shared_ptr<dornel::StopToken> token) {
    auto started = start_program("hailortcli", kHailoArgs, Stdio::Pipe);
    if (!started) return fail(std::move(started.error()));
    // The guard kills hailortcli on every return, whether from a stop or an error.
    KilledOnLeave hailo{std::move(*started)};
    Child& process = *hailo.child;
    // Drained on every pass: a child that fills a pipe would otherwise block and silently stop
    // loading the accelerator.
    common::OutputTail out(kOutputTail);
    common::OutputTail err(kOutputTail);
    for (;;) {
        // Stopping is success; the guard then kills the child.
        if (token->is_stopped()) return {};
        auto status = process.try_wait();
        if (!status) return fail(Error::io(status.error()));
        // Any exit during the burn is an error. The rest of both streams is drained and logged
        // first.
        if (*status) {
            auto out_text = final_text(out, process.stdout_fd(), "Failed to read stdout");
            if (!out_text) return fail(std::move(out_text.error()));
            auto err_text = final_text(err, process.stderr_fd(), "Failed to read stderr");
            if (!err_text) return fail(std::move(err_text.error()));
            ZLOG_ERROR(kBurnTarget, "STDOUT: {}", *out_text);
            ZLOG_ERROR(kBurnTarget, "STDERR: {}", *err_text);
            return fail(Error::other("Hailo burn process exited unexpectedly: " + (*status)->display()));
        }
        // Draining happens on every pass, whether or not the child has exited.
        if (!out.drain(process.stdout_fd(), kOutputTail)) return fail(Error::other("Failed to read stdout"));
        if (!err.drain(process.stderr_fd(), kOutputTail)) return fail(Error::other("Failed to read stderr"));
    }
}

}  // namespace sarn
