#pragma once
// The controls half of a V4L2 node: extended and legacy controls, menus, payloads, and control
// events, each open file with its own subscriptions and event queue. The capture node owns one
// and hands it the requests it does not answer itself.

#include "device.hpp"

#include <memory>
#include <optional>

namespace fake_kernel {

class V4l2Controls {
public:
    // The description's "controls" and "event_types"; events wake the node's pollers.
    V4l2Controls(const Device& node, const json& description);
    ~V4l2Controls();
    V4l2Controls(const V4l2Controls&) = delete;
    V4l2Controls& operator=(const V4l2Controls&) = delete;

    // The result of a control or event request; nullopt for any other request.
    std::optional<long> ioctl(OpenFile& file, unsigned long request, void* arg, CallDetail& detail);

    void opened(const OpenFile& file);
    void closed(const OpenFile& file);
    // An event is queued for the file (POLLPRI).
    bool has_events(const OpenFile& file) const;

    // Values by control id (a payload in hex), and each open file's subscriptions and queue.
    json controls_state() const;
    json files_state() const;

    // The driver's own changes of a state update: "controls", "flags", "ranges", "events".
    // -ENOENT for an unknown control.
    int update(const json& change);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace fake_kernel
