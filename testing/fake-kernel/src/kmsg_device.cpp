// The kernel log device /dev/kmsg: a ring of records, each open file with its own position.
// As the kernel does, one read returns one whole record, a record longer than the read fails
// with EINVAL (and stays next), a reader whose next record was overwritten gets EPIPE once and
// moves on to the oldest record kept, and a reader at the end gets EAGAIN (also when opened
// without O_NONBLOCK: the model never blocks). Seeking: offset 0 with SEEK_SET or SEEK_DATA
// (oldest record) or SEEK_END (after the newest).
//
// Description: {"kind": "kmsg", "path": "/dev/kmsg", "records": [...]}, each record the text a
// read returns ("6,81,512,-;hello\n") or {"hex": "..."} for raw bytes.
// Update: {"append": [records]} logs more; {"forget": n} overwrites the n oldest.

#include "registry.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>

namespace fake_kernel {

namespace {

std::string record_bytes(const json& r) {
    if (r.is_object()) {
        const auto bytes = hex_to_bytes(r.at("hex").get<std::string>());
        return std::string(bytes.begin(), bytes.end());
    }
    return r.get<std::string>();
}

class Kmsg final : public Device {
public:
    explicit Kmsg(const json& d) : Device(d.at("path").get<std::string>()) {
        append(d.value("records", json::array()));
    }

    int opened(OpenFile& file) override {
        positions_[file.id] = first_;
        return 0;
    }
    void closed(OpenFile& file) override { positions_.erase(file.id); }

    ssize_t read(OpenFile& file, void* buf, size_t count, int /*flags*/) override {
        uint64_t& position = positions_[file.id];
        if (position < first_) {
            position = first_;
            return -EPIPE;
        }
        if (position >= next()) return -EAGAIN;
        const std::string& record = records_[position - first_];
        if (record.size() > count) return -EINVAL;
        std::memcpy(buf, record.data(), record.size());
        ++position;
        return static_cast<ssize_t>(record.size());
    }

    off_t lseek(OpenFile& file, off_t offset, int whence) override {
        if (offset != 0) return -ESPIPE;
        switch (whence) {
            case SEEK_SET:
            case SEEK_DATA: positions_[file.id] = first_; return 0;
            case SEEK_END: positions_[file.id] = next(); return 0;
            default: return -EINVAL;
        }
    }

    long ioctl(OpenFile& /*file*/, unsigned long /*request*/, void* /*arg*/, CallDetail& /*detail*/) override {
        return -ENOTTY;
    }

    json state() const override {
        json positions = json::object();
        for (const auto& [id, position] : positions_) positions[std::to_string(id)] = position;
        return {{"first", first_}, {"next", next()}, {"positions", positions}};
    }

    int update(const json& change) override {
        if (change.contains("append")) append(change.at("append"));
        if (change.contains("forget")) {
            const auto n = std::min<size_t>(change.at("forget").get<size_t>(), records_.size());
            records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(n));
            first_ += n;
        }
        return 0;
    }

private:
    uint64_t next() const { return first_ + records_.size(); }
    void append(const json& records) {
        for (const auto& r : records) records_.push_back(record_bytes(r));
    }

    std::deque<std::string> records_;
    uint64_t first_ = 0;                      // the number of the oldest record kept
    std::map<uint64_t, uint64_t> positions_;  // by open file
};

}  // namespace

std::shared_ptr<Device> make_kmsg(const json& description) { return std::make_shared<Kmsg>(description); }

}  // namespace fake_kernel
