// Control events: subscriptions and queues per open file, the events the kernel makes for
// changes from a file or from the driver, and POLLPRI for poll and a GLib watch.

#include "fk_test.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <linux/videodev2.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace fake_kernel_test;

namespace {

// Ids of the five controls the fixture describes: two integers, a 64-bit integer, a U8 payload and
// a string.
constexpr uint32_t kGain = V4L2_CID_GAIN, kExposure = 0x009a0902, kBlob = 0x009f0a01, kOther = V4L2_CID_CONTRAST,
                   kText = 0x009f0a02;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Two files on one node, a_ and b_, so a change made through one can be checked as an event on the
// other.
class FakeKernelEvents : public ::testing::Test {
protected:
    void SetUp() override {
        // SOURCE_CHANGE is the one event type besides control events that this node accepts. The
        // starting values matter below: gain 10 and exposure 5 are read back as unchanged or
        // clamped.
        fk_.load(
            {{"path", kNode},
             {"event_types", {V4L2_EVENT_SOURCE_CHANGE}},
             {"controls",
              {{{"id", kGain}, {"type", V4L2_CTRL_TYPE_INTEGER}, {"min", 0}, {"max", 100}, {"step", 1}, {"value", 10}},
               {{"id", kExposure}, {"type", V4L2_CTRL_TYPE_INTEGER64}, {"min", 1}, {"max", 1LL << 40}, {"value", 5}},
               {{"id", kBlob},
                {"type", V4L2_CTRL_TYPE_U8},
                {"flags", V4L2_CTRL_FLAG_HAS_PAYLOAD},
                {"max", 255},
                {"elem_size", 1},
                {"elems", 2}},
               {{"id", kOther}, {"type", V4L2_CTRL_TYPE_INTEGER}, {"max", 10}},
               {{"id", kText}, {"type", V4L2_CTRL_TYPE_STRING}, {"max", 7}, {"elem_size", 8}}}}});
        a_ = Fd(kNode);
        b_ = Fd(kNode);
        ASSERT_GE(a_.get(), 0);
        ASSERT_GE(b_.get(), 0);
    }
    // Returns 0 or the errno of VIDIOC_SUBSCRIBE_EVENT; by default it subscribes to the control
    // events of id.
    static int subscribe(int fd, uint32_t id, uint32_t flags = 0, uint32_t type = V4L2_EVENT_CTRL) {
        v4l2_event_subscription s{};
        s.type = type;
        s.id = id;
        s.flags = flags;
        return ioctl_errno(fd, VIDIOC_SUBSCRIBE_EVENT, &s);
    }
    // Only type and id pick what is dropped; with V4L2_EVENT_ALL every subscription of the file
    // goes.
    static int unsubscribe(int fd, uint32_t id, uint32_t type = V4L2_EVENT_CTRL) {
        v4l2_event_subscription s{};
        s.type = type;
        s.id = id;
        return ioctl_errno(fd, VIDIOC_UNSUBSCRIBE_EVENT, &s);
    }
    // Legacy single-control set, returning 0 or the errno.
    static int s_ctrl(int fd, uint32_t id, int32_t value) {
        v4l2_control x{id, value};
        return ioctl_errno(fd, VIDIOC_S_CTRL, &x);
    }
    // Every event queued on fd, oldest first.
    static std::vector<v4l2_event> drain(int fd) {
        std::vector<v4l2_event> out;
        v4l2_event ev;
        while (ioctl_errno(fd, VIDIOC_DQEVENT, &ev) == 0) out.push_back(ev);
        // An empty queue ends the loop with ENOENT, and any other error is flagged here. The
        // fixture's files do not block, so an empty queue answers at once.
        EXPECT_EQ(errno, ENOENT);
        return out;
    }
    // Polls one descriptor and returns what it reported, or 0 when poll timed out with nothing
    // ready.
    static short revents(int fd, short events, int timeout_ms = 0) {
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, timeout_ms);
        EXPECT_GE(r, 0);
        return r == 0 ? 0 : p.revents;
    }

    FakeKernel fk_;
    Fd a_, b_;
};

TEST_F(FakeKernelEvents, SubscribingNeedsAKnownControlOrEventType) {
    EXPECT_EQ(subscribe(a_.get(), kGain), 0);
    // A second subscription to the same control is accepted but not added, as the count of 2 below
    // shows.
    EXPECT_EQ(subscribe(a_.get(), kGain), 0) << "again is no error";
    EXPECT_EQ(subscribe(a_.get(), 0x00980999), EINVAL);
    // V4L2_EVENT_ALL is only for unsubscribing.
    EXPECT_EQ(subscribe(a_.get(), 0, 0, V4L2_EVENT_ALL), EINVAL);
    // EOS is not in the node's event_types, unlike SOURCE_CHANGE.
    EXPECT_EQ(subscribe(a_.get(), 0, 0, V4L2_EVENT_EOS), EINVAL) << "a type the node does not make";
    EXPECT_EQ(subscribe(a_.get(), 0, 0, V4L2_EVENT_SOURCE_CHANGE), 0) << "a type described";
    EXPECT_EQ(unsubscribe(a_.get(), kOther), 0) << "dropping what is not there is no error";
    const json files = fk_.state(kNode)["files"];
    ASSERT_EQ(files.size(), 2u);
    // The first listed file has two subscriptions: gain, once despite two calls, and
    // SOURCE_CHANGE.
    EXPECT_EQ(files.begin().value()["subscriptions"].size(), 2u);
    // Without SEND_INITIAL, subscribing queues nothing.
    EXPECT_TRUE(drain(a_.get()).empty());
}

TEST_F(FakeKernelEvents, AValueChangeReachesTheOtherSubscribedFiles) {
    struct Case {
        const char* what;
        uint32_t setter_flags;
        size_t setter_events;
    };
    // The same pair of files runs both cases, so the loop body ends by undoing what it did and the
    // second case starts as the first did.
    for (const Case c : {Case{"the setter is left out", 0, 0},
                         Case{"unless it asked for feedback", V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK, 1}}) {
        ASSERT_EQ(subscribe(a_.get(), kGain, c.setter_flags), 0);
        ASSERT_EQ(subscribe(b_.get(), kGain), 0);
        // The set through a_ changes gain from 10 to 42.
        ASSERT_EQ(s_ctrl(a_.get(), kGain, 42), 0);
        EXPECT_EQ(drain(a_.get()).size(), c.setter_events) << c.what;
        const auto got = drain(b_.get());
        ASSERT_EQ(got.size(), 1u) << c.what;
        const v4l2_event& ev = got[0];
        EXPECT_EQ(ev.type, static_cast<uint32_t>(V4L2_EVENT_CTRL));
        EXPECT_EQ(ev.id, kGain);
        EXPECT_EQ(ev.u.ctrl.changes, static_cast<uint32_t>(V4L2_EVENT_CTRL_CH_VALUE));
        EXPECT_EQ(ev.u.ctrl.type, static_cast<uint32_t>(V4L2_CTRL_TYPE_INTEGER));
        EXPECT_EQ(ev.u.ctrl.value, 42);
        EXPECT_EQ(ev.u.ctrl.minimum, 0);
        EXPECT_EQ(ev.u.ctrl.maximum, 100);
        EXPECT_EQ(ev.u.ctrl.step, 1);
        // pending counts the events still queued behind this one; b_ had only this one.
        EXPECT_EQ(ev.pending, 0u);
        EXPECT_TRUE(ev.timestamp.tv_sec != 0 || ev.timestamp.tv_nsec != 0);
        // Setting 42 again is no change and queues nothing.
        ASSERT_EQ(s_ctrl(a_.get(), kGain, 42), 0);
        EXPECT_TRUE(drain(b_.get()).empty()) << c.what << ": the same value is no change";
        // Back to 10 so the next case again sees 10 to 42; the events this queues are dropped by
        // the unsubscribe-all calls that follow, since unsubscribing drops queued events.
        ASSERT_EQ(s_ctrl(a_.get(), kGain, 10), 0);
        ASSERT_EQ(unsubscribe(a_.get(), 0, V4L2_EVENT_ALL), 0);
        ASSERT_EQ(unsubscribe(b_.get(), 0, V4L2_EVENT_ALL), 0);
    }
    ASSERT_EQ(subscribe(b_.get(), kGain), 0);
    ASSERT_EQ(s_ctrl(a_.get(), kOther, 3), 0);
    // Only gain is subscribed now, so a set of kOther reaches no one.
    EXPECT_TRUE(drain(b_.get()).empty()) << "only the subscribed control's events";
}

TEST_F(FakeKernelEvents, ExtendedSetsMakeEventsForEachChangedControl) {
    // b_ watches all three controls that the set through a_ names.
    ASSERT_EQ(subscribe(b_.get(), kExposure), 0);
    ASSERT_EQ(subscribe(b_.get(), kBlob), 0);
    ASSERT_EQ(subscribe(b_.get(), kGain), 0);
    uint8_t blob[2] = {7, 8};
    v4l2_ext_control x[3] = {};
    x[0].id = kExposure;
    // 2^35 lies within the exposure range 1..2^40 and differs from its 5.
    x[0].value64 = 1LL << 35;
    x[1].id = kBlob;
    x[1].size = 2;
    x[1].p_u8 = blob;
    x[2].id = kGain;
    x[2].value = 10;  // unchanged
    v4l2_ext_controls req{};
    req.which = V4L2_CTRL_WHICH_CUR_VAL;
    req.count = 3;
    req.controls = x;
    ASSERT_EQ(ioctl_errno(a_.get(), VIDIOC_S_EXT_CTRLS, &req), 0);
    const auto got = drain(b_.get());
    // Exposure and blob changed; gain was set to its current 10 and makes no event.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, kExposure);
    EXPECT_EQ(got[0].u.ctrl.value64, 1LL << 35);
    // pending 1: the blob event waits behind it.
    EXPECT_EQ(got[0].pending, 1u);
    EXPECT_EQ(got[1].id, kBlob);
    // A payload control's event carries no value, so value64 stays 0.
    EXPECT_EQ(got[1].u.ctrl.value64, 0) << "a payload's value is not in the event";
    // Events of one set get consecutive sequence numbers in the order of the array.
    EXPECT_EQ(got[1].sequence, got[0].sequence + 1);
}

TEST_F(FakeKernelEvents, DriverChangesMakeValueFlagsAndRangeEvents) {
    ASSERT_EQ(subscribe(a_.get(), kGain), 0);
    ASSERT_EQ(subscribe(a_.get(), kExposure), 0);
    // Each read before the next change, which would replace the event queued for the control.
    std::vector<v4l2_event> got;
    // Four changes: gain's value, gain's flags, gain's range with a maximum of 15 below its value
    // of 20, and exposure's maximum alone.
    for (const json& change :
         {json{{"controls", {{std::to_string(kGain), 20}}}},
          json{{"flags", {{std::to_string(kGain), V4L2_CTRL_FLAG_INACTIVE}}}},
          json{{"ranges", {{std::to_string(kGain), {{"min", 0}, {"max", 15}, {"step", 5}, {"default", 5}}}}}},
          json{{"ranges", {{std::to_string(kExposure), {{"max", 1LL << 41}}}}}}}) {
        // update changes the node as a driver would, with no file as the setter, so a_ gets events
        // for its own subscriptions.
        fk_.update(kNode, change);
        // Drained after each change so no event is merged into a later one for the same control.
        for (const auto& ev : drain(a_.get())) got.push_back(ev);
    }
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].u.ctrl.changes, static_cast<uint32_t>(V4L2_EVENT_CTRL_CH_VALUE));
    EXPECT_EQ(got[0].u.ctrl.value, 20);
    EXPECT_EQ(got[1].u.ctrl.changes, static_cast<uint32_t>(V4L2_EVENT_CTRL_CH_FLAGS));
    EXPECT_EQ(got[1].u.ctrl.flags, static_cast<uint32_t>(V4L2_CTRL_FLAG_INACTIVE));
    // The range shrank to 0..15 with step 5 while gain was 20, so the value was clamped to 15 and
    // the event reports both a range and a value change.
    EXPECT_EQ(got[2].u.ctrl.changes, static_cast<uint32_t>(V4L2_EVENT_CTRL_CH_RANGE | V4L2_EVENT_CTRL_CH_VALUE))
        << "the value moved into the new range";
    EXPECT_EQ(got[2].u.ctrl.value, 15);
    EXPECT_EQ(got[2].u.ctrl.maximum, 15);
    EXPECT_EQ(got[2].u.ctrl.step, 5);
    EXPECT_EQ(got[2].u.ctrl.default_value, 5);
    EXPECT_EQ(got[3].id, kExposure);
    // Exposure's value 5 still fits below 2^41, so only the range changed.
    EXPECT_EQ(got[3].u.ctrl.changes, static_cast<uint32_t>(V4L2_EVENT_CTRL_CH_RANGE));
    // Each event took the next number of a_'s counter, 0 through 3.
    for (uint32_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].sequence, i);

    // The extended query has 64-bit range fields, so it can show the new maximum the legacy query
    // could not.
    v4l2_query_ext_ctrl q{};
    q.id = kExposure;
    ASSERT_EQ(ioctl_errno(a_.get(), VIDIOC_QUERY_EXT_CTRL, &q), 0);
    EXPECT_EQ(q.maximum, 1LL << 41) << "the query shows the new 64-bit range";
    q = {};
    q.id = kGain;
    ASSERT_EQ(ioctl_errno(a_.get(), VIDIOC_QUERY_EXT_CTRL, &q), 0);
    EXPECT_EQ(q.maximum, 15);
    EXPECT_EQ(q.step, 5u);
    EXPECT_EQ(q.flags, static_cast<uint32_t>(V4L2_CTRL_FLAG_INACTIVE));

    // Value 15 and the INACTIVE flag are what gain already has, so this update is no change.
    fk_.update(kNode, {{"controls", {{std::to_string(kGain), 15}}},
                       {"flags", {{std::to_string(kGain), V4L2_CTRL_FLAG_INACTIVE}}}});
    EXPECT_TRUE(drain(a_.get()).empty()) << "no change, no event";
    // A flags key naming no described control makes update throw.
    EXPECT_THROW(fk_.update(kNode, {{"flags", {{"0x00980999", 0}}}}), std::runtime_error);
}

TEST_F(FakeKernelEvents, TestMadeEventsCanSkipSequenceNumbers) {
    ASSERT_EQ(subscribe(a_.get(), kGain), 0);
    ASSERT_EQ(subscribe(a_.get(), kOther), 0);
    ASSERT_EQ(subscribe(a_.get(), 0, 0, V4L2_EVENT_SOURCE_CHANGE), 0);
    // Four test-made events: kOther with a value, gain with skip 3, a SOURCE_CHANGE with raw data
    // given in hex, and one for kBlob, which a_ did not subscribe to.
    fk_.update(kNode, {{"events",
                        {{{"id", kOther}, {"changes", V4L2_EVENT_CTRL_CH_VALUE}, {"value", 77}},
                         {{"id", kGain}, {"changes", V4L2_EVENT_CTRL_CH_VALUE}, {"skip", 3}},
                         {{"type", V4L2_EVENT_SOURCE_CHANGE}, {"data_hex", "01000000"}},
                         {{"id", kBlob}}}}});
    const auto got = drain(a_.get());
    ASSERT_EQ(got.size(), 3u) << "an event nobody subscribed to goes nowhere";
    // Numbers run 0 for kOther, then skip 3 leaves 1 to 3 unused and gives gain 4, and the source
    // change follows with 5.
    EXPECT_EQ(got[0].sequence, 0u);
    EXPECT_EQ(got[0].u.ctrl.value, 77);
    // pending 2: the gain and source-change events are behind it.
    EXPECT_EQ(got[0].pending, 2u);
    EXPECT_EQ(got[1].sequence, 4u) << "three lost before it";
    EXPECT_EQ(got[1].u.ctrl.value, 10) << "unnamed fields come from the control";
    EXPECT_EQ(got[1].u.ctrl.maximum, 100);
    EXPECT_EQ(got[2].type, static_cast<uint32_t>(V4L2_EVENT_SOURCE_CHANGE));
    EXPECT_EQ(got[2].u.src_change.changes, static_cast<uint32_t>(V4L2_EVENT_SRC_CH_RESOLUTION));
    EXPECT_EQ(got[2].sequence, 5u);
}

TEST_F(FakeKernelEvents, UnsubscribingDropsTheQueuedEventsOfThatSubscription) {
    ASSERT_EQ(subscribe(a_.get(), kGain), 0);
    ASSERT_EQ(subscribe(a_.get(), kOther), 0);
    // Sets through b_ queue one event each for gain and kOther on a_.
    ASSERT_EQ(s_ctrl(b_.get(), kGain, 1), 0);
    ASSERT_EQ(s_ctrl(b_.get(), kOther, 1), 0);
    // Dropping the gain subscription also drops its event already queued, leaving only kOther's.
    ASSERT_EQ(unsubscribe(a_.get(), kGain), 0);
    auto got = drain(a_.get());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, kOther);
    ASSERT_EQ(s_ctrl(b_.get(), kGain, 2), 0);
    ASSERT_EQ(s_ctrl(b_.get(), kOther, 2), 0);
    // With both queued again, unsubscribing from all empties the queue.
    ASSERT_EQ(unsubscribe(a_.get(), 0, V4L2_EVENT_ALL), 0);
    EXPECT_TRUE(drain(a_.get()).empty());
    ASSERT_EQ(s_ctrl(b_.get(), kOther, 3), 0);
    EXPECT_TRUE(drain(a_.get()).empty()) << "every subscription is gone";
}

TEST_F(FakeKernelEvents, SendInitialQueuesTheCurrentState) {
    // SEND_INITIAL queues an event at once, for the subscriber itself, with no set involved.
    ASSERT_EQ(subscribe(a_.get(), kGain, V4L2_EVENT_SUB_FL_SEND_INITIAL), 0);
    const auto got = drain(a_.get());
    ASSERT_EQ(got.size(), 1u);
    // The initial event reports value and flags as changed, with the current value 10.
    EXPECT_EQ(got[0].u.ctrl.changes, static_cast<uint32_t>(V4L2_EVENT_CTRL_CH_VALUE | V4L2_EVENT_CTRL_CH_FLAGS));
    EXPECT_EQ(got[0].u.ctrl.value, 10);
}

TEST_F(FakeKernelEvents, DuplicatedDescriptorsShareSubscriptionsAndQueue) {
    // dup shares the open file, so copy and a_ have one set of subscriptions and one queue.
    Fd copy(dup(a_.get()));
    ASSERT_EQ(subscribe(copy.get(), kGain), 0);
    // A set through a_ counts as coming from the subscribing file, which did not ask for feedback,
    // so no event is queued.
    ASSERT_EQ(s_ctrl(a_.get(), kGain, 5), 0);
    EXPECT_TRUE(drain(b_.get()).empty());
    EXPECT_TRUE(drain(copy.get()).empty()) << "a set through either is the one file's own";
    ASSERT_EQ(s_ctrl(b_.get(), kGain, 6), 0);
    // release hands the descriptor over so the Fd will not close it again; the open file lives on
    // through copy.
    close(a_.release());
    const auto got = drain(copy.get());
    ASSERT_EQ(got.size(), 1u) << "the queue outlives the first descriptor";
    EXPECT_EQ(got[0].u.ctrl.value, 6);
}

TEST_F(FakeKernelEvents, PollReportsEventsAndErrorsOnlyToWhoAskedForThem) {
    ASSERT_EQ(subscribe(a_.get(), kGain), 0);
    // Waits the full 50 ms: no event is queued, and POLLPRI alone does not report the
    // not-streaming error.
    EXPECT_EQ(revents(a_.get(), POLLPRI, 50), 0) << "an idle node: nothing, until the timeout";
    // POLLIN asks for frames, and with no streaming poll answers POLLERR at once.
    EXPECT_EQ(revents(a_.get(), POLLIN), POLLERR) << "frames asked for while not streaming";
    EXPECT_EQ(revents(a_.get(), POLLIN | POLLPRI), POLLERR);
    ASSERT_EQ(s_ctrl(b_.get(), kGain, 30), 0);
    // After b_'s set, a_ has an event queued and POLLPRI is reported.
    EXPECT_EQ(revents(a_.get(), POLLPRI), POLLPRI);
    EXPECT_EQ(revents(a_.get(), POLLIN | POLLPRI), POLLPRI | POLLERR);
    // b_ has no subscription and an empty queue of its own.
    EXPECT_EQ(revents(b_.get(), POLLPRI), 0) << "the queue is the file's own";
    drain(a_.get());
    // Draining the queue clears POLLPRI.
    EXPECT_EQ(revents(a_.get(), POLLPRI), 0);
}

TEST_F(FakeKernelEvents, AGlibPriorityWatchFiresOnlyOnceAnEventIsQueued) {
    ASSERT_EQ(subscribe(a_.get(), kGain), 0);
    // A private context keeps these iterations off the default main context.
    GMainContext* context = g_main_context_new();
    GIOChannel* channel = g_io_channel_unix_new(a_.get());
    // A watch for G_IO_PRI, which GLib polls as POLLPRI on the descriptor.
    GSource* watch = g_io_create_watch(channel, G_IO_PRI);
    struct Seen {
        int fired = 0;
        int fd;
        std::vector<v4l2_event> events;
    } seen{0, a_.get(), {}};
    // Drains everything queued each time it fires so the watch does not fire again for the same
    // events; returning CONTINUE keeps the watch attached.
    GIOFunc on_event = [](GIOChannel*, GIOCondition, gpointer data) -> gboolean {
        auto* s = static_cast<Seen*>(data);
        ++s->fired;
        auto got = drain(s->fd);
        s->events.insert(s->events.end(), got.begin(), got.end());
        return G_SOURCE_CONTINUE;
    };
    // GLib's own way to give a watch its callback type.
    g_source_set_callback(watch, G_SOURCE_FUNC(on_event), &seen, nullptr);
    g_source_attach(watch, context);

    // A while of the loop with nothing queued: the watch must neither fire nor wake the loop.
    bool timed_out = false;
    // A 100 ms timer is the one source that may wake the loop in this phase; its callback sets the
    // flag and removes itself.
    GSource* timeout = g_timeout_source_new(100);
    g_source_set_callback(
        timeout,
        +[](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timeout, context);
    // The context holds its own reference once the source is attached, so this one can go.
    g_source_unref(timeout);
    // Clear the log so only the polls made while idling are checked below.
    fk_.clear_log();
    while (!timed_out) g_main_context_iteration(context, TRUE);
    EXPECT_EQ(seen.fired, 0);
    // No logged call reported revents while the queue was empty; calls without that field count as
    // 0.
    for (const auto& call : fk_.calls(kNode)) EXPECT_EQ(call.value("revents", 0), 0) << call.dump();

    // A driver-side change of gain to 55 queues one event on a_.
    fk_.update(kNode, {{"controls", {{std::to_string(kGain), 55}}}});
    // Iterate until the watch has fired, at most 100 times.
    for (int i = 0; i < 100 && seen.fired == 0; ++i) g_main_context_iteration(context, TRUE);
    EXPECT_EQ(seen.fired, 1);
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(seen.events[0].u.ctrl.value, 55);
    // A non-blocking iteration that dispatches nothing returns FALSE, so the watch no longer sees
    // POLLPRI.
    EXPECT_FALSE(g_main_context_iteration(context, FALSE)) << "quiet again once the queue is empty";

    // Destroy detaches the watch from the context before the last references are dropped.
    g_source_destroy(watch);
    g_source_unref(watch);
    g_io_channel_unref(channel);
    g_main_context_unref(context);
}

TEST_F(FakeKernelEvents, EachControlHasOneSlotWhoseEventANewerChangeReplaces) {
    // A third file, c, which subscribes only to kOther.
    Fd c(kNode);
    ASSERT_EQ(subscribe(a_.get(), kGain), 0);
    ASSERT_EQ(subscribe(a_.get(), kOther), 0);
    ASSERT_EQ(subscribe(c.get(), kOther), 0);
    ASSERT_EQ(s_ctrl(b_.get(), kGain, 20), 0);                                           // a: 0
    ASSERT_EQ(s_ctrl(b_.get(), kOther, 1), 0);                                           // a: 1, c: 0
    ASSERT_EQ(s_ctrl(b_.get(), kGain, 30), 0);                                           // a: 2, replaces 0
    fk_.update(kNode, {{"flags", {{std::to_string(kGain), V4L2_CTRL_FLAG_INACTIVE}}}});  // a: 3, replaces 2
    // Read before draining, so each file's count of queued events still includes them.
    const auto files = fk_.state(kNode)["files"];
    const auto got = drain(a_.get());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, kOther);
    EXPECT_EQ(got[0].sequence, 1u);
    EXPECT_EQ(got[0].pending, 1u);
    EXPECT_EQ(got[1].id, kGain) << "the replacing event goes to the back";
    EXPECT_EQ(got[1].sequence, 3u) << "the numbers of the events replaced are lost";
    EXPECT_EQ(got[1].u.ctrl.changes, static_cast<uint32_t>(V4L2_EVENT_CTRL_CH_VALUE | V4L2_EVENT_CTRL_CH_FLAGS));
    EXPECT_EQ(got[1].u.ctrl.value, 30);
    EXPECT_EQ(got[1].u.ctrl.flags, static_cast<uint32_t>(V4L2_CTRL_FLAG_INACTIVE));
    const auto other = drain(c.get());
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].sequence, 0u) << "each open file counts from 0";
    size_t queued = 0;
    // files maps each open file to its state, whose events field counts what is queued.
    for (const auto& [id, f] : files.items()) queued += f["events"].get<size_t>();
    EXPECT_EQ(queued, 3u) << "two on a, one on c";

    // The same for events a test makes: the changes add up.
    fk_.update(kNode, {{"events",
                        {{{"id", kGain}, {"changes", V4L2_EVENT_CTRL_CH_RANGE}, {"value", 5}},
                         {{"id", kGain}, {"changes", V4L2_EVENT_CTRL_CH_VALUE}, {"value", 6}}}}});
    const auto raw = drain(a_.get());
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].u.ctrl.changes, static_cast<uint32_t>(V4L2_EVENT_CTRL_CH_RANGE | V4L2_EVENT_CTRL_CH_VALUE));
    EXPECT_EQ(raw[0].u.ctrl.value, 6);
    EXPECT_EQ(raw[0].sequence, 5u);
}

TEST_F(FakeKernelEvents, EventsSayAPayloadAndCutRangesTo32Bits) {
    // SEND_INITIAL gives an event for the string control at once, before the range update.
    ASSERT_EQ(subscribe(a_.get(), kText, V4L2_EVENT_SUB_FL_SEND_INITIAL), 0);
    ASSERT_EQ(subscribe(a_.get(), kExposure), 0);
    // Each bound is 2^32 or more plus a small part, and the 32-bit range fields of the event keep
    // only that small part.
    fk_.update(kNode, {{"ranges",
                        {{std::to_string(kExposure),
                          {{"min", (1LL << 33) + 3}, {"max", (1LL << 41) + 5}, {"step", (1LL << 32) + 2}}}}}});
    const auto got = drain(a_.get());
    ASSERT_EQ(got.size(), 2u);
    // The string control's description sets no flags, yet its event carries HAS_PAYLOAD.
    EXPECT_EQ(got[0].u.ctrl.flags, static_cast<uint32_t>(V4L2_CTRL_FLAG_HAS_PAYLOAD)) << "a string is a payload";
    EXPECT_EQ(got[0].u.ctrl.value64, 0);
    // (2^33)+3, (2^41)+5 and (2^32)+2 keep only their low 32 bits: 3, 5 and 2.
    EXPECT_EQ(got[1].u.ctrl.minimum, 3);
    EXPECT_EQ(got[1].u.ctrl.maximum, 5);
    EXPECT_EQ(got[1].u.ctrl.step, 2);
    // Exposure's value 5 was below the new minimum, so it moved up to (2^33)+3, kept whole in
    // value64.
    EXPECT_EQ(got[1].u.ctrl.value64, (1LL << 33) + 3) << "the value moved into the range, in 64 bits";
}

TEST_F(FakeKernelEvents, ABlockingDequeueWaitsForAnEventButNotForever) {
    // Opened without O_NONBLOCK, unlike the fixture's files, so DQEVENT waits.
    Fd blocking(kNode, O_RDWR);
    ASSERT_EQ(subscribe(blocking.get(), kGain), 0);
    // Changes gain 200 ms later, while the main thread is waiting in DQEVENT.
    std::thread later([&] {
        std::this_thread::sleep_for(milliseconds(200));
        fk_.update(kNode, {{"controls", {{std::to_string(kGain), 60}}}});
    });
    auto start = Clock::now();
    v4l2_event ev{};
    EXPECT_EQ(ioctl_errno(blocking.get(), VIDIOC_DQEVENT, &ev), 0);
    later.join();
    // The wait lasted close to the 200 ms sleep; the bound allows 50 ms of slack.
    EXPECT_GE(Clock::now() - start, milliseconds(150));
    EXPECT_EQ(ev.u.ctrl.value, 60);

    start = Clock::now();
    // With nothing coming, the wait gives up with ENOENT; the bounds below expect about two
    // seconds.
    EXPECT_EQ(ioctl_errno(blocking.get(), VIDIOC_DQEVENT, &ev), ENOENT) << "nothing comes";
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, milliseconds(1900));
    EXPECT_LT(waited, milliseconds(3000));

    // O_NONBLOCK set later is the open file's, as the kernel's f_flags.
    ASSERT_EQ(fcntl(blocking.get(), F_GETFL) & O_NONBLOCK, 0);
    // O_NONBLOCK is turned on for the open file only after it was opened.
    ASSERT_EQ(fcntl(blocking.get(), F_SETFL, fcntl(blocking.get(), F_GETFL) | O_NONBLOCK), 0);
    EXPECT_NE(fcntl(blocking.get(), F_GETFL) & O_NONBLOCK, 0);
    start = Clock::now();
    EXPECT_EQ(ioctl_errno(blocking.get(), VIDIOC_DQEVENT, &ev), ENOENT);
    // Now the empty queue answers at once.
    EXPECT_LT(Clock::now() - start, milliseconds(100));
    EXPECT_EQ(ioctl_errno(a_.get(), VIDIOC_DQEVENT, &ev), ENOENT) << "a file opened non-blocking";
}

TEST_F(FakeKernelEvents, AHungUpNodeReportsErrorsUntilItComesBack) {
    ASSERT_EQ(subscribe(a_.get(), kGain), 0);
    Fd blocking(kNode, O_RDWR);
    // A blocking file that will be waiting in DQEVENT when the hangup comes.
    ASSERT_EQ(subscribe(blocking.get(), kGain), 0);
    std::thread later([&] {
        std::this_thread::sleep_for(milliseconds(100));
        // Hangs the node up 100 ms into the wait.
        fk_.update(kNode, {{"hangup", true}});
    });
    const auto start = Clock::now();
    v4l2_event ev{};
    EXPECT_EQ(ioctl_errno(blocking.get(), VIDIOC_DQEVENT, &ev), ENODEV) << "a waiting dequeue ends";
    later.join();
    // The wait ended well before the two-second give-up seen in the previous test.
    EXPECT_LT(Clock::now() - start, milliseconds(1500));

    struct Case {
        short asked, got;
    };
    // POLLERR and POLLHUP come whatever is asked, even nothing; POLLPRI comes only when asked,
    // though no event is queued.
    for (const Case c : {Case{POLLIN, POLLERR | POLLHUP}, Case{POLLPRI, POLLPRI | POLLERR | POLLHUP},
                         Case{POLLIN | POLLPRI, POLLPRI | POLLERR | POLLHUP}, Case{0, POLLERR | POLLHUP}})
        EXPECT_EQ(revents(a_.get(), c.asked, 1000), c.got) << c.asked;
    v4l2_capability cap{};
    EXPECT_EQ(ioctl_errno(a_.get(), VIDIOC_QUERYCAP, &cap), ENODEV);
    EXPECT_EQ(ioctl_errno(a_.get(), VIDIOC_DQEVENT, &ev), ENODEV);
    // The argument is not even a v4l2_control: any ioctl on the hung-up node fails with ENODEV.
    EXPECT_EQ(ioctl_errno(a_.get(), VIDIOC_S_CTRL, &cap), ENODEV);
    EXPECT_EQ(Fd(kNode).get(), -1);
    EXPECT_EQ(errno, ENODEV) << "nor can it be opened";
    EXPECT_TRUE(fk_.state(kNode)["hangup"]);

    // Clearing hangup restores the node: calls work, new opens succeed and the old files keep
    // their subscriptions.
    fk_.update(kNode, {{"hangup", false}});
    EXPECT_EQ(ioctl_errno(a_.get(), VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_EQ(revents(a_.get(), POLLPRI), 0);
    EXPECT_EQ(revents(a_.get(), POLLIN), POLLERR) << "not streaming, as before";
    ASSERT_EQ(s_ctrl(b_.get(), kGain, 33), 0);
    EXPECT_EQ(drain(a_.get()).size(), 1u) << "subscriptions survive";
    EXPECT_GE(Fd(kNode).get(), 0);
}

}  // namespace
