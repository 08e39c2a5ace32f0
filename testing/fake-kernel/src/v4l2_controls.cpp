// The controls of a V4L2 node: extended and legacy controls, menus, payloads, and control
// events, each open file with its own subscriptions and event queue.

#include "v4l2_controls.hpp"

#include "registry.hpp"
#include "v4l2_common.hpp"

#include <linux/videodev2.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>
#include <utility>

namespace fake_kernel {

namespace {

// For a MENU control only name is used, and for an INTEGER_MENU only value; querymenu picks one by
// the control's type.
struct MenuItem {
    std::vector<uint8_t> name;
    int64_t value = 0;
};

// One described control. A scalar lives in value, while strings, arrays and compound types keep
// their bytes in payload. Which of the two applies is decided once in parse_control.
struct Control {
    uint32_t id;
    uint32_t type;
    std::vector<uint8_t> name;
    int64_t minimum = 0, maximum = 0, default_value = 0;
    uint64_t step = 1;
    uint32_t flags = 0, elem_size = 4, elems = 1, nr_of_dims = 0;
    // Only the first nr_of_dims entries are meaningful; the rest stay zero.
    uint32_t dims[V4L2_CTRL_MAX_DIMS] = {};
    int64_t value = 0;
    std::vector<uint8_t> payload;
    // Keyed by menu index. Setting a menu control checks the index against these keys, not against
    // minimum..maximum.
    std::map<uint32_t, MenuItem> menu;
    // An errno per menu index that querymenu returns before any other check, even for an index the
    // menu has.
    std::map<uint32_t, int> menu_errno;
    // When false, apply stores values as given, without clamping them to minimum..maximum.
    bool clamp = true;
    std::optional<uint32_t> report_size;  // what G/S_EXT_CTRLS write back into `size`
    // Fixed when described, as the kernel's is_ptr: a flags update cannot turn it off.
    bool payload_ = false;

    bool has_payload() const { return payload_; }
    bool is_string() const { return type == V4L2_CTRL_TYPE_STRING; }
    // Flags as the kernel shows them: a payload control always says so.
    uint32_t user_flags() const { return flags | (payload_ ? V4L2_CTRL_FLAG_HAS_PAYLOAD : 0); }
    bool is_menu() const { return type == V4L2_CTRL_TYPE_MENU || type == V4L2_CTRL_TYPE_INTEGER_MENU; }
    // What the legacy G_CTRL and S_CTRL reach: one 32-bit value.
    bool is_int() const {
        // G_CTRL and S_CTRL refuse anything this rejects, with EINVAL. This covers 64-bit values,
        // strings, payloads and every type numbered from V4L2_CTRL_COMPOUND_TYPES up.
        return !has_payload() && type != V4L2_CTRL_TYPE_INTEGER64 && type != V4L2_CTRL_TYPE_STRING &&
               type < V4L2_CTRL_COMPOUND_TYPES;
    }
};

// Optional keys take defaults: step 1, elems 1, flags 0, and value equal to the default. elem_size
// is 8 for INTEGER64 and 4 for every other type.
Control parse_control(const json& c) {
    Control ctl;
    ctl.id = static_cast<uint32_t>(number(c.at("id")));
    ctl.type = static_cast<uint32_t>(number(c.at("type")));
    ctl.name = text_field(c, "name");
    ctl.minimum = signed_number(c.value("min", json(0)));
    ctl.maximum = signed_number(c.value("max", json(0)));
    ctl.step = number(c.value("step", json(1)));
    ctl.default_value = signed_number(c.value("default", json(0)));
    ctl.flags = static_cast<uint32_t>(number(c.value("flags", json(0))));
    ctl.elem_size =
        static_cast<uint32_t>(number(c.value("elem_size", json(ctl.type == V4L2_CTRL_TYPE_INTEGER64 ? 8 : 4))));
    ctl.elems = static_cast<uint32_t>(number(c.value("elems", json(1))));
    if (c.contains("dims")) {
        for (const auto& d : c.at("dims")) {
            if (ctl.nr_of_dims < V4L2_CTRL_MAX_DIMS) ctl.dims[ctl.nr_of_dims] = static_cast<uint32_t>(number(d));
            ++ctl.nr_of_dims;
        }
        ctl.nr_of_dims = std::min<uint32_t>(ctl.nr_of_dims, V4L2_CTRL_MAX_DIMS);
    }
    // This must follow the parsing of elems and dims and precede sizing of the payload. For
    // example, an INTEGER with elems 3 becomes a payload control with a 12-byte payload.
    ctl.payload_ = (ctl.flags & V4L2_CTRL_FLAG_HAS_PAYLOAD) || ctl.type == V4L2_CTRL_TYPE_STRING ||
                   ctl.type >= V4L2_CTRL_COMPOUND_TYPES || ctl.elems > 1 || ctl.nr_of_dims > 0;
    ctl.value = signed_number(c.value("value", json(ctl.default_value)));
    if (c.contains("payload") || c.contains("payload_hex")) {
        ctl.payload = text_field(c, "payload");
        // A given payload is zero padded or cut to elem_size * elems bytes. For example, "ab" with
        // elem_size 4 and elems 2 becomes 'a', 'b' and six zeros.
        ctl.payload.resize(static_cast<size_t>(ctl.elem_size) * ctl.elems, 0);
    } else if (ctl.has_payload()) {
        // A payload control with no payload given starts as elem_size * elems zero bytes.
        ctl.payload.assign(static_cast<size_t>(ctl.elem_size) * ctl.elems, 0);
    }
    if (c.contains("menu")) {
        for (const auto& item : c.at("menu")) {
            MenuItem mi;
            mi.name = text_field(item, "name");
            mi.value = signed_number(item.value("value", json(0)));
            // If two items share an index, the later one replaces the earlier.
            ctl.menu[static_cast<uint32_t>(number(item.at("index")))] = mi;
        }
    }
    // The keys of menu_errno are read as decimal index strings (stoul, base 10), and the values as
    // errno numbers.
    if (c.contains("menu_errno"))
        for (const auto& [index, err] : c.at("menu_errno").items())
            ctl.menu_errno[static_cast<uint32_t>(std::stoul(index))] = err.get<int>();
    ctl.clamp = c.value("clamp", true);
    // Left unset, G/S_EXT_CTRLS report the size they computed themselves.
    if (c.contains("report_size")) ctl.report_size = static_cast<uint32_t>(number(c.at("report_size")));
    return ctl;
}

// A control event as the kernel fills it: the current value (none for a payload), the range
// in 32 bits, a menu's step 1.
v4l2_event control_event(const Control& c, uint32_t changes) {
    v4l2_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.type = V4L2_EVENT_CTRL;
    ev.id = c.id;
    auto& x = ev.u.ctrl;
    x.changes = changes;
    x.type = c.type;
    x.flags = c.user_flags();
    // INTEGER64 is tested before has_payload, so a 64-bit control reports value64 even when it
    // also has a payload.
    if (c.type == V4L2_CTRL_TYPE_INTEGER64)
        x.value64 = c.value;
    else if (!c.has_payload())
        x.value = static_cast<int32_t>(c.value);
    // The range is truncated to 32 bits; a maximum of 0x100000000 is reported as 0. For a payload
    // control value stays zero from the memset.
    x.minimum = static_cast<int32_t>(c.minimum);
    x.maximum = static_cast<int32_t>(c.maximum);
    // A menu always reports step 1, whatever step was described.
    x.step = c.is_menu() ? 1 : static_cast<int32_t>(c.step);
    x.default_value = static_cast<int32_t>(c.default_value);
    return ev;
}

// flags are kept as the subscriber gave them; deliver reads V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK from
// them.
struct Subscription {
    uint32_t type, id, flags;
};

// What one open file has of the event machinery.
struct FileEvents {
    std::vector<Subscription> subscriptions;
    std::deque<v4l2_event> queue;
    uint32_t sequence = 0;  // of the next event queued

    // The pointer returned stays valid only until subscriptions is next changed.
    const Subscription* subscribed(uint32_t type, uint32_t id) const {
        for (const auto& s : subscriptions)
            if (s.type == type && s.id == id) return &s;
        return nullptr;
    }
    void unsubscribe(uint32_t type, uint32_t id) {
        std::erase_if(subscriptions, [&](const Subscription& s) { return s.type == type && s.id == id; });
        // Dropping the queued events as well means DQEVENT never returns an event for a
        // subscription that is gone.
        std::erase_if(queue, [&](const v4l2_event& e) { return e.type == type && e.id == id; });
    }
    // `skip` events are lost before this one, as when a full queue drops them. A control
    // subscription has one slot, as the kernel's: a newer event replaces the one queued, takes
    // on its changes and goes to the back; the sequence number of the one replaced is lost.
    void push(v4l2_event ev, uint32_t skip = 0) {
        // Skipped numbers are consumed first. With sequence 5 and skip 2, this event gets 7 and
        // the next gets 8.
        sequence += skip;
        ev.sequence = sequence++;
        // The timestamp is taken when the event is queued, not when it is dequeued.
        clock_gettime(CLOCK_MONOTONIC, &ev.timestamp);
        if (ev.type == V4L2_EVENT_CTRL) {
            auto old = std::find_if(queue.begin(), queue.end(),
                                    [&](const v4l2_event& e) { return e.type == ev.type && e.id == ev.id; });
            if (old != queue.end()) {
                // The merged event carries both sets of change bits. A queued VALUE followed by a
                // FLAGS change dequeues once, as VALUE|FLAGS.
                ev.u.ctrl.changes |= old->u.ctrl.changes;
                queue.erase(old);
            }
        }
        queue.push_back(ev);
    }
};

}  // namespace

class V4l2Controls::Impl {
public:
    // Controls are kept in description order; by_id_ maps each id to its index in controls_.
    Impl(const Device& node, const json& d) : node_(node) {
        for (const auto& t : d.value("event_types", json::array()))
            event_types_.push_back(static_cast<uint32_t>(number(t)));
        for (const auto& c : d.value("controls", json::array())) {
            controls_.push_back(parse_control(c));
            // emplace keeps the first index when an id repeats, so lookups by id reach the first
            // such control.
            by_id_.emplace(controls_.back().id, controls_.size() - 1);
        }
    }

    // nullopt means the request is none of these. TRY_EXT_CTRLS passes a null setter, which
    // s_ext_ctrls takes to mean nothing is stored.
    std::optional<long> ioctl(OpenFile& file, unsigned long request, void* arg, CallDetail& detail) {
        switch (request) {
            case VIDIOC_QUERY_EXT_CTRL: return query_ext_ctrl(static_cast<v4l2_query_ext_ctrl*>(arg), detail);
            case VIDIOC_QUERYMENU: return querymenu(static_cast<v4l2_querymenu*>(arg), detail);
            case VIDIOC_G_EXT_CTRLS: return g_ext_ctrls(static_cast<v4l2_ext_controls*>(arg), detail);
            case VIDIOC_S_EXT_CTRLS: return s_ext_ctrls(&file, static_cast<v4l2_ext_controls*>(arg), detail);
            case VIDIOC_TRY_EXT_CTRLS: return s_ext_ctrls(nullptr, static_cast<v4l2_ext_controls*>(arg), detail);
            case VIDIOC_SUBSCRIBE_EVENT: return subscribe(file, static_cast<v4l2_event_subscription*>(arg), detail);
            case VIDIOC_UNSUBSCRIBE_EVENT: return unsubscribe(file, static_cast<v4l2_event_subscription*>(arg), detail);
            case VIDIOC_DQEVENT: return dqevent(file, static_cast<v4l2_event*>(arg), detail);
            case VIDIOC_QUERYCTRL: return queryctrl(static_cast<v4l2_queryctrl*>(arg), detail);
            case VIDIOC_G_CTRL: return g_ctrl(static_cast<v4l2_control*>(arg), detail);
            case VIDIOC_S_CTRL: return s_ctrl(file, static_cast<v4l2_control*>(arg), detail);
            default: return std::nullopt;
        }
    }

    // Any earlier state under the same file id is replaced with empty subscriptions, an empty
    // queue and sequence 0.
    void opened(const OpenFile& file) { files_[file.id] = FileEvents{}; }
    // The file's subscriptions and queued events go with it.
    void closed(const OpenFile& file) { files_.erase(file.id); }
    // A file with no entry in files_ has no events.
    bool has_events(const OpenFile& file) const {
        auto it = files_.find(file.id);
        return it != files_.end() && !it->second.queue.empty();
    }

    // Keys are decimal control ids. Payload controls show hex bytes and all others their integer
    // value.
    json controls_state() const {
        json controls = json::object();
        for (const auto& c : controls_) {
            // Hex: a payload is bytes, which need not be text.
            if (c.has_payload())
                controls[std::to_string(c.id)] = bytes_to_hex(c.payload);
            else
                controls[std::to_string(c.id)] = c.value;
        }
        return controls;
    }

    // Only the number of queued events is shown, not their contents.
    json files_state() const {
        json files = json::object();
        for (const auto& [id, f] : files_) {
            json subscriptions = json::array();
            for (const auto& sub : f.subscriptions)
                subscriptions.push_back({{"type", sub.type}, {"id", sub.id}, {"flags", sub.flags}});
            files[std::to_string(id)] = {
                {"subscriptions", subscriptions}, {"events", f.queue.size()}, {"sequence", f.sequence}};
        }
        return files;
    }

    // The change is applied in the order values, flags, ranges, events, and each may raise events.
    // The first unknown id returns -ENOENT, and everything applied before it stays. A null setter
    // means every subscribed file receives the events, whatever its feedback flag.
    int update(const json& change) {
        // The driver's own changes reach every subscribed file.
        const json values = change.value("controls", json::object());
        for (const auto& [id, v] : values.items()) {
            Control* c = control_named(id);
            if (!c) return -ENOENT;
            // A string becomes the payload's bytes, sized to elem_size * elems. A number goes
            // through set_value, so it is clamped when clamp is set, and no menu check applies.
            if (v.is_string()) {
                const std::string s = v.get<std::string>();
                std::vector<uint8_t> payload(s.begin(), s.end());
                payload.resize(static_cast<size_t>(c->elem_size) * c->elems, 0);
                set_payload(*c, std::move(payload), nullptr);
            } else {
                set_value(*c, v.get<int64_t>(), false, nullptr);
            }
        }
        const json flag_changes = change.value("flags", json::object());
        for (const auto& [id, v] : flag_changes.items()) {
            Control* c = control_named(id);
            if (!c) return -ENOENT;
            const auto flags = static_cast<uint32_t>(number(v));
            // Unchanged flags send no event.
            if (flags == c->flags) continue;
            c->flags = flags;
            send_control_event(*c, V4L2_EVENT_CTRL_CH_FLAGS, nullptr);
        }
        const json ranges = change.value("ranges", json::object());
        for (const auto& [id, r] : ranges.items()) {
            Control* c = control_named(id);
            if (!c) return -ENOENT;
            if (r.contains("min")) c->minimum = signed_number(r.at("min"));
            if (r.contains("max")) c->maximum = signed_number(r.at("max"));
            if (r.contains("step")) c->step = number(r.at("step"));
            if (r.contains("default")) c->default_value = signed_number(r.at("default"));
            // As the kernel, the current value moves into the new range.
            uint32_t changes = V4L2_EVENT_CTRL_CH_RANGE;
            // std::clamp needs minimum <= maximum, so an inverted range leaves the value alone.
            // For example, value 50 with a new range 0..10 becomes 10, and the event carries
            // RANGE|VALUE.
            if (!c->has_payload() && c->minimum <= c->maximum) {
                const int64_t before = c->value;
                c->value = std::clamp(c->value, c->minimum, c->maximum);
                if (c->value != before) changes |= V4L2_EVENT_CTRL_CH_VALUE;
            }
            // A range event is sent even when no limit actually changed.
            send_control_event(*c, changes, nullptr);
        }
        for (const auto& e : change.value("events", json::array()))
            deliver(raw_event(e), static_cast<uint32_t>(number(e.value("skip", json(0)))), nullptr);
        return 0;
    }

private:
    const Control* find_control(uint32_t id) const {
        auto it = by_id_.find(id);
        return it == by_id_.end() ? nullptr : &controls_[it->second];
    }
    // The non-const lookup forwards to the const one, so both share one search.
    Control* find_control(uint32_t id) { return const_cast<Control*>(std::as_const(*this).find_control(id)); }
    Control* control_named(const std::string& id) {
        // The id text is parsed with base 0, so "0x980900" and "9963776" name the same control.
        return find_control(static_cast<uint32_t>(std::stoul(id, nullptr, 0)));
    }

    // Controls are walked in the order they were described: a description whose ids do not
    // ascend stands for a driver that breaks the listing rules.
    const Control* next_control(uint32_t request) const {
        // The NEXT flags are split from the id. For example, 0x80980900 means "after 0x980900",
        // with only NEXT_CTRL set.
        const uint32_t flags = request & (V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
        const uint32_t base = request & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
        auto wanted = [&](const Control& c) {
            const bool compound = c.type >= V4L2_CTRL_COMPOUND_TYPES;
            // Compound types are returned only with NEXT_COMPOUND, and the others only with
            // NEXT_CTRL; both flags together return every kind.
            return compound ? (flags & V4L2_CTRL_FLAG_NEXT_COMPOUND) : (flags & V4L2_CTRL_FLAG_NEXT_CTRL);
        };
        size_t start = 0;
        // Base 0 starts the walk at the first described control.
        if (base != 0) {
            if (auto it = by_id_.find(base); it != by_id_.end()) {
                // For a known id, the walk starts with the control described after it, whatever
                // its id.
                start = it->second + 1;
            } else {
                // For an unknown id, the walk starts at the first control described with a larger
                // id. If there is none, start equals size and nothing is found.
                start = controls_.size();
                for (size_t i = 0; i < controls_.size(); ++i)
                    if (controls_[i].id > base) {
                        start = i;
                        break;
                    }
            }
        }
        for (size_t i = start; i < controls_.size(); ++i)
            if (wanted(controls_[i])) return &controls_[i];
        return nullptr;
    }

    long query_ext_ctrl(v4l2_query_ext_ctrl* q, CallDetail& detail) {
        detail.fields["id"] = q->id;
        const Control* c = nullptr;
        if (q->id & (V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND))
            c = next_control(q->id);
        else
            c = find_control(q->id);
        if (!c) return -EINVAL;
        // The whole struct is cleared before filling, so reserved fields and the caller's input do
        // not leak into the answer.
        std::memset(q, 0, sizeof *q);
        q->id = c->id;
        q->type = c->type;
        copy_field(q->name, c->name);
        q->minimum = c->minimum;
        q->maximum = c->maximum;
        q->step = c->step;
        q->default_value = c->default_value;
        q->flags = c->user_flags();
        q->elem_size = c->elem_size;
        q->elems = c->elems;
        q->nr_of_dims = c->nr_of_dims;
        std::memcpy(q->dims, c->dims, sizeof q->dims);
        return 0;
    }

    long querymenu(v4l2_querymenu* m, CallDetail& detail) {
        detail.fields["id"] = uint32_t{m->id};
        detail.fields["index"] = uint32_t{m->index};
        const Control* c = find_control(m->id);
        if (!c || !c->is_menu()) return -EINVAL;
        // A listed errno comes before the range and menu checks.
        if (auto e = c->menu_errno.find(m->index); e != c->menu_errno.end()) return -e->second;
        // The index must lie in minimum..maximum. For example, with minimum 1, index 0 is EINVAL
        // even if the menu holds an item 0.
        if (static_cast<int64_t>(m->index) < c->minimum || static_cast<int64_t>(m->index) > c->maximum) return -EINVAL;
        auto item = c->menu.find(m->index);
        if (item == c->menu.end()) return -EINVAL;
        // name and value share storage in v4l2_querymenu, so only the one fitting the type is
        // written.
        if (c->type == V4L2_CTRL_TYPE_MENU)
            copy_bytes(m->name, sizeof m->name, item->second.name);
        else
            m->value = item->second.value;
        return 0;
    }

    // The checks every entry passes before any is read or written, as the kernel's
    // prepare_ext_ctrls: a known control that is not disabled, and room for a payload that is
    // not a string.
    long prepare_ext_ctrls(v4l2_ext_controls* req, std::vector<Control*>& found) {
        // error_idx is set before each entry's checks, so a failure leaves it at that entry.
        // g_ext_ctrls and a set then overwrite it.
        for (uint32_t i = 0; i < req->count; ++i) {
            v4l2_ext_control& x = req->controls[i];
            req->error_idx = i;
            Control* c = find_control(x.id);
            if (!c || (c->flags & V4L2_CTRL_FLAG_DISABLED)) return -EINVAL;
            // Strings skip this size check; string_to_user checks their room when the value is
            // copied.
            if (c->has_payload() && !c->is_string()) {
                const size_t need = static_cast<size_t>(c->elem_size) * c->elems;
                if (x.size < need) {
                    // For example, elem_size 4, elems 3 and a caller size of 8 give back size 12
                    // with ENOSPC.
                    x.size = static_cast<uint32_t>(need);
                    return -ENOSPC;
                }
            }
            // found matches req->controls one to one only when this returns 0. Callers index it
            // only in that case.
            found.push_back(c);
        }
        return 0;
    }

    // A string goes back as its text and terminator only, and only into room for both.
    static long string_to_user(const std::vector<uint8_t>& text, uint32_t elem_size, v4l2_ext_control& x) {
        // The length is measured up to the first zero byte, or the whole payload when there is
        // none.
        const size_t len = strnlen(reinterpret_cast<const char*>(text.data()), text.size());
        if (x.size < len + 1) {
            // When room is short, the control's elem_size is reported as the size needed, not len
            // + 1.
            x.size = elem_size;
            return -ENOSPC;
        }
        std::memcpy(x.string, text.data(), len);
        x.string[len] = '\0';
        return 0;
    }

    // What a caller's string entry holds, as the kernel reads it: at most maximum + 1 bytes,
    // the last of them taken as the terminator. nullopt: ERANGE.
    static std::optional<std::vector<uint8_t>> string_from_user(const Control& c, const v4l2_ext_control& x) {
        if (x.size == 0) return std::nullopt;
        // A negative maximum counts as 0. With maximum 8 and a caller size of 32, 9 bytes are read
        // and the 9th is treated as the terminator.
        const size_t size = std::min<uint64_t>(x.size, static_cast<uint64_t>(std::max<int64_t>(c.maximum, 0)) + 1);
        std::vector<uint8_t> text(x.string, x.string + size);
        const uint8_t last = text.back();
        text.back() = 0;
        const size_t len = strnlen(reinterpret_cast<const char*>(text.data()), size);
        // With maximum 4, a caller's "abcde" reads 5 bytes, and 'e' lands in the terminator slot.
        // Then len is 4 and last is nonzero, so the string is too long.
        if (static_cast<int64_t>(len) == c.maximum && last) return std::nullopt;
        if (static_cast<int64_t>(len) < c.minimum) return std::nullopt;
        const auto step = static_cast<uint32_t>(c.step);
        // The length must be minimum plus a multiple of step. With minimum 0 and step 2, a 3-byte
        // string gives ERANGE. A step of 0 skips this check.
        if (step && (static_cast<uint32_t>(len) - static_cast<uint32_t>(c.minimum)) % step) return std::nullopt;
        text.resize(len);
        // Padding to the payload's size lets set_payload compare against the stored bytes and see
        // equal strings as unchanged.
        text.resize(c.payload.size(), 0);
        return text;
    }

    // Every entry logs id and size; only scalar controls add their value.
    static json logged(const v4l2_ext_control& x, const Control& c) {
        json item = {{"id", uint32_t{x.id}}, {"size", uint32_t{x.size}}};
        if (c.has_payload()) return item;
        if (c.type == V4L2_CTRL_TYPE_INTEGER64)
            item["value64"] = int64_t{x.value64};
        else
            item["value"] = int32_t{x.value};
        return item;
    }

    // As the kernel, every failure of a read leaves error_idx at count: nothing says which
    // entry failed.
    long g_ext_ctrls(v4l2_ext_controls* req, CallDetail& detail) {
        std::vector<Control*> found;
        long r = prepare_ext_ctrls(req, found);
        // Any failure below leaves error_idx at count, including one from prepare_ext_ctrls.
        req->error_idx = req->count;
        for (uint32_t i = 0; r == 0 && i < req->count; ++i)
            if (found[i]->flags & V4L2_CTRL_FLAG_WRITE_ONLY) r = -EACCES;
        if (r < 0) return r;
        json items = json::array();
        for (uint32_t i = 0; i < req->count; ++i) {
            v4l2_ext_control& x = req->controls[i];
            const Control& c = *found[i];
            if (c.is_string()) {
                // A string short of room fails here, after earlier entries have already been
                // written to the caller.
                if (long e = string_to_user(c.payload, c.elem_size, x); e < 0) return e;
            } else if (c.has_payload()) {
                x.size = static_cast<uint32_t>(c.payload.size());
                // The whole payload is copied. prepare_ext_ctrls has already checked that the
                // caller's size covers it.
                std::memcpy(x.ptr, c.payload.data(), c.payload.size());
            } else if (c.type == V4L2_CTRL_TYPE_INTEGER64) {
                x.value64 = c.value;
            } else {
                x.value = static_cast<int32_t>(c.value);
            }
            if (c.report_size) x.size = *c.report_size;
            items.push_back(logged(x, c));
        }
        detail.fields["which"] = req->which;
        detail.fields["controls"] = items;
        return 0;
    }

    // S_EXT_CTRLS (setter set) and TRY_EXT_CTRLS (null). Nothing is written unless every entry
    // passes the checks; a failed check of a set leaves error_idx at count, a try's points at
    // the entry. Then entries are written in order up to the first that fails (ERANGE for a
    // string out of its rules), and what was settled goes back to the caller.
    long s_ext_ctrls(const OpenFile* setter, v4l2_ext_controls* req, CallDetail& detail) {
        const bool set = setter != nullptr;
        std::vector<Control*> found;
        long r = prepare_ext_ctrls(req, found);
        // A second pass checks read-only controls and menu indexes before anything is written. A
        // menu index must be a key of the menu, not just inside the range.
        for (uint32_t i = 0; r == 0 && i < req->count; ++i) {
            const Control& c = *found[i];
            req->error_idx = i;
            if (c.flags & V4L2_CTRL_FLAG_READ_ONLY)
                r = -EACCES;
            else if (!c.has_payload() && c.is_menu() && !c.menu.contains(static_cast<uint32_t>(req->controls[i].value)))
                r = -EINVAL;
        }
        if (r < 0) {
            // A failed try keeps error_idx at the failing entry.
            if (set) req->error_idx = req->count;
            return r;
        }
        json items = json::array();
        for (uint32_t i = 0; i < req->count; ++i) {
            v4l2_ext_control& x = req->controls[i];
            Control& c = *found[i];
            req->error_idx = i;
            if (c.is_string()) {
                auto text = string_from_user(c, x);
                // ERANGE leaves error_idx at this entry. Earlier entries of a set are already
                // stored.
                if (!text) return -ERANGE;
                // The checked, terminated text goes back to the caller, so a try also shows the
                // string that would be stored.
                if (long e = string_to_user(*text, c.elem_size, x); e < 0) return e;
                if (set) set_payload(c, std::move(*text), setter);
            } else if (c.has_payload()) {
                // Exactly the payload's size is read from the caller, whatever larger size it
                // gave.
                std::vector<uint8_t> data(x.p_u8, x.p_u8 + c.payload.size());
                x.size = static_cast<uint32_t>(data.size());
                if (set) set_payload(c, std::move(data), setter);
            } else if (c.type == V4L2_CTRL_TYPE_INTEGER64) {
                if (set) set_value(c, x.value64, false, setter);
                // A set returns the stored, possibly clamped value. A try returns what apply would
                // store, without storing it.
                x.value64 = set ? c.value : apply(c, x.value64);
            } else {
                if (set) set_value(c, x.value, false, setter);
                x.value = static_cast<int32_t>(set ? c.value : apply(c, x.value));
            }
            if (c.report_size) x.size = *c.report_size;
            items.push_back(logged(x, c));
        }
        // Success leaves error_idx at count.
        req->error_idx = req->count;
        detail.fields["which"] = req->which;
        detail.fields["controls"] = items;
        return 0;
    }

    // A new payload; a change reaches the subscribed files.
    void set_payload(Control& c, std::vector<uint8_t> data, const OpenFile* setter) {
        // Identical bytes send no event.
        if (data == c.payload) return;
        c.payload = std::move(data);
        send_control_event(c, V4L2_EVENT_CTRL_CH_VALUE, setter);
    }

    // With minimum 0 and maximum 255, 300 becomes 255; with clamp false it stays 300.
    static int64_t apply(const Control& c, int64_t v) { return c.clamp ? std::clamp(v, c.minimum, c.maximum) : v; }

    // Sets a value as S_EXT_CTRLS and S_CTRL do (false: a menu index the menu lacks); a
    // change reaches the subscribed files.
    bool set_value(Control& c, int64_t v, bool check_menu, const OpenFile* setter) {
        // Only S_CTRL passes check_menu true. S_EXT_CTRLS has already checked the menu index
        // before calling this.
        if (check_menu && c.is_menu() && !c.menu.contains(static_cast<uint32_t>(v))) return false;
        const int64_t before = c.value;
        c.value = apply(c, v);
        // An event is sent only when the stored value changes. A value clamped back to the current
        // one sends none.
        if (c.value != before) send_control_event(c, V4L2_EVENT_CTRL_CH_VALUE, setter);
        return true;
    }

    // To every file subscribed to the control; the file that set it only when it asked for
    // its own changes.
    void send_control_event(const Control& c, uint32_t changes, const OpenFile* setter) {
        deliver(control_event(c, changes), 0, setter);
    }

    // notify runs once per call, after every receiving file has its copy, and only when at least
    // one file got the event.
    void deliver(const v4l2_event& ev, uint32_t skip, const OpenFile* setter) {
        bool queued = false;
        for (auto& [id, f] : files_) {
            const Subscription* sub = f.subscribed(ev.type, ev.id);
            if (!sub) continue;
            // The file that made the change is skipped unless it subscribed with ALLOW_FEEDBACK; a
            // null setter skips no one.
            if (setter && setter->id == id && !(sub->flags & V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK)) continue;
            f.push(ev, skip);
            queued = true;
        }
        if (queued) notify(node_);
    }

    // An event a test makes: a control event starts from the control's state, and any field
    // given replaces it.
    v4l2_event raw_event(const json& e) const {
        // type defaults to a control event and id to 0.
        const auto type = static_cast<uint32_t>(number(e.value("type", json(V4L2_EVENT_CTRL))));
        const auto id = static_cast<uint32_t>(number(e.value("id", json(0))));
        v4l2_event ev;
        std::memset(&ev, 0, sizeof ev);
        // A non-control type, or an id naming no control, starts from an all-zero event.
        if (const Control* c = type == V4L2_EVENT_CTRL ? find_control(id) : nullptr) ev = control_event(*c, 0);
        ev.type = type;
        ev.id = id;
        // data_hex fills the whole union first. The named fields below overlay the same bytes, so
        // any that are given override it.
        if (e.contains("data_hex"))
            copy_bytes(ev.u.data, sizeof ev.u.data, hex_to_bytes(e.at("data_hex").get<std::string>()));
        auto& x = ev.u.ctrl;
        // Each given field is read signed and cast to the member's type. For example, "changes":
        // "0x3" gives 3 and "value": -1 stays -1.
        auto field = [&](const char* key, auto& member) {
            if (e.contains(key))
                member = static_cast<std::remove_reference_t<decltype(member)>>(signed_number(e.at(key)));
        };
        field("changes", x.changes);
        field("ctrl_type", x.type);
        field("value", x.value);
        field("value64", x.value64);
        field("flags", x.flags);
        field("minimum", x.minimum);
        field("maximum", x.maximum);
        field("step", x.step);
        field("default_value", x.default_value);
        return ev;
    }

    long subscribe(OpenFile& file, v4l2_event_subscription* sub, CallDetail& detail) {
        detail.fields = {{"type", sub->type}, {"id", sub->id}, {"flags", sub->flags}};
        const Control* c = nullptr;
        // Control events need a known control. Other types must be listed in event_types_, and
        // V4L2_EVENT_ALL is never accepted.
        if (sub->type == V4L2_EVENT_CTRL) {
            if (!(c = find_control(sub->id))) return -EINVAL;
        } else if (sub->type == V4L2_EVENT_ALL ||
                   std::find(event_types_.begin(), event_types_.end(), sub->type) == event_types_.end()) {
            return -EINVAL;
        }
        // operator[] creates an entry if the file has none.
        FileEvents& f = files_[file.id];
        // Subscribing again keeps the first subscription, as the kernel does.
        if (f.subscribed(sub->type, sub->id)) return 0;
        f.subscriptions.push_back({sub->type, sub->id, sub->flags});
        // SEND_INITIAL queues the current state for this file only. It marks FLAGS, and VALUE
        // unless the control is write-only.
        if (c && (sub->flags & V4L2_EVENT_SUB_FL_SEND_INITIAL)) {
            const uint32_t changes =
                V4L2_EVENT_CTRL_CH_FLAGS | (c->flags & V4L2_CTRL_FLAG_WRITE_ONLY ? 0 : V4L2_EVENT_CTRL_CH_VALUE);
            f.push(control_event(*c, changes));
            notify(node_);
        }
        return 0;
    }

    // Unsubscribing always succeeds, even when no matching subscription exists.
    long unsubscribe(OpenFile& file, v4l2_event_subscription* sub, CallDetail& detail) {
        detail.fields = {{"type", sub->type}, {"id", sub->id}};
        FileEvents& f = files_[file.id];
        // V4L2_EVENT_ALL clears every subscription and every queued event of this file.
        if (sub->type == V4L2_EVENT_ALL) {
            f.subscriptions.clear();
            f.queue.clear();
        } else {
            f.unsubscribe(sub->type, sub->id);
        }
        return 0;
    }

    // An empty queue is ENOENT; a blocking file waits for an event first (up to the bound).
    long dqevent(OpenFile& file, v4l2_event* ev, CallDetail& detail) {
        // The file may have been closed by another thread while this one waited.
        auto it = files_.find(file.id);
        if (it == files_.end()) return -ENOENT;
        FileEvents& f = it->second;
        if (f.queue.empty()) {
            // would_block is set only for a file opened without O_NONBLOCK; both cases return
            // ENOENT here.
            detail.would_block = !(file.flags & O_NONBLOCK);
            return -ENOENT;
        }
        *ev = f.queue.front();
        f.queue.pop_front();
        // pending counts the events left after this one; with three queued, the first dequeue
        // reports 2.
        ev->pending = static_cast<uint32_t>(f.queue.size());
        detail.fields = {{"type", ev->type}, {"id", ev->id}, {"sequence", ev->sequence}, {"pending", ev->pending}};
        return 0;
    }

    // The legacy query: 32-bit range fields, which only the simple types fill.
    long queryctrl(v4l2_queryctrl* q, CallDetail& detail) {
        detail.fields["id"] = q->id;
        const Control* c = q->id & (V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND) ? next_control(q->id)
                                                                                             : find_control(q->id);
        if (!c) return -EINVAL;
        std::memset(q, 0, sizeof *q);
        q->id = c->id;
        q->type = c->type;
        q->flags = c->user_flags();
        // The last byte of name is left zero, so the name always ends with a terminator.
        copy_bytes(q->name, sizeof q->name - 1, c->name);
        // All other types, such as INTEGER64 and compound types, keep a zero range from the
        // memset.
        switch (c->type) {
            case V4L2_CTRL_TYPE_INTEGER:
            case V4L2_CTRL_TYPE_BOOLEAN:
            case V4L2_CTRL_TYPE_MENU:
            case V4L2_CTRL_TYPE_INTEGER_MENU:
            case V4L2_CTRL_TYPE_STRING:
            case V4L2_CTRL_TYPE_BITMASK:
                q->minimum = static_cast<int32_t>(c->minimum);
                q->maximum = static_cast<int32_t>(c->maximum);
                q->step = static_cast<int32_t>(c->step);
                q->default_value = static_cast<int32_t>(c->default_value);
                break;
            default: break;
        }
        return 0;
    }

    long g_ctrl(v4l2_control* x, CallDetail& detail) {
        detail.fields["id"] = x->id;
        const Control* c = find_control(x->id);
        if (!c || !c->is_int()) return -EINVAL;
        if (c->flags & V4L2_CTRL_FLAG_WRITE_ONLY) return -EACCES;
        // The stored value is cut to 32 bits.
        x->value = static_cast<int32_t>(c->value);
        detail.fields["value"] = x->value;
        return 0;
    }

    long s_ctrl(OpenFile& file, v4l2_control* x, CallDetail& detail) {
        detail.fields = {{"id", x->id}, {"value", x->value}};
        Control* c = find_control(x->id);
        if (!c || !c->is_int()) return -EINVAL;
        if (c->flags & V4L2_CTRL_FLAG_READ_ONLY) return -EACCES;
        // S_CTRL checks the menu index here, because it has no earlier pass like s_ext_ctrls.
        if (!set_value(*c, x->value, true, &file)) return -EINVAL;
        // The caller gets back the stored value, clamped when clamp is set.
        x->value = static_cast<int32_t>(c->value);
        return 0;
    }

    // Held by reference; notify is given it whenever events are queued.
    const Device& node_;
    std::vector<uint32_t> event_types_;     // subscribable besides control events
    // Keyed by OpenFile id. The ordered map makes deliver visit files in ascending id.
    std::map<uint64_t, FileEvents> files_;  // by open file
    std::vector<Control> controls_;         // in the description's order, which a walk follows
    std::unordered_map<uint32_t, size_t> by_id_;
};

// All state lives in Impl; the public methods only forward to it.
V4l2Controls::V4l2Controls(const Device& node, const json& description)
    : impl_(std::make_unique<Impl>(node, description)) {}
V4l2Controls::~V4l2Controls() = default;

std::optional<long> V4l2Controls::ioctl(OpenFile& file, unsigned long request, void* arg, CallDetail& detail) {
    return impl_->ioctl(file, request, arg, detail);
}
void V4l2Controls::opened(const OpenFile& file) { impl_->opened(file); }
void V4l2Controls::closed(const OpenFile& file) { impl_->closed(file); }
bool V4l2Controls::has_events(const OpenFile& file) const { return impl_->has_events(file); }
json V4l2Controls::controls_state() const { return impl_->controls_state(); }
json V4l2Controls::files_state() const { return impl_->files_state(); }
int V4l2Controls::update(const json& change) { return impl_->update(change); }

}  // namespace fake_kernel
