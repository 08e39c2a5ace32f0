#include "sarn/burn.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "fake_kernel.hpp"
#include "stand_ins.hpp"
#include "sysfs_fixture.hpp"
#include "testing/camera_node.hpp"
#include "testing/poll.hpp"
#include "testing/proc_stat.hpp"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

using common::log::Capture;
using common::log::Level;
using dornel::StopToken;
using fake_kernel::FakeKernel;
using fixtures::StandIns;
using fixtures::SysfsTree;
using nlohmann::json;
using sarn::BurnOptions;
using sarn::BurnRunner;
using sarn::Error;
using test_helpers::CameraNode;
using test_helpers::poll_until;
using test_helpers::process_running;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kKmsg = "/dev/kmsg";
// A burnK7 kernel record that the kernel log watch tolerates, as KernelLogWatchAlone shows:
// appending it does not fail a check.
const std::string kBurnK7Stack = "process '/usr/bin/burnK7' started with executable stack";
// The stress threads notice a stop within their polling period; the rest is scheduling slack,
// generous for a loaded machine.
constexpr auto kApuStopBound = 250ms + 750ms;
// What happens without a wait: still below that polling period, which is what it tells apart.
constexpr auto kAtOnce = 200ms;

// Builds one kmsg line in the form "priority,sequence,time,flags;message". For example, record(4,
// "EXT4-fs error") gives "6,4,100,-;EXT4-fs error\n", and priority 6 and time 100 then show up in
// the Dmesg error text.
std::string record(uint64_t sequence, const std::string& message) {
    return "6," + std::to_string(sequence) + ",100,-;" + message + "\n";
}

// 4096 bytes, matching the 4096-byte buffers of camera(), that count 0..255 and repeat. When
// falling is true they count 255..0 instead.
std::string ramp(bool falling) {
    std::string bytes(4096, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(falling ? 255 - i % 256 : i % 256);
    return bytes;
}

// Describes a fake V4L2 node with an RG12 format, four 4096-byte buffers and an integer "Pattern
// Generator" control. The sensor type control and the frame source are added only when not null,
// so callers can leave either out to reach the missing-control or silent-camera paths.
json camera(const std::string& node, json sensor_type, json frames) {
    CameraNode camera(node);
    camera.formats({{{"fourcc", "RG12"}, {"description", "Bayer"}}})
        .buffers(4, 4096)
        .control({{"id", 0x9f0903}, {"type", V4L2_CTRL_TYPE_INTEGER}, {"name", "Pattern Generator"}, {"max", 10}});
    if (!sensor_type.is_null()) camera.control(std::move(sensor_type));
    if (!frames.is_null()) camera.frames(std::move(frames));
    return camera;
}

// The sensor type comes as a read-only control carrying the given text, which the burn matches
// against the sensors it knows.
json sensor_type(const std::string& text) { return test_helpers::sensor_type_control(text, V4L2_CTRL_FLAG_READ_ONLY); }

// A frame every 3333 µs, carrying the given bytes hex-encoded.
json frames_of(const std::string& bytes) { return {{"period_us", 3333}, {"data_hex", common::to_hex(bytes)}}; }

// Leaving a burn's scope waits for its threads, which end only on a stopped token: stop it on
// every way out of a test body.
struct StopOnLeave {
    std::shared_ptr<StopToken> token;
    // This also runs when an ASSERT returns early from the scope lambda, so a failing test stops
    // the threads instead of hanging in the scope's join.
    ~StopOnLeave() { token->stop(); }
};

struct Burn : ::testing::Test {
    SysfsTree tree;
    FakeKernel fk;
    StandIns stand_ins;
    Capture log;
    // Shared by every burn thread. Tests may replace it before calling with_burn, for a deadline
    // token or a fresh token per round.
    std::shared_ptr<StopToken> token = StopToken::without_deadline();

    void SetUp() override {
        tree.add_cpu_and_gpu();
        // Sequence 1 is present before the burn starts; the first check in KernelLogWatchAlone
        // shows that it is never reported.
        fk.load({{"kind", "kmsg"}, {"path", kKmsg}, {"records", {record(1, "before the burn")}}});
    }
    void TearDown() override { ::unsetenv("HAILORT_STANDIN_DEVICES"); }

    void add_hailo() {
        // Adds a PCI function with vendor 0x1e60 and device 0x2864. The variable names it in the
        // two-digit function form "0000:02:00.00" that the burn reports addresses in.
        tree.add_pci_function("0000:02:00.0", {"0x1e60", "0x2864", {}, {}});
        ::setenv("HAILORT_STANDIN_DEVICES", "0000:02:00.00", 1);
    }
    void add_board(const std::string& pci_name, const std::string& video) {
        // The packer lists the video node name, which links the board to the /dev node loaded into
        // fk.
        tree.add_packer(tree.add_board(pci_name, "0x7311"), "packer", {video});
    }

    // Starts the burn in a thread scope and runs `body` on it; the scope ends only after the
    // token is stopped and every burn thread has ended.
    template <typename F>
    void with_burn(const BurnOptions& options, F body) {
        common::thread_scope([&](common::ThreadScope& scope) {
            // Declared inside the lambda so that it is destroyed when the lambda returns, stopping
            // the token before thread_scope waits for the burn threads.
            StopOnLeave stop{token};
            auto runner = sarn::start_burn(options, scope, token, tree.root());
            ASSERT_TRUE(runner) << runner.error().debug();
            body(*runner);
        });
    }

    // Frames the node has handed out.
    size_t frames_taken(const std::string& node) const {
        size_t n = 0;
        // Each successful VIDIOC_DQBUF adds 1, since the bool converts to 0 or 1; failed dequeues
        // add nothing.
        for (const auto& call : fk.calls(node)) n += call["op"] == "VIDIOC_DQBUF" && call["result"] == 0;
        return n;
    }

    // Runs a camera burn until every node has given more than ten frames; the check and the
    // stop find nothing wrong.
    void run_for_frames(const std::vector<std::string>& nodes) {
        with_burn({.camera = true}, [&](BurnRunner& runner) {
            ASSERT_TRUE(poll_until([&] {
                return std::all_of(nodes.begin(), nodes.end(),
                                   [&](const auto& node) { return frames_taken(node) > 10; });
            }));
            auto checked = sarn::check_burn(runner);
            ASSERT_TRUE(checked) << checked.error().debug();
            // The token is stopped first so the camera thread ends; stop_burn then collects that
            // thread's result, which must be success.
            token->stop();
            EXPECT_TRUE(sarn::stop_burn(runner));
        });
    }

    // Checks every 20 ms until a check fails (its error) or the poll gives up.
    static std::optional<Error> check_until_error(BurnRunner& runner) {
        std::optional<Error> failure;
        // Polls every 20 ms up to the common timeout; failure stays empty if every check passed.
        poll_until(
            [&] {
                auto checked = sarn::check_burn(runner);
                if (!checked) failure = checked.error();
                return failure.has_value();
            },
            test_helpers::kPollTimeout, 20ms);
        return failure;
    }

    // How long until none of the processes runs any more (zombies count as ended).
    static std::chrono::milliseconds time_until_ended(const std::vector<pid_t>& pids) {
        const auto start = Clock::now();
        // Polling at 2 ms keeps the measured time close to the moment the last process ended,
        // which the stop bounds compare against.
        poll_until([&] { return std::none_of(pids.begin(), pids.end(), process_running); }, test_helpers::kPollTimeout,
                   2ms);
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }

    // Killed children are reaped by the next reaps; none stays behind as a zombie.
    static void expect_reaped(const std::vector<pid_t>& pids) {
        // Reaps repeatedly until a pass finds nothing to reap. A process state of 0 then means the
        // pid no longer exists, not even as a zombie.
        poll_until([] { return common::reap_exited_children() == 0; }, test_helpers::kPollTimeout, 10ms);
        for (pid_t pid : pids) EXPECT_EQ(test_helpers::process_state(pid), 0) << pid;
    }
};

}  // namespace

TEST_F(Burn, KernelLogWatchAlone) {
    // With only the kernel log watch, check_burn yields no value while nothing new arrives, and no
    // stress program starts.
    with_burn({.dmesg = true}, [&](BurnRunner& runner) {
        auto quiet = sarn::check_burn(runner);
        ASSERT_TRUE(quiet) << quiet.error().debug();
        EXPECT_FALSE(*quiet) << "records from before the burn are not read";
        // Appends the tolerated burnK7 record and a journald record; neither of them fails the
        // check or stops the token.
        fk.update(kKmsg, {{"append", {record(2, kBurnK7Stack), record(3, "systemd-journald[9]: up")}}});
        ASSERT_TRUE(sarn::check_burn(runner));
        EXPECT_FALSE(token->is_stopped());

        // Any record the watch does not recognise fails the next check. The error's debug form
        // carries that record's priority, sequence, time and message.
        fk.update(kKmsg, {{"append", {record(4, "EXT4-fs error")}}});
        auto failed = sarn::check_burn(runner);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().display(),
                  "Other unknown error: Unknown message: Dmesg { prioity: 6, sequence: 4, time: 100, message: "
                  "\"EXT4-fs error\" }");
        EXPECT_TRUE(token->is_stopped()) << "an unexpected record ends the burn";
        const auto start = Clock::now();
        EXPECT_TRUE(sarn::stop_burn(runner));
        // Nothing else is running, so stopping returns well within the stress threads' polling
        // period.
        EXPECT_LT(Clock::now() - start, kAtOnce);
    });
    EXPECT_TRUE(stand_ins.pids("burnK7").empty());
    EXPECT_TRUE(stand_ins.pids("MatrixMultiplication").empty());
}

// A CPU-only burn starts eight burnK7 processes, each with an empty argument string. They keep
// running across checks made 200 ms apart and end within the polling bound once the token is
// stopped.
TEST_F(Burn, CpuOnlyRunsEightBurnK7UntilStopped) {
    std::vector<pid_t> burnk7;
    with_burn({.cpu = true}, [&](BurnRunner& runner) {
        ASSERT_TRUE(stand_ins.wait_for_starts("burnK7", 8));
        for (int i = 0; i < 3; ++i) {
            auto checked = sarn::check_burn(runner);
            ASSERT_TRUE(checked) << checked.error().debug();
            EXPECT_FALSE(*checked) << "no GPU times without gpu, and no disconnected channel";
            std::this_thread::sleep_for(200ms);
        }
        burnk7 = stand_ins.pids("burnK7");
        EXPECT_EQ(burnk7.size(), 8u);
        EXPECT_EQ(stand_ins.arguments("burnK7"), std::vector<std::string>(8, ""));
        for (pid_t pid : burnk7) EXPECT_TRUE(process_running(pid));
        token->stop();
        EXPECT_LT(time_until_ended(burnk7), kApuStopBound);
        EXPECT_TRUE(sarn::stop_burn(runner));
    });
    // The debug log shows the full start and stop sequence, in this order and with nothing else.
    EXPECT_EQ(log.messages(Level::Debug, "sarn::burn"),
              (std::vector<std::string>{"Starting CPU and GPU burn thread", "Starting CPU burn",
                                        "Starting 8 `burnK7` processes", "Killing burnK7 processes"}));
    EXPECT_TRUE(stand_ins.pids("MatrixMultiplication").empty());
    expect_reaped(burnk7);
}

TEST_F(Burn, HailoWithoutDeviceFailsWhileBurnK7AlreadyRuns) {
    std::vector<pid_t> burnk7;
    // start_burn fails on the missing Hailo device, but the CPU thread it had already started
    // keeps running. The test stops the token itself and waits for the eight burnK7 processes to
    // end.
    common::thread_scope([&](common::ThreadScope& scope) {
        StopOnLeave stop{token};
        auto runner = sarn::start_burn({.cpu = true, .hailo = true}, scope, token, tree.root());
        ASSERT_FALSE(runner);
        EXPECT_EQ(runner.error().debug(), "Other(\"No Hailo device found\")");
        EXPECT_FALSE(token->is_stopped()) << "stopping is the owner's part";
        ASSERT_TRUE(stand_ins.wait_for_starts("burnK7", 8));
        burnk7 = stand_ins.pids("burnK7");
        token->stop();
        EXPECT_LT(time_until_ended(burnk7), kApuStopBound);
    });
    EXPECT_TRUE(stand_ins.pids("hailortcli").empty());
    expect_reaped(burnk7);
}

TEST_F(Burn, AKernelLogThatCannotBeOpenedFailsTheStartAfterTheThreads) {
    // The first open of the kmsg node fails with EACCES. The start reports that OS error, but only
    // after the CPU threads started, so burnK7 still launches; StopOnLeave stops them when the
    // scope closes.
    fk.inject(kKmsg, "open", 1, EACCES);
    std::vector<pid_t> burnk7;
    common::thread_scope([&](common::ThreadScope& scope) {
        StopOnLeave stop{token};
        auto runner = sarn::start_burn({.cpu = true, .dmesg = true}, scope, token, tree.root());
        ASSERT_FALSE(runner);
        EXPECT_EQ(runner.error().io_error()->raw_os_error(), EACCES);
        ASSERT_TRUE(stand_ins.wait_for_starts("burnK7", 8));
        burnk7 = stand_ins.pids("burnK7");
    });
    expect_reaped(burnk7);
}

TEST_F(Burn, AStressProgramKilledFromOutsideEndsTheBurnWithThatThreadsError) {
    std::vector<pid_t> burnk7;
    with_burn({.cpu = true, .dmesg = true}, [&](BurnRunner& runner) {
        ASSERT_TRUE(stand_ins.wait_for_starts("burnK7", 8));
        burnk7 = stand_ins.pids("burnK7");
        ASSERT_TRUE(sarn::check_burn(runner));
        const auto killed = Clock::now();
        // Killing one stress process from outside must fail a check within the polling bound plus
        // one 20 ms check interval.
        ASSERT_EQ(::kill(burnk7[3], SIGKILL), 0);
        auto failure = check_until_error(runner);
        ASSERT_TRUE(failure);
        EXPECT_LT(Clock::now() - killed, kApuStopBound + 20ms);
        EXPECT_EQ(failure->debug(), "Io(Custom { kind: Other, error: \"burnK7 process exited unexpectedly\" })");
        EXPECT_EQ(failure->display(), "IO error");
        EXPECT_TRUE(token->is_stopped()) << "the check stops the burn";
        // The killed process, index 3, is left out. The remaining seven are killed by the ending
        // thread and must be gone almost at once.
        std::vector<pid_t> others = burnk7;
        others.erase(others.begin() + 3);
        EXPECT_LT(time_until_ended(others), kAtOnce) << "the other seven are killed as the thread ends";
        EXPECT_TRUE(sarn::stop_burn(runner)) << "nothing left to collect but success";
    });
    EXPECT_EQ(log.messages(Level::Error, "sarn::burn"),
              std::vector<std::string>{"burnK7 process exited unexpectedly (ExitStatus(unix_wait_status(9)))"});
    const auto debug = log.messages(Level::Debug, "sarn::burn");
    // Killing the process that had already exited fails once and is logged at debug level.
    EXPECT_EQ(
        std::count(debug.begin(), debug.end(), "Error killing burnK7: invalid argument: can't kill an exited process"),
        1);
    expect_reaped(burnk7);
}

TEST_F(Burn, GpuRunTimesAreDrainedInOrder) {
    // Three runs exit with status 0 after 0.1 s, 1.2 s and 0.1 s, and a fourth never ends. The
    // times reported are 0, 1 and 0, and the fourth check finds nothing queued.
    stand_ins.set("MatrixMultiplication", "exit 0.1 0;exit 1.2 0;exit 0.1 0;forever");
    std::vector<pid_t> runs;
    with_burn({.gpu = true}, [&](BurnRunner& runner) {
        ASSERT_TRUE(stand_ins.wait_for_starts("MatrixMultiplication", 4));
        std::vector<uint64_t> times;
        for (int i = 0; i < 4; ++i) {
            auto checked = sarn::check_burn(runner);
            ASSERT_TRUE(checked) << checked.error().debug();
            if (*checked) times.push_back(**checked);
        }
        EXPECT_EQ(times, (std::vector<uint64_t>{0, 1, 0})) << "one value per check, in the order of the runs";
        runs = stand_ins.pids("MatrixMultiplication");
        token->stop();
        EXPECT_LT(time_until_ended({runs.back()}), kApuStopBound) << "the running one is killed";
        EXPECT_TRUE(sarn::stop_burn(runner));
    });
    EXPECT_EQ(stand_ins.arguments("MatrixMultiplication"),
              std::vector<std::string>(4, "-x 4096 -y 4096 -z 4096 -i 280"));
    const auto debug = log.messages(Level::Debug, "sarn::burn");
    // The first debug message ("Starting CPU and GPU burn thread") is skipped, so entries 1 to 4
    // are compared.
    EXPECT_EQ(std::vector<std::string>(debug.begin() + 1, debug.begin() + 5),
              (std::vector<std::string>{"Starting GPU burn", "Got GPU time 0", "Got GPU time 1", "Got GPU time 0"}));
    EXPECT_TRUE(stand_ins.pids("burnK7").empty());
    expect_reaped(runs);
}

TEST_F(Burn, AFailedGpuRunIsAnIoError) {
    // Every GPU run exits with status 3. It is logged as wait status 768, which is 3 << 8, and the
    // check turns it into an Io error while the eight burnK7 processes still get reaped.
    stand_ins.set("MatrixMultiplication", "exit 0.1 3");
    with_burn({.cpu = true, .gpu = true}, [&](BurnRunner& runner) {
        auto failure = check_until_error(runner);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->debug(), "Io(Custom { kind: Other, error: \"MatrixMultiplication return non-success\" })");
    });
    EXPECT_EQ(log.messages(Level::Error, "sarn::burn"),
              std::vector<std::string>{"MatrixMultiplication returned ExitStatus(unix_wait_status(768))"});
    auto burnk7 = stand_ins.pids("burnK7");
    EXPECT_EQ(burnk7.size(), 8u);
    expect_reaped(burnk7);
}

TEST_F(Burn, AThreadThatSawTheDeadlineIsJoinedThenTheChannelReportsItsEnd) {
    // A token with a deadline of {0, 400'000'000}. The 900 ms sleep below lets the GPU thread see
    // the deadline pass and finish on its own.
    token = *StopToken::create({0, 400'000'000});
    stand_ins.set("MatrixMultiplication", "exit 0.05 0;forever");
    with_burn({.gpu = true}, [&](BurnRunner& runner) {
        // The thread ends by itself once the deadline has passed; nobody has asked the token yet.
        std::this_thread::sleep_for(900ms);
        // The first check joins the finished thread and still hands out the one time queued before
        // the end. Only the next check reports the disconnected channel.
        auto last = sarn::check_burn(runner);
        ASSERT_TRUE(last) << last.error().debug();
        EXPECT_EQ(*last, std::optional<uint64_t>(0)) << "joined, then the time still queued";
        auto after = sarn::check_burn(runner);
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error().debug(), "Other(\"Unexpected channel disconnected\")");
        EXPECT_TRUE(sarn::stop_burn(runner));
    });
}

TEST_F(Burn, ADisconnectedChannelWhileTheThreadIsStillHeldGivesThatThreadsResult) {
    // The GPU program cannot start, so the thread ends at once; checks made without pause meet
    // it in every phase of its end, the one between dropping its sending end and being finished
    // included.
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", "/nonexistent-zelk-bin", 1);
    // Every one of 300 rounds, each with a fresh token, must report the thread's own NotFound Io
    // error and never the disconnected channel, whatever phase of its end the tight loop of checks
    // meets. The loop stops at the first failing round.
    for (int round = 0; round < 300; ++round) {
        token = StopToken::without_deadline();
        with_burn({.gpu = true}, [&](BurnRunner& runner) {
            std::optional<Error> failure;
            for (;;) {
                auto checked = sarn::check_burn(runner);
                if (!checked) {
                    failure = checked.error();
                    break;
                }
            }
            ASSERT_EQ(failure->kind(), Error::Kind::Io) << failure->debug();
            EXPECT_EQ(failure->io_error()->kind(), common::ErrorKind::NotFound);
            EXPECT_TRUE(token->is_stopped());
        });
        if (HasFailure()) break;
    }
    ::setenv("PATH", path.c_str(), 1);
}

TEST_F(Burn, CameraFramesOfUnknownSensorsAreCountedNotVerified) {
    add_board("0000:01:00.0", "video0");
    add_board("0000:03:00.0", "video1");
    // Neither "IMX999 Mono" nor "IMX420 Bayer Rev2" is a verified sensor here. Their frames are
    // only counted, and no pattern control is ever written.
    fk.load(camera("/dev/video0", sensor_type("IMX999 Mono"), {{"period_us", 3333}, {"size", 4096}, {"fill", 7}}));
    fk.load(
        camera("/dev/video1", sensor_type("IMX420 Bayer Rev2"), {{"period_us", 3333}, {"size", 4096}, {"fill", 9}}));
    run_for_frames({"/dev/video0", "/dev/video1"});
    size_t frames = 0;
    for (const char* node : {"/dev/video0", "/dev/video1"}) {
        EXPECT_TRUE(fk.ops(node, {"VIDIOC_S_EXT_CTRLS"}).empty()) << node << ": no pattern for an unknown sensor";
        for (const auto& call : fk.calls(node)) {
            if (call["op"] == "VIDIOC_S_PARM") {
                EXPECT_EQ(call["numerator"], 100000);
                // The frame interval is 100000/30000000 s, which is 1/300 s.
                EXPECT_EQ(call["denominator"], 30000000) << "300 frames per second";
            }
        }
        frames += frames_taken(node);
        EXPECT_FALSE(fk.state(node)["streaming"]) << "dropping the cameras stops them";
    }
    EXPECT_GT(frames, 10u);
    const auto debug = log.messages(Level::Debug, "sarn::burn");
    // The last debug line sums the frames dequeued from both nodes, as counted from the fake
    // kernel's calls.
    EXPECT_EQ(debug.back(), "Processed " + std::to_string(frames) + " frames") << "the frames of every camera";
}

TEST_F(Burn, CameraFramesOfAKnownSensorAreVerified) {
    add_board("0000:01:00.0", "video0");
    // "IMX420 Bayer" with ascending-ramp frames is a sensor whose frames are verified. No error
    // being logged means every digest matched.
    fk.load(camera("/dev/video0", sensor_type("IMX420 Bayer"), frames_of(ramp(false))));
    run_for_frames({"/dev/video0"});
    const auto ops = fk.ops("/dev/video0", {"VIDIOC_S_EXT_CTRLS", "VIDIOC_S_PARM", "VIDIOC_STREAMON"});
    // The pattern control is written before the frame interval is set and before streaming starts.
    EXPECT_EQ(ops, (std::vector<std::string>{"VIDIOC_S_EXT_CTRLS", "VIDIOC_S_PARM", "VIDIOC_STREAMON"}));
    EXPECT_EQ(fk.state("/dev/video0")["controls"][std::to_string(0x9f0903)], 6);
    EXPECT_TRUE(log.messages(Level::Error, "sarn::burn").empty());
}

TEST_F(Burn, AFrameWithTheWrongDigestIsAChecksumFailure) {
    add_board("0000:01:00.0", "video0");
    const std::string frame = ramp(false);
    // The same ramp under "IMX421 Bayer" does not match the expected digest. The Checksum error
    // names the board's address and carries the whole offending frame.
    fk.load(camera("/dev/video0", sensor_type("IMX421 Bayer"), frames_of(frame)));
    with_burn({.camera = true}, [&](BurnRunner& runner) {
        auto failure = check_until_error(runner);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), Error::Kind::Checksum);
        EXPECT_EQ(failure->display(), "Checksum mismatch for 0000:01:00.00");
        EXPECT_EQ(*failure->frame(), std::vector<uint8_t>(frame.begin(), frame.end()));
        EXPECT_TRUE(token->is_stopped());
    });
    EXPECT_EQ(log.messages(Level::Error, "sarn::burn"),
              std::vector<std::string>{"MD5Sum error for 0000:01:00.00 - 2bcd3c4de20c918e19fab5c36249c70d expected: "
                                       "f07a44c459c75f60b2afbb53cc4e7091"});
}

TEST_F(Burn, ASilentCameraIsCanceledAfterAboutOneSecond) {
    add_board("0000:01:00.0", "video0");
    // A null frame source means the camera never delivers a frame.
    fk.load(camera("/dev/video0", sensor_type("IMX420 Bayer"), nullptr));
    const auto start = Clock::now();  // before the thread makes its one-second token
    with_burn({.camera = true}, [&](BurnRunner& runner) {
        auto failure = check_until_error(runner);
        const auto waited = Clock::now() - start;
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->debug(), "Canceled(Canceled)");
        EXPECT_GE(waited, 1000ms);
        // Allows at least the one-second token, plus the 200 ms slices it is checked in and
        // scheduling slack, for at most 2 s in all.
        EXPECT_LE(waited, 1200ms + 800ms) << "the one-second token, checked at 200 ms slices";
    });
}

TEST_F(Burn, StopBurnReturnsTheFirstFailureInCameraCpuHailoOrder) {
    add_board("0000:01:00.0", "video0");
    fk.load(camera("/dev/video0", sensor_type("IMX420 Bayer"), nullptr));
    // The camera fails with nothing to show while CPU stress runs without fault, and stop_burn
    // still returns the camera's Canceled error because cameras come first.
    with_burn({.camera = true, .cpu = true}, [&](BurnRunner& runner) {
        // The camera thread fails, and lets its camera go, while nobody checks.
        ASSERT_TRUE(poll_until([&] {
            const auto ops = fk.ops("/dev/video0", {"VIDIOC_STREAMON", "close"});
            // Waits until the camera was started and then closed, so its thread has already failed
            // before the token is stopped.
            return !ops.empty() && ops.front() == "VIDIOC_STREAMON" && ops.back() == "close";
        }));
        token->stop();
        auto stopped = sarn::stop_burn(runner);
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().debug(), "Canceled(Canceled)");
    });
    expect_reaped(stand_ins.pids("burnK7"));
}

TEST_F(Burn, CameraStartFailures) {
    struct Case {
        const char* name;
        json node;  // null: the board has no video node
        const char* failure;
    } cases[] = {
        {"no video", nullptr, "MissingVideo(\"0000:01:00.00\")"},
        {"integer sensor type",
         camera("/dev/video0", {{"id", 0x9f0904}, {"type", V4L2_CTRL_TYPE_INTEGER}, {"name", "Sensor Type"}}, nullptr),
         "Other(\"Unexpected control type\")"},
        {"no sensor type", camera("/dev/video0", nullptr, nullptr), "Other(\"Control sensor_type not found\")"},
    };
    // Calls run_camera_burn directly on a fresh board tree for each case, with no thread scope
    // involved. The error names the first missing or mistyped piece.
    for (const auto& c : cases) {
        SysfsTree boards;
        const auto board = boards.add_board("0000:01:00.0", "0x7311");
        if (!c.node.is_null()) {
            boards.add_packer(board, "packer", {"video0"});
            fk.load(c.node);
        }
        auto afes = sarn::find_afes(boards.root());
        ASSERT_TRUE(afes);
        auto result = sarn::run_camera_burn({.camera = true}, std::move(*afes), token);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().debug(), c.failure) << c.name;
    }
}

TEST_F(Burn, HailoRunsUntilStopped) {
    add_hailo();
    std::vector<pid_t> hailo;
    with_burn({.hailo = true}, [&](BurnRunner& runner) {
        ASSERT_TRUE(stand_ins.wait_for_starts("hailortcli", 1));
        std::this_thread::sleep_for(100ms);
        auto checked = sarn::check_burn(runner);
        ASSERT_TRUE(checked) << checked.error().debug();
        hailo = stand_ins.pids("hailortcli");
        token->stop();
        // Once the token is stopped, hailortcli must be gone within kAtOnce.
        EXPECT_LT(time_until_ended(hailo), kAtOnce) << "the Hailo thread polls without pause";
        EXPECT_TRUE(sarn::stop_burn(runner));
    });
    EXPECT_EQ(
        stand_ins.arguments("hailortcli"),
        std::vector<std::string>{"run --dont-show-progress /usr/share/production/burn/hailo-burn.hef -t 4294967295"});
    expect_reaped(hailo);
}

TEST_F(Burn, HailoOutputIsDrainedWhileItRunsAndItsTailReported) {
    add_hailo();
    // Far more than a pipe holds: without draining, the program would block for ever.
    std::string out, err;
    // About 1.4 MB on stdout and about 0.4 MB on stderr, all written before the program exits with
    // status 1.
    for (int i = 0; i < 100000; ++i) out += "out line " + std::to_string(i) + "\n";
    for (int i = 0; i < 30000; ++i) err += "err line " + std::to_string(i) + "\n";
    stand_ins.set("hailortcli",
                  "print " + stand_ins.file("out", out).native() + " " + stand_ins.file("err", err).native() + " 1");
    with_burn({.hailo = true}, [&](BurnRunner& runner) {
        auto failure = check_until_error(runner);
        ASSERT_TRUE(failure) << "the program never ended";
        EXPECT_EQ(failure->debug(), "Other(\"Hailo burn process exited unexpectedly: exit status: 1\")");
    });
    const auto errors = log.messages(Level::Error, "sarn::burn");
    ASSERT_EQ(errors.size(), 2u);
    // Only the last 65536 bytes of each stream are logged, each under its own prefix.
    EXPECT_EQ(errors[0], "STDOUT: " + out.substr(out.size() - 65536));
    EXPECT_EQ(errors[1], "STDERR: " + err.substr(err.size() - 65536));
    expect_reaped(stand_ins.pids("hailortcli"));
}

TEST_F(Burn, HailoOutputThatIsNotTextIsRefused) {
    struct Case {
        std::string out, err, failure;
    } cases[] = {
        {"bad \xFF byte\n", "fine\n", "Other(\"Failed to read stdout\")"},
        {"fine\n", "\xC3(\n", "Other(\"Failed to read stderr\")"},
        {"caf\xC3\xA9\n", "", "Other(\"Hailo burn process exited unexpectedly: exit status: 2\")"},
    };
    for (const auto& c : cases) {
        stand_ins.set("hailortcli", "print " + stand_ins.file("out", c.out).native() + " " +
                                        stand_ins.file("err", c.err).native() + " 2");
        EXPECT_EQ(sarn::run_hailo_burn(token).error().debug(), c.failure);
    }
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", "/nonexistent-zelk-bin", 1);
    // With PATH pointing at a nonexistent directory the program cannot be spawned, and the spawn's
    // NotFound error is returned.
    auto missing = sarn::run_hailo_burn(token);
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().io_error()->kind(), common::ErrorKind::NotFound);
}
