// libc entry points that the fake kernel stands behind. Each looks the descriptor or path
// up and passes everything it does not know on to the next definition (the real libc).
// The stat family lives in stat.cpp.

#include "real.hpp"
#include "registry.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace fake_kernel;

namespace {

// These helpers reach the next definition of calls that this file overrides, so the pass-through
// paths never reenter the overrides below.
int real_open_path(const char* path, int flags, mode_t mode) {
    REAL(open);
    return real_open(path, flags, mode);
}
int real_openat_path(int dirfd, const char* path, int flags, mode_t mode) {
    REAL(openat);
    return real_openat(dirfd, path, flags, mode);
}
int real_close_fd(int fd) {
    REAL(close);
    return real_close(fd);
}
int real_poll_fds(pollfd* fds, nfds_t n, int timeout) {
    REAL(poll);
    return real_poll(fds, n, timeout);
}
ssize_t real_read_fd(int fd, void* buf, size_t count) {
    REAL(read);
    return real_read(fd, buf, count);
}

// Returns -2 when the path is not a fake device.
int open_fake(const char* path, int flags) {
    // The registry lock is held for the whole open, so the lookup, fault check, model open and
    // descriptor table update happen as one step.
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto dev = reg.device_at(path);
    if (!dev) return -2;
    json fields = {{"flags", flags}};
    // An injected fault fails the open before the model sees it: opened is not called and no file
    // id is consumed.
    if (int err = reg.fault_for(path, "open")) {
        reg.record(path, "open", fields, -1, err);
        return fail(err);
    }
    // Ids come from a counter, so every open gets a new id, even two opens of the same path.
    auto file = std::make_shared<OpenFile>(OpenFile{dev, flags, reg.next_file_id++});
    // A model that refuses the open returns a negative errno, which is logged as a failed open
    // with the positive errno.
    if (int r = dev->opened(*file); r < 0) {
        reg.record(path, "open", fields, -1, -r);
        return fail(-r);
    }
    // The descriptor handed to the caller is a real eventfd. Its number is allocated by the
    // kernel, so it cannot clash with a real descriptor while open, it can go to the real poll,
    // and O_CLOEXEC carries over.
    int efd_flags = EFD_NONBLOCK;
    if (flags & O_CLOEXEC) efd_flags |= EFD_CLOEXEC;
    int fd = eventfd(0, efd_flags);
    // If eventfd fails, errno is left as eventfd set it and the model is told the file closed
    // again; nothing is logged.
    if (fd < 0) {
        dev->closed(*file);
        return -1;
    }
    // Every dup of this descriptor points at this same shared OpenFile.
    reg.descriptors[fd] = file;
    reg.record(path, "open", fields, fd, 0);
    return fd;
}

// One of the dup family: `make` is the real call, from `old` onto a descriptor it chooses.
// The new descriptor shares the open file behind `old`; a fake descriptor it lands on (dup2
// over it) is closed first, as the kernel closes it.
template <typename Make>
int dup_fake(int old, Make make) {
    // The fault is checked before the real call, so an injected failure leaves no new descriptor
    // behind.
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    const auto file = reg.file_of(old);
    if (file)
        if (int err = reg.fault_for(file->device->path(), "dup")) {
            reg.record(file->device->path(), "dup", {{"fd", old}}, -1, err);
            return fail(err);
        }
    const int fd = make();
    // Failures, and dup2 of a descriptor onto itself, return as the real call did. dup2(fd, fd)
    // must not drop the file that fd already names.
    if (fd < 0 || fd == old) return fd;
    // dup2 or dup3 onto a fake descriptor closed it in the kernel, so its entry is removed and
    // logged as a close on its own device.
    if (auto landed = reg.file_of(fd)) {
        reg.drop_descriptor(fd);
        reg.record(landed->device->path(), "close", json::object(), 0, 0);
    }
    // A real old descriptor also passes through here, so that landing on a fake one still removes
    // the fake entry.
    if (file) {
        reg.descriptors[fd] = file;
        reg.record(file->device->path(), "dup", {{"fd", old}}, fd, 0);
    }
    return fd;
}

int fcntl_call(int fd, int cmd, void* arg) {
    REAL(fcntl);
    // F_DUPFD and F_DUPFD_CLOEXEC go through dup_fake so the new descriptor joins the same open
    // file.
    if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) return dup_fake(fd, [&] { return real_fcntl(fd, cmd, arg); });
    if (cmd == F_GETFL || cmd == F_SETFL) {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        // The eventfd never blocks; whether the open file does is the model's to know.
        if (auto file = reg.file_of(fd)) {
            if (cmd == F_GETFL) {
                // Reports the eventfd's flags, but takes O_NONBLOCK from the open file; e.g. a
                // fake opened blocking shows no O_NONBLOCK even though its eventfd has it.
                const int r = real_fcntl(fd, F_GETFL);
                return r < 0 ? r : (r & ~O_NONBLOCK) | (file->flags & O_NONBLOCK);
            }
            const int flags = static_cast<int>(reinterpret_cast<intptr_t>(arg));
            // The eventfd keeps O_NONBLOCK whatever the caller sets, so drain can never block.
            const int r = real_fcntl(fd, F_SETFL, flags | O_NONBLOCK);
            // The flag is kept in the shared OpenFile, so every dup of the descriptor sees the
            // change, as with the kernel's file flags.
            if (r == 0) file->flags = (file->flags & ~O_NONBLOCK) | (flags & O_NONBLOCK);
            return r;
        }
    }
    return real_fcntl(fd, cmd, arg);
}

mode_t mode_arg(int flags, va_list ap) {
    // The mode argument is read only when O_CREAT or O_TMPFILE calls for it. O_TMPFILE is compared
    // as a whole because it includes the O_DIRECTORY bit, which alone must not count.
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

// Empties the eventfd counter, so the next real poll does not report it ready again. The
// descriptor is nonblocking, so the loop ends once the counter is empty.
void drain(int fd) {
    uint64_t value;
    while (real_read_fd(fd, &value, sizeof value) > 0) {
    }
}

}  // namespace

// Defined in the fake_kernel namespace so code outside this file can write to a real descriptor
// without passing through the write override below.
ssize_t fake_kernel::real_write(int fd, const void* buf, size_t count) {
    REAL(write);
    return real_write(fd, buf, count);
}

extern "C" {

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    // mode is read before the lookup so the variadic argument is consumed once; a fake open does
    // not use it.
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    int fd = open_fake(path, flags);
    // -2 never comes back from a failed open, which returns -1, so it can mean "not a fake path".
    return fd == -2 ? real_open_path(path, flags, mode) : fd;
}
int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    int fd = open_fake(path, flags);
    // Only the pass-through adds O_LARGEFILE; the fake lookup sees the flags as given.
    return fd == -2 ? real_open_path(path, flags | O_LARGEFILE, mode) : fd;
}
int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    // dirfd plays no part in the fake lookup, so the path is matched exactly as written.
    int fd = open_fake(path, flags);
    return fd == -2 ? real_openat_path(dirfd, path, flags, mode) : fd;
}
int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    int fd = open_fake(path, flags);
    return fd == -2 ? real_openat_path(dirfd, path, flags | O_LARGEFILE, mode) : fd;
}
// The fortified entry points take no mode and forward to the overrides above, so they get the same
// fake lookup.
int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open64(path, flags); }
int __openat_2(int dirfd, const char* path, int flags) { return openat(dirfd, path, flags); }
int __openat64_2(int dirfd, const char* path, int flags) { return openat64(dirfd, path, flags); }

// A fake close does its fault check and registry update under the lock, then closes the eventfd
// after the lock is released. A faulted close leaves the descriptor open and registered.
int close(int fd) {
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        if (auto file = reg.file_of(fd)) {
            const std::string path = file->device->path();
            if (int err = reg.fault_for(path, "close")) {
                reg.record(path, "close", json::object(), -1, err);
                return fail(err);
            }
            // The entry is dropped before the real close, so the number is no longer fake by the
            // time the kernel can hand it out again.
            reg.drop_descriptor(fd);
            reg.record(path, "close", json::object(), 0, 0);
        }
    }
    return real_close_fd(fd);
}

int dup(int fd) {
    REAL(dup);
    return dup_fake(fd, [&] { return real_dup(fd); });
}
int dup2(int fd, int target) {
    REAL(dup2);
    return dup_fake(fd, [&] { return real_dup2(fd, target); });
}
int dup3(int fd, int target, int flags) {
    REAL(dup3);
    return dup_fake(fd, [&] { return real_dup3(fd, target, flags); });
}

// The third argument is an int, a long or a pointer, all passed in one register; glibc reads
// it as a pointer too.
int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return fcntl_call(fd, cmd, arg);
}
int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return fcntl_call(fd, cmd, arg);
}

// The model's name for the request serves both as the logged op and as the key for fault
// injection; requests the model does not name use hex_request's form.
int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    {
        auto& reg = registry();
        // A unique_lock rather than a lock_guard, because the wait below releases the mutex and
        // takes it again.
        std::unique_lock lock(reg.mutex);
        if (auto file = reg.file_of(fd)) {
            const auto dev = file->device;
            const std::string op = dev->ioctl_name(request);
            if (int err = reg.fault_for(dev->path(), op)) {
                reg.record(dev->path(), op, json::object(), -1, err);
                return fail(err);
            }
            // A call that would block waits, with the registry free for other threads, for a
            // change of the fake, and asks again; the bound answers as the model did.
            const auto until = Clock::now() + kBlockingBound;
            for (;;) {
                CallDetail detail;
                // Each retry gets a fresh CallDetail, so only the attempt that returns has its
                // fields logged; e.g. a DQEVENT that waited twice appears once.
                long r = dev->ioctl(*file, request, arg, detail);
                if (detail.would_block && Clock::now() < until) {
                    // Any wake, even one with no relevant change, just runs the model again; once
                    // the bound has passed, the would-block result is returned.
                    reg.changed.wait_until(lock, until);
                    continue;
                }
                reg.record(dev->path(), op, std::move(detail.fields), r < 0 ? -1 : r, r < 0 ? static_cast<int>(-r) : 0);
                return r < 0 ? fail(static_cast<int>(-r)) : static_cast<int>(r);
            }
        }
    }
    // Reached only for descriptors the registry does not know, after the lock has been released.
    REAL(ioctl);
    return real_ioctl(fd, request, arg);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    REAL(mmap);
    // Anonymous maps and negative descriptors never consult the registry.
    if (fd >= 0 && !(flags & MAP_ANONYMOUS)) {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        if (auto file = reg.file_of(fd)) {
            const auto& dev = file->device;
            json fields = {{"length", length}, {"offset", offset}};
            if (int err = reg.fault_for(dev->path(), "mmap")) {
                reg.record(dev->path(), "mmap", fields, -1, err);
                errno = err;
                return MAP_FAILED;
            }
            int source = -1;
            off_t real_offset = 0;
            // The model names a real descriptor and an offset in it, and the real mmap maps those,
            // so the caller gets a real mapping of the model's memory.
            if (long r = dev->map_source(length, offset, source, real_offset); r < 0) {
                reg.record(dev->path(), "mmap", fields, -1, static_cast<int>(-r));
                errno = static_cast<int>(-r);
                return MAP_FAILED;
            }
            void* p = real_mmap(addr, length, prot, flags, source, real_offset);
            // Successful mappings are tracked by start address so munmap can recognise and log
            // them.
            if (p != MAP_FAILED) reg.mappings[p] = Mapping{dev, length};
            // When the real mmap failed, errno is still the one it set.
            reg.record(dev->path(), "mmap", fields, p == MAP_FAILED ? -1 : 0, p == MAP_FAILED ? errno : 0);
            return p;
        }
    }
    return real_mmap(addr, length, prot, flags, fd, offset);
}
void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return mmap(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) {
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        // Only a munmap at the exact start address of a fake mapping is recognised; one starting
        // inside a mapping goes straight to the real call and leaves the entry.
        auto it = reg.mappings.find(addr);
        if (it != reg.mappings.end()) {
            const std::string path = it->second.device->path();
            json fields = {{"length", length}};
            if (int err = reg.fault_for(path, "munmap")) {
                reg.record(path, "munmap", fields, -1, err);
                return fail(err);
            }
            // The entry is erased before the real munmap, whatever that call returns.
            reg.mappings.erase(it);
            reg.record(path, "munmap", fields, 0, 0);
        }
    }
    REAL(munmap);
    return real_munmap(addr, length);
}

ssize_t read(int fd, void* buf, size_t count) {
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        if (auto file = reg.file_of(fd)) {
            const auto& dev = file->device;
            if (int err = reg.fault_for(dev->path(), "read")) {
                reg.record(dev->path(), "read", {{"count", count}}, -1, err);
                return fail(err);
            }
            // Flags are read through the fcntl override, so the model sees O_NONBLOCK as the open
            // file holds it, not as the eventfd does.
            int flags = fcntl(fd, F_GETFL);
            ssize_t r = dev->read(*file, buf, count, flags);
            reg.record(dev->path(), "read", {{"count", count}}, r < 0 ? -1 : r, r < 0 ? static_cast<int>(-r) : 0);
            return r < 0 ? fail(static_cast<int>(-r)) : r;
        }
    }
    return real_read_fd(fd, buf, count);
}
// The fortified read passes straight to the override without using the buffer size.
ssize_t __read_chk(int fd, void* buf, size_t count, size_t /*buflen*/) { return read(fd, buf, count); }

ssize_t write(int fd, const void* buf, size_t count) {
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        if (auto file = reg.file_of(fd)) {
            const auto& dev = file->device;
            if (int err = reg.fault_for(dev->path(), "write")) {
                reg.record(dev->path(), "write", {{"count", count}}, -1, err);
                return fail(err);
            }
            ssize_t r = dev->write(*file, buf, count);
            reg.record(dev->path(), "write", {{"count", count}}, r < 0 ? -1 : r, r < 0 ? static_cast<int>(-r) : 0);
            return r < 0 ? fail(static_cast<int>(-r)) : r;
        }
    }
    // The pass-through uses the same real_write that code outside this file uses.
    return fake_kernel::real_write(fd, buf, count);
}

off_t lseek(int fd, off_t offset, int whence) {
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        if (auto file = reg.file_of(fd)) {
            const auto& dev = file->device;
            json fields = {{"offset", offset}, {"whence", whence}};
            if (int err = reg.fault_for(dev->path(), "lseek")) {
                reg.record(dev->path(), "lseek", fields, -1, err);
                return fail(err);
            }
            // The model's result is the new offset; e.g. kmsg returns 0 for every seek it accepts.
            off_t r = dev->lseek(*file, offset, whence);
            reg.record(dev->path(), "lseek", fields, r < 0 ? -1 : r, r < 0 ? static_cast<int>(-r) : 0);
            return r < 0 ? fail(static_cast<int>(-r)) : r;
        }
    }
    REAL(lseek);
    return real_lseek(fd, offset, whence);
}
off_t lseek64(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }

int poll(pollfd* fds, nfds_t n, int timeout) {
    // Every descriptor is looked up once under the lock, and the waiting happens without it. Fake
    // descriptors are watched through their eventfds for wakeups, their readiness comes from their
    // models, and real descriptors pass through unchanged.
    auto& reg = registry();
    std::vector<std::shared_ptr<OpenFile>> files(n);
    bool any = false;
    {
        std::lock_guard lock(reg.mutex);
        for (nfds_t i = 0; i < n; ++i) {
            files[i] = reg.file_of(fds[i].fd);
            if (!files[i]) continue;
            any = true;
            // A fault on any fake entry fails the whole poll before anything waits.
            if (int err = reg.fault_for(files[i]->device->path(), "poll")) {
                reg.record(files[i]->device->path(), "poll", {{"timeout", timeout}}, -1, err);
                return fail(err);
            }
        }
    }
    // With no fake descriptor, the call is the real poll, untouched.
    if (!any) return real_poll_fds(fds, n, timeout);

    // A negative timeout means no deadline. A timeout of 0 gives a deadline already reached at the
    // first check, so the loop runs once.
    const auto deadline =
        timeout < 0 ? std::optional<Clock::time_point>() : Clock::now() + std::chrono::milliseconds(timeout);
    std::vector<pollfd> real(fds, fds + n);
    for (nfds_t i = 0; i < n; ++i)
        if (files[i]) real[i].events = POLLIN;

    // Model readiness is re-evaluated after every wake: a push, a timer, or a real descriptor.
    auto ready_masks = [&](std::optional<Clock::time_point>& wake) {
        std::lock_guard lock(reg.mutex);
        std::vector<short> masks(n, 0);
        wake.reset();
        for (nfds_t i = 0; i < n; ++i) {
            if (!files[i]) continue;
            Device& dev = *files[i]->device;
            // The model's answer is limited to the requested events plus POLLERR, POLLHUP and
            // POLLNVAL, which poll reports whether asked for or not.
            masks[i] = dev.ready_events(*files[i], fds[i].events) & (fds[i].events | POLLERR | POLLHUP | POLLNVAL);
            // The earliest next_wakeup across all fake models bounds the next wait.
            if (auto w = dev.next_wakeup(); w && (!wake || *w < *wake)) wake = w;
        }
        return masks;
    };

    for (;;) {
        std::optional<Clock::time_point> wake;
        auto masks = ready_masks(wake);
        bool fake_ready = false;
        for (auto m : masks) fake_ready |= m != 0;
        int slice = -1;
        if (fake_ready) {
            // A fake that is already ready still gets one zero-timeout real poll, so real
            // descriptors in the same call are reported too.
            slice = 0;
        } else {
            auto until = deadline;
            // The wait lasts until the earlier of the caller's deadline and the models' next
            // wakeup; with neither, slice stays -1 and the real poll waits for an eventfd or a
            // real descriptor.
            if (wake && (!until || *wake < *until)) until = wake;
            if (until) {
                // Rounded up so the wait never ends just before the wake time; e.g. 1.2 ms left
                // waits 2 ms.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
                slice = left < 0 ? 0 : static_cast<int>(left);
            }
        }
        for (auto& p : real) p.revents = 0;
        int r = real_poll_fds(real.data(), n, slice);
        // A failing real poll returns its result and errno at once; nothing is logged.
        if (r < 0) return r;
        for (nfds_t i = 0; i < n; ++i)
            if (files[i] && real[i].revents) drain(real[i].fd);
        // Readiness is asked again after the wait, since a push, a timer or an update may have
        // changed it.
        masks = ready_masks(wake);
        int count = 0;
        for (nfds_t i = 0; i < n; ++i) {
            // Fake entries report the model's mask, never the eventfd's own events.
            fds[i].revents = files[i] ? masks[i] : real[i].revents;
            if (fds[i].revents) ++count;
        }
        if (count > 0) {
            std::lock_guard lock(reg.mutex);
            for (nfds_t i = 0; i < n; ++i)
                if (files[i]) reg.record(files[i]->device->path(), "poll", {{"revents", fds[i].revents}}, count, 0);
            return count;
        }
        // Otherwise the loop waits again; e.g. this happens when a model's wakeup time has passed
        // without it becoming ready.
        if (deadline && Clock::now() >= *deadline) return 0;
    }
}
int __poll_chk(pollfd* fds, nfds_t n, int timeout, size_t /*fdslen*/) { return poll(fds, n, timeout); }

}  // extern "C"
