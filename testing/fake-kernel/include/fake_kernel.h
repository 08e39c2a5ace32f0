/* The fake kernel: stands in for device nodes behind libc's open, ioctl, mmap, poll,
 * read, write, lseek, close, dup and stat. Every path it was not told about goes to the real libc.
 *
 * Devices are described in JSON (see fake_kernel.md beside this header). A program that
 * has the library preloaded reads its description from the file named by FAKE_KERNEL_CONFIG;
 * a test linked against it calls fk_load_json. */
#ifndef FAKE_KERNEL_H
#define FAKE_KERNEL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Adds the devices of a description. 0 on success, -1 with fk_last_error() set. */
int fk_load_json(const char* json);
const char* fk_last_error(void);

/* Forgets every device, open descriptor, fault and logged call, and logs calls again. */
void fk_reset(void);

/* The nth call (counted from now, 1-based) of op on path fails with err; nth 0 fails every
 * call. op is an ioctl name ("VIDIOC_QBUF") or one of open, close, dup, mmap, munmap, poll,
 * read, write, lseek, stat (the stat family and access). Every call counts for every fault
 * of its path and op. */
int fk_inject(const char* path, const char* op, unsigned nth, int err);
/* Calls first .. first + count - 1 (1-based from now) fail with err: first 1, count 5 is the
 * next five; count 0 is every call from first on. -1 for first 0. */
int fk_inject_run(const char* path, const char* op, unsigned first, unsigned count, int err);

/* The calls made on path (NULL: every device) as a JSON array; free with fk_free. */
char* fk_call_log(const char* path);
void fk_clear_log(void);
/* 0 stops logging calls (a benchmark's loop), non-zero logs them again. */
void fk_set_call_log(int enabled);

/* A device's current state as a JSON object; free with fk_free. NULL for an unknown path. */
char* fk_device_state(const char* path);

/* Changes a device's state at run time with a JSON object (model specific). */
int fk_device_update(const char* path, const char* json);

/* Queues one frame on a V4L2 capture device. */
int fk_v4l2_push_frame(const char* path, const void* data, size_t len);

/* Mappings handed out and not yet unmapped, over every device. */
size_t fk_live_mappings(void);

void fk_free(void* p);

#ifdef __cplusplus
}
#endif

#endif
