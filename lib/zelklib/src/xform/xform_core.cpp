// The transform core's two stages: opening their nodes, moving maps to and from them, the
// camera controls of the maps, and maps of the stages' frame size.
#include "xform-private.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

ZELK_DEFINE_MODULE_LOGGER(xform_core_log)
#define LOG(level, ...) ZELK_MODULE_LOG(xform_core_log, level, __VA_ARGS__)
#define LOG_AS(func, level, ...) ZELK_MODULE_LOG_AS(xform_core_log, func, level, __VA_ARGS__)

namespace {

// Static description of one stage: its id, element size, name for logs, and the name patterns of
// its output and readback nodes, each with one %u for the device id.
struct ZelkXformSubdevInfo {
  gint id;
  gint ele_size;
  gchar name[32];
  gchar pattern[64];
  gchar rb_pattern[64];
};

// Indexed by stage id in zelk_xform_open_devices and get_active_subdev, so the order must follow
// the ZELK_XFORM_SUBDEV_* values.
constexpr ZelkXformSubdevInfo kSubdevInfo[ZELK_XFORM_SUBDEV_NO] = {
    {ZELK_XFORM_SUBDEV_GAIN, 1, "Gain", "xform_gain%u", "xform_gain_readback%u"},
    {ZELK_XFORM_SUBDEV_DIST, ZELK_XFORM_DIST_ELEMENT_SIZE, "Distortion", "xform_dist%u", "xform_dist_readback%u"},
};

// Put before the patterns: with it, pattern xform_gain%u and device id 3 give
// /dev/zelk/xform_gain3.
constexpr const gchar *kVideoDevPath = "/dev/zelk/";
// Used only when the directory above does not exist.
constexpr const gchar *kLegacyVideoDevPath = "/dev/vx6600_";

// A REQBUFS that answers EBUSY is tried 5 times, with a 100 ms pause after each busy answer
// including the last, so up to 500 ms is spent waiting.
constexpr int kBusyTries = 5;
constexpr auto kBusyPause = std::chrono::milliseconds(100);
// The longest a transfer waits for the node without anything moving.
constexpr auto kTransferTimeout = std::chrono::milliseconds(1000);

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------
// Opening

const gchar *is_legacy_videodev_path() noexcept
{
  struct stat st;
  // Any existing entry at the new path selects it; the directory test only changes the log line.
  if (stat(kVideoDevPath, &st) == 0) {
    if (S_ISDIR(st.st_mode))
      LOG(ZELK_DEBUG_DEBUG, "New video dev path found: <%s>", kVideoDevPath);
    return kVideoDevPath;
  }
  // Only a missing entry selects the legacy prefix; any other stat failure is logged and the new
  // prefix is used.
  if (errno == ENOENT) {
    LOG(ZELK_DEBUG_DEBUG, "Legacy video dev path: <%s>", kLegacyVideoDevPath);
    return kLegacyVideoDevPath;
  }
  LOG(ZELK_DEBUG_ERROR, "stat: %s", kVideoDevPath);
  return kVideoDevPath;
}

// The node's path: the pattern's one "%u" replaced by the camera's device id.
gchar *node_path(const gchar *pattern, guint devid) noexcept
{
  // The pattern must contain %u, as every pattern in kSubdevInfo does; the text around it is
  // copied verbatim, so a percent sign in the prefix is not read as a conversion.
  const gchar *conversion = strstr(pattern, "%u");
  return g_strdup_printf("%.*s%u%s", static_cast<int>(conversion - pattern), pattern, devid, conversion + 2);
}

gboolean setup_v4l2_device(guint devid, const gchar *pattern, const gchar *name, guint32 wanted, gint *rfd,
                           gchar **rloc, guint32 *rcaps) noexcept
{
  // The checks run in order: open, query capabilities, the wanted direction, then read/write or
  // streaming support. The first failure is logged and ends the chain.
  g_return_val_if_fail(rfd && rloc, FALSE);
  gchar *path = node_path(pattern, devid);
  gint fd = -1;
  struct v4l2_capability cap = {};
  bool ok = false;
  if (!zelk_core_fd_open(path, &fd)) {
    LOG(ZELK_DEBUG_DEBUG, "Unable to open '%s' device at '%s'", name, path);
  } else if (!zelk_core_fd_ioctl(fd, VIDIOC_QUERYCAP, &cap)) {
    LOG(ZELK_DEBUG_DEBUG, "'%s' Device is not a v4l2 device", name);
  } else if (!(cap.capabilities & wanted)) {
    LOG(ZELK_DEBUG_DEBUG, "Device at '%s' does not support '%s'", path,
        wanted == V4L2_CAP_VIDEO_OUTPUT ? "Video output" : "Video capture");
  } else if (!(cap.capabilities & (V4L2_CAP_READWRITE | V4L2_CAP_STREAMING))) {
    LOG(ZELK_DEBUG_ERROR, "Device does not support IO operations");
  } else {
    ok = true;
  }
  // On failure the descriptor is closed, the path freed and no output written; on success the
  // caller owns both.
  if (!ok) {
    if (fd >= 0)
      zelk_core_fd_close(fd);
    g_free(path);
    return FALSE;
  }
  *rfd = fd;
  *rloc = path;
  // Capabilities are optional here, but open_stage always asks for them because transfer() picks
  // the I/O mode from them.
  if (rcaps)
    *rcaps = cap.capabilities;
  return TRUE;
}

void open_stage(ZelkXformSubdev *sd, const ZelkXformSubdevInfo &info, guint devid, const gchar *prefix,
                const gchar *func) noexcept
{
  LOG_AS(func, ZELK_DEBUG_DEBUG, "Setting up input device for '%s'", info.name);
  gchar *pattern = g_strconcat(prefix, info.pattern, NULL);
  // The stage counts as open once its output node opens. A readback node that fails to open is
  // only logged, and its descriptor stays -1 from new_device.
  const gboolean opened =
      setup_v4l2_device(devid, pattern, info.name, V4L2_CAP_VIDEO_OUTPUT, &sd->fd, &sd->loc, &sd->caps);
  g_free(pattern);
  if (!opened)
    return;
  if (!(sd->caps & V4L2_CAP_STREAMING))
    LOG_AS(func, ZELK_DEBUG_WARNING,
           "Using RW mode for writing %s. Writing in this mode cannot be checked so write operations will always "
           "succeed",
           info.name);
  sd->ele_size = static_cast<guint32>(info.ele_size);
  // Set before the readback node is tried, so get_active_subdev accepts the stage even without
  // readback.
  sd->flags |= ZELK_XFORM_SUBDEV_FLAG_OPEN;
  LOG_AS(func, ZELK_DEBUG_DEBUG, "Setting up readback device for '%s'", info.name);
  gchar *rb_pattern = g_strconcat(prefix, info.rb_pattern, NULL);
  if (!setup_v4l2_device(devid, rb_pattern, info.name, V4L2_CAP_VIDEO_CAPTURE, &sd->rfd, &sd->rloc, &sd->rcaps))
    LOG_AS(func, ZELK_DEBUG_ERROR, "Failed to open readback device");
  g_free(rb_pattern);
}

// TRUE when at least one stage opened.
gboolean zelk_xform_open_devices(ZelkXformDevice *xform, guint devid) noexcept
{
  // The prefix is chosen once and used for both stages.
  const gchar *prefix = is_legacy_videodev_path();
  gboolean any = FALSE;
  for (guint id = 0; id < ZELK_XFORM_SUBDEV_NO; id++) {
    open_stage(&xform->subdevs[id], kSubdevInfo[id], devid, prefix, G_STRFUNC);
    // TRUE if any stage opened; zelk_xform_open_from_v4l2dev frees the handle otherwise.
    any |= (xform->subdevs[id].flags & ZELK_XFORM_SUBDEV_FLAG_OPEN) != 0;
  }
  return any;
}

// ---------------------------------------------------------------------------------------
// Formats and shapes

bool get_format(gint fd, guint32 type, struct v4l2_format *fmt, const gchar *func) noexcept
{
  *fmt = {};
  fmt->type = type;
  if (zelk_core_fd_ioctl(fd, VIDIOC_G_FMT, fmt))
    return true;
  LOG_AS(func, ZELK_DEBUG_ERROR, "Failed to get format from v4l2 device");
  return false;
}

bool array_fits_format(ZelkArray *array, guint width, guint height, const gchar *func) noexcept
{
  const guint dims = zelk_array_get_nr_dims(array);
  // A flat array is accepted when its element count equals width times height, a product taken in
  // 64 bits. Example: a 640x480 frame needs 307200 elements.
  if (dims == 1) {
    const guint elements = zelk_array_get_elements(array);
    if (elements != static_cast<guint64>(width) * height) {
      LOG_AS(func, ZELK_DEBUG_ERROR, "Array size '%d' does not fit format", elements);
      return false;
    }
    return true;
  }
  // Two- and three-dimensional arrays must match width and height exactly, and three-dimensional
  // ones must have depth 1.
  if (dims != 2 && dims != 3) {
    LOG_AS(func, ZELK_DEBUG_ERROR, "Unhandled dimensions for xform '%u'. Can only handle 1 2 or 3 dims", dims);
    return false;
  }
  guint aw = 0, ah = 0;
  zelk_xform::array_dimensions(array, &aw, &ah);
  if (aw != width || ah != height) {
    LOG_AS(func, ZELK_DEBUG_ERROR, "Array dimensions (%ux%u) do not match expected dimensions (%ux%u)", aw, ah, width,
           height);
    return false;
  }
  if (dims == 3 && zelk_array_get_nth_dim_size(array, 2) != 1) {
    LOG_AS(func, ZELK_DEBUG_ERROR, "Supported array depth is currently only 1, current array depth is '%u'",
           zelk_array_get_nth_dim_size(array, 2));
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Transfers

// Exactly the array's elements, packed, whatever its offset and strides: a padded array is
// copied once.
class PackedBytes {
public:
  // A sparse array is copied into a contiguous one that this object owns. data() stays null when
  // that copy or the data pointer is missing, and both transfer paths treat that as failure.
  explicit PackedBytes(ZelkArray *array) noexcept : array_(array)
  {
    if (zelk_array_is_sparse(array))
      array = copy_ = zelk_array_sparse_to_contiguous(array);
    if (!array)
      return;
    auto *data = static_cast<guint8 *>(zelk_array_get_data(array));
    // The array's offset is added so data() points at its first element.
    if (data)
      data_ = data + zelk_array_get_offset(array);
    // Size in bytes of the elements only, without any padding the source had.
    size_ = static_cast<gsize>(zelk_array_get_elements(array)) * zelk_array_get_element_size(array);
  }
  ~PackedBytes()
  {
    // Only the copy is released; the caller's array is never unreferenced here.
    if (copy_)
      zelk_array_unref(copy_);
  }
  // Not copyable, as two copies would both release the same copy_.
  PackedBytes(const PackedBytes &) = delete;
  PackedBytes &operator=(const PackedBytes &) = delete;

  guint8 *data() const noexcept
  {
    return data_;
  }
  gsize size() const noexcept
  {
    return size_;
  }
  // A new reference on the array whose memory data() points into: the caller's or the copy.
  ZelkArray *owner_ref() const noexcept
  {
    // Keeps the memory behind a user-pointer buffer alive after this object is gone, through
    // NodeRecord.queued.
    return zelk_array_ref(copy_ ? copy_ : array_);
  }

private:
  ZelkArray *array_;
  ZelkArray *copy_ = nullptr;
  guint8 *data_ = nullptr;
  gsize size_ = 0;
};

// NotOffered stands for EINVAL from REQBUFS and sends the caller on to the next memory type.
enum class Request { Granted, NotOffered, Failed };

Request request_buffers(gint fd, guint32 type, guint32 memory, const gchar *func) noexcept
{
  for (int attempt = 1;; attempt++) {
    struct v4l2_requestbuffers req = {};
    req.count = 1;
    req.type = type;
    req.memory = memory;
    if (zelk_core_fd_ioctl(fd, VIDIOC_REQBUFS, &req))
      return Request::Granted;
    // errno is saved before the logging and sleeping below can change it.
    const int err = errno;
    if (err == EINVAL)
      return Request::NotOffered;
    if (err != EBUSY) {
      LOG_AS(func, ZELK_DEBUG_ERROR, "%s error %d, %s\n", "VIDIOC_REQBUFS", err, g_strerror(err));
      return Request::Failed;
    }
    std::this_thread::sleep_for(kBusyPause);
    // The pause comes before this test, so the last busy answer also waits 100 ms before the
    // failure is reported.
    if (attempt == kBusyTries) {
      LOG_AS(func, ZELK_DEBUG_ERROR, "Xform device busy, max nr tries (%d) reached", kBusyTries);
      return Request::Failed;
    }
    LOG_AS(func, ZELK_DEBUG_DEBUG, "Xform device busy, re-trying");
  }
}

short ready_event(guint32 type) noexcept
{
  // An output node is ready when writable, a capture node when readable.
  return type == V4L2_BUF_TYPE_VIDEO_OUTPUT ? POLLOUT : POLLIN;
}

// Waits until the node is ready or the deadline passes: 1 ready, 0 timed out, -1 poll failed.
int wait_ready(gint fd, guint32 type, Clock::time_point deadline) noexcept
{
  for (;;) {
    // The remaining time is recomputed on each pass, so restarts after EINTR never extend the
    // deadline. Rounding up makes 0.4 ms left poll for 1 ms rather than 0, and a passed deadline
    // polls once without waiting.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    struct pollfd pfd = {fd, ready_event(type), 0};
    const int n = poll(&pfd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (n < 0 && errno == EINTR)
      continue;
    // An error or invalid-descriptor event counts as failure even when poll reports readiness.
    if (n < 0 || (n > 0 && (pfd.revents & (POLLERR | POLLNVAL))))
      return -1;
    return n > 0 ? 1 : 0;
  }
}

// The non-blocking node has no buffer done yet: wait for it, within the transfer timeout.
bool dequeue_buffer(gint fd, struct v4l2_buffer *buf) noexcept
{
  // One deadline covers all retries. Only EAGAIN leads to waiting; any other error fails at once.
  const auto deadline = Clock::now() + kTransferTimeout;
  for (;;) {
    if (zelk_core_fd_ioctl(fd, VIDIOC_DQBUF, buf))
      return true;
    if (errno != EAGAIN || wait_ready(fd, buf->type, deadline) != 1)
      return false;
  }
}

// What the library keeps about one node of a stage across transfers.
struct NodeRecord {
  // Set from the first queued buffer until a stop succeeds (see StreamTransfer).
  bool streaming;
  // Over the same time, the array whose memory a user-pointer buffer points into: the
  // driver may reach it until a stop or the node's close gives the buffer back.
  ZelkArray *queued;
};

// Can be called repeatedly: the pointer is cleared after its reference is dropped.
void release_queued(NodeRecord &node) noexcept
{
  if (node.queued)
    zelk_array_unref(node.queued);
  node.queued = NULL;
}

// One buffer's trip through the queue: the buffers stay allocated afterwards, as the next
// transfer's request replaces them; after a failure the queue is stopped and freed so that
// the node takes the next transfer. The node's record holds its state across transfers: a
// failed stop is tried again by the cleanup and, should that fail too, by the next transfer
// before anything else.
class StreamTransfer {
public:
  // bytes and node are held by reference and must outlive the transfer; perform_stream_op keeps
  // the bytes on its stack, and the node lives in the handle.
  StreamTransfer(gint fd, guint32 type, PackedBytes &bytes, NodeRecord &node, const gchar *func) noexcept
      : fd_(fd),
        type_(type),
        bytes_(bytes),
        node_(node),
        func_(func)
  {}
  ~StreamTransfer()
  {
    if (mapped_ != MAP_FAILED)
      munmap(mapped_, bytes_.size());
  }
  StreamTransfer(const StreamTransfer &) = delete;
  StreamTransfer &operator=(const StreamTransfer &) = delete;

  // A stream an earlier transfer could not stop holds the queue: stop it first.
  bool stop_stale_stream() noexcept
  {
    // With no stale stream, or once it has stopped, the transfer goes on; a failed stop leaves the
    // record set for the next attempt.
    if (!node_.streaming || stop())
      return true;
    LOG_AS(func_, ZELK_DEBUG_ERROR, "Failed to deactivate xform mmap stream");
    return false;
  }

  bool use_userptr() noexcept
  {
    memory_ = V4L2_MEMORY_USERPTR;
    buf_ = {};
    buf_.index = 0;
    buf_.type = type_;
    buf_.memory = V4L2_MEMORY_USERPTR;
    // The driver reads or writes the packed bytes in place; this mode makes no copy.
    buf_.m.userptr = reinterpret_cast<unsigned long>(bytes_.data());
    buf_.length = static_cast<guint32>(bytes_.size());
    buf_.bytesused = buf_.length;
    return true;
  }

  bool use_mmap() noexcept
  {
    memory_ = V4L2_MEMORY_MMAP;
    buf_ = {};
    buf_.index = 0;
    buf_.type = type_;
    buf_.memory = V4L2_MEMORY_MMAP;
    // Buffer 0's length and offset come from the driver. The length must equal the packed size
    // exactly, as a map is moved whole.
    if (!zelk_core_fd_ioctl(fd_, VIDIOC_QUERYBUF, &buf_)) {
      LOG_AS(func_, ZELK_DEBUG_WARNING, "Failed to query mmap buffer");
      return fail();
    }
    if (buf_.length != bytes_.size()) {
      LOG_AS(func_, ZELK_DEBUG_ERROR, "Unexpected mmap memory size, was expecting %lld and got %lld",
             static_cast<long long>(bytes_.size()), static_cast<long long>(buf_.length));
      return fail();
    }
    mapped_ = mmap(NULL, bytes_.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buf_.m.offset);
    if (mapped_ == MAP_FAILED) {
      LOG_AS(func_, ZELK_DEBUG_ERROR, "Failed to mmap device");
      return fail();
    }
    // For output the map is copied into the mapped buffer before it is queued; capture data is
    // copied out in run() after the stop.
    buf_.length = buf_.bytesused = static_cast<guint32>(bytes_.size());
    if (type_ == V4L2_BUF_TYPE_VIDEO_OUTPUT)
      memcpy(mapped_, bytes_.data(), bytes_.size());
    return true;
  }

  bool run() noexcept
  {
    // The steps run in order: queue, start, wait for the buffer to come back, check its error
    // flag, stop, then copy capture data out. Each failure goes through fail().
    if (!zelk_core_fd_ioctl(fd_, VIDIOC_QBUF, &buf_)) {
      LOG_AS(func_, ZELK_DEBUG_WARNING, "Failed to queue buffer to xform device");
      return fail();
    }
    // A queued buffer comes back only through a stop, streaming or not; until then the
    // record keeps the memory of a user-pointer buffer (nothing is kept before: the node
    // was not streaming).
    node_.streaming = true;
    if (memory_ == V4L2_MEMORY_USERPTR)
      node_.queued = bytes_.owner_ref();
    if (!zelk_core_fd_ioctl(fd_, VIDIOC_STREAMON, &type_)) {
      LOG_AS(func_, ZELK_DEBUG_WARNING, "Failed to activate xform mmap stream");
      return fail();
    }
    // Waits up to the transfer timeout for the buffer to come back.
    if (!dequeue_buffer(fd_, &buf_)) {
      LOG_AS(func_, ZELK_DEBUG_WARNING, "Failed to dequeue buffer from xform device");
      return fail();
    }
    // A buffer that returns with the error flag fails the transfer even though it came back.
    if (buf_.flags & V4L2_BUF_FLAG_ERROR) {
      LOG_AS(func_, ZELK_DEBUG_ERROR, "Failed to set xform, check dmesg for more details");
      return fail();
    }
    if (!stop()) {
      LOG_AS(func_, ZELK_DEBUG_WARNING, "Failed to deactivate xform mmap stream");
      return fail();
    }
    // Capture data is copied out only after the stream has stopped and the buffer has come back.
    if (mapped_ != MAP_FAILED && type_ == V4L2_BUF_TYPE_VIDEO_CAPTURE)
      memcpy(bytes_.data(), mapped_, bytes_.size());
    // A failed munmap fails the transfer even though the data has already moved.
    return unmap();
  }

private:
  // Only a successful stop clears the streaming mark and drops the kept array; after a failure
  // both stay for stop_stale_stream or fail() to try again.
  bool stop() noexcept
  {
    guint32 type = type_;
    if (!zelk_core_fd_ioctl(fd_, VIDIOC_STREAMOFF, &type))
      return false;
    node_.streaming = false;
    release_queued(node_);
    return true;
  }

  bool unmap() noexcept
  {
    if (mapped_ == MAP_FAILED)
      return true;
    const bool ok = munmap(mapped_, bytes_.size()) == 0;
    // Marked unmapped even when munmap failed, so the destructor does not try again.
    mapped_ = MAP_FAILED;
    if (!ok)
      LOG_AS(func_, ZELK_DEBUG_ERROR, "Failed to unmap mmaped memory");
    return ok;
  }

  // Leaves the node as it was before the transfer: not streaming, nothing mapped, no buffers.
  bool fail() noexcept
  {
    // Always returns false so failure paths can end with return fail(). Each step is attempted
    // even if an earlier one failed, and failures are only logged.
    if (node_.streaming && !stop())
      LOG_AS(func_, ZELK_DEBUG_ERROR, "Failed to deactivate xform mmap stream");
    unmap();
    struct v4l2_requestbuffers req = {};
    req.count = 0;
    req.type = type_;
    req.memory = memory_;
    // Requesting zero buffers frees those of the memory type in use.
    if (!zelk_core_fd_ioctl(fd_, VIDIOC_REQBUFS, &req))
      LOG_AS(func_, ZELK_DEBUG_ERROR, "Failed to release xform buffers: %s", g_strerror(errno));
    return false;
  }

  gint fd_;
  guint32 type_;
  PackedBytes &bytes_;
  NodeRecord &node_;
  const gchar *func_;
  guint32 memory_ = V4L2_MEMORY_USERPTR;
  struct v4l2_buffer buf_ = {};
  void *mapped_ = MAP_FAILED;
};

gboolean zelk_xform_v4l2_perform_rw_op(gint fd, guint32 type, ZelkArray *array) noexcept;

// Tries user-pointer buffers, then mmap, and falls back to read/write when the node offers
// neither, even though it advertised streaming.
gboolean zelk_xform_v4l2_perform_stream_op(gint fd, guint32 type, ZelkArray *array, NodeRecord &node) noexcept
{
  PackedBytes bytes(array);
  // An array whose bytes cannot be packed is refused before the node is touched.
  if (!bytes.data())
    return FALSE;
  StreamTransfer transfer(fd, type, bytes, node, G_STRFUNC);
  // A stream left running by an earlier failed stop must end before new buffers are requested.
  if (!transfer.stop_stale_stream())
    return FALSE;
  bool ready = false;
  switch (request_buffers(fd, type, V4L2_MEMORY_USERPTR, G_STRFUNC)) {
  case Request::Granted:
    LOG(ZELK_DEBUG_DEBUG, "Using usrptr");
    ready = transfer.use_userptr();
    break;
  // A request failure other than an unsupported memory type ends here; no buffer was queued, so
  // nothing needs undoing.
  case Request::Failed:
    return FALSE;
  case Request::NotOffered:
    LOG(ZELK_DEBUG_DEBUG, "Device does not support usrptr, trying mmap");
    switch (request_buffers(fd, type, V4L2_MEMORY_MMAP, G_STRFUNC)) {
    case Request::Granted:
      ready = transfer.use_mmap();
      break;
    case Request::Failed:
      return FALSE;
    case Request::NotOffered:
      LOG(ZELK_DEBUG_DEBUG, "Streaming modes not supported, falling back to readwrite");
      return zelk_xform_v4l2_perform_rw_op(fd, type, array);
    }
  }
  // ready is false only when the mmap setup failed, and that setup has already cleaned up.
  return ready && transfer.run();
}

gboolean zelk_xform_v4l2_perform_rw_op(gint fd, guint32 type, ZelkArray *array) noexcept
{
  LOG(ZELK_DEBUG_DEBUG, "Performing RW");
  PackedBytes bytes(array);
  if (!bytes.data())
    return FALSE;
  // Bytes move in as many read or write calls as the node needs, each one after a readiness wait.
  const bool reading = type == V4L2_BUF_TYPE_VIDEO_CAPTURE;
  const gchar *action = reading ? "read from" : "write to";
  gsize done = 0;
  auto deadline = Clock::now() + kTransferTimeout;
  while (done < bytes.size()) {
    const int ready = wait_ready(fd, type, deadline);
    if (ready < 0) {
      LOG(ZELK_DEBUG_ERROR, "Error when polling the device.");
      return FALSE;
    }
    if (ready == 0) {
      LOG(ZELK_DEBUG_ERROR, "Timeout when polling");
      return FALSE;
    }
    const gsize left = bytes.size() - done;
    const ssize_t n = reading ? read(fd, bytes.data() + done, left) : write(fd, bytes.data() + done, left);
    // A would-block or interrupted call is retried without renewing the deadline.
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
      continue;
    // Nothing moved: the node has no more to give or take.
    if (n <= 0) {
      LOG(ZELK_DEBUG_ERROR, "Error when trying to %s device", action);
      return FALSE;
    }
    done += static_cast<gsize>(n);
    // Example: three chunks arriving 800 ms apart still succeed, since each one renews the full
    // second.
    deadline = Clock::now() + kTransferTimeout;
  }
  return TRUE;
}

// What the library keeps about a handle besides what callers see.
struct Handle {
  // pub comes first, so a handle's address is also its public part's; node_record and free_device
  // cast back on that basis.
  ZelkXformDevice pub;
  // Per stage, of the output node and of the readback node.
  NodeRecord nodes[ZELK_XFORM_SUBDEV_NO][2];
};

ZelkXformDevice *new_device() noexcept
{
  // The allocation is zeroed: flags clear, paths null, no stream marked and no array kept.
  // Descriptors are set to -1 so unopened nodes can be told apart. It is freed only with
  // g_slice_free of Handle.
  ZelkXformDevice *xform = &static_cast<Handle *>(g_slice_alloc0(sizeof(Handle)))->pub;
  for (ZelkXformSubdev &sd : xform->subdevs)
    sd.fd = sd.rfd = -1;
  return xform;
}

NodeRecord &node_record(ZelkXformDevice *xform, guint subdev, guint32 type) noexcept
{
  // Index 0 is the output node, 1 the readback node.
  return reinterpret_cast<Handle *>(xform)->nodes[subdev][type == V4L2_BUF_TYPE_VIDEO_CAPTURE];
}

bool transfer(ZelkXformDevice *xform, guint subdev, guint32 type, ZelkArray *array, const gchar *unsupported,
              const gchar *func) noexcept
{
  const ZelkXformSubdev &sd = xform->subdevs[subdev];
  const bool reading = type == V4L2_BUF_TYPE_VIDEO_CAPTURE;
  const gint fd = reading ? sd.rfd : sd.fd;
  const guint32 caps = reading ? sd.rcaps : sd.caps;
  // Streaming is preferred when a node offers both. A readback node that never opened has no
  // capabilities and ends in the unsupported message.
  if (caps & V4L2_CAP_STREAMING)
    return zelk_xform_v4l2_perform_stream_op(fd, type, array, node_record(xform, subdev, type));
  if (caps & V4L2_CAP_READWRITE)
    return zelk_xform_v4l2_perform_rw_op(fd, type, array);
  LOG_AS(func, ZELK_DEBUG_ERROR, "%s", unsupported);
  return false;
}

gboolean zelk_xform_write_to_device(ZelkXformDevice *xform, ZelkArray *array, guint subdev) noexcept
{
  g_return_val_if_fail(xform && array, FALSE);
  ZelkXformSubdev *sd = NULL;
  if (!get_active_subdev(xform, subdev, &sd))
    return FALSE;
  const guint ele_size = zelk_array_get_element_size(array);
  // The element size must match the stage's: 1 byte for gain, the distortion element size for
  // distortion.
  if (ele_size != sd->ele_size) {
    LOG(ZELK_DEBUG_ERROR, "Input array element size is incorrect. Was expecting '%u' and got '%u'", sd->ele_size,
        ele_size);
    return FALSE;
  }
  struct v4l2_format fmt;
  if (!get_format(sd->fd, V4L2_BUF_TYPE_VIDEO_OUTPUT, &fmt, G_STRFUNC) ||
      !array_fits_format(array, fmt.fmt.pix.width, fmt.fmt.pix.height, G_STRFUNC))
    return FALSE;
  // The caller's array itself is passed for conversion to little-endian before the transfer.
  zelk_array_swap_endianness(array, ZELK_ARRAY_LE);
  return transfer(xform, subdev, V4L2_BUF_TYPE_VIDEO_OUTPUT, array, "No supported write mode", G_STRFUNC);
}

gboolean zelk_xform_read_from_device(ZelkXformDevice *xform, guint subdev, ZelkArray **retarray) noexcept
{
  g_return_val_if_fail(xform && retarray, FALSE);
  ZelkXformSubdev *sd = NULL;
  if (!get_active_subdev(xform, subdev, &sd))
    return FALSE;
  struct v4l2_format fmt;
  if (!get_format(sd->rfd, V4L2_BUF_TYPE_VIDEO_CAPTURE, &fmt, G_STRFUNC))
    return FALSE;
  const guint width = fmt.fmt.pix.width, height = fmt.fmt.pix.height;
  // The product is taken in 64 bits; a readback format of 0x0 means no readback has been set up.
  const guint64 elements = static_cast<guint64>(width) * height;
  if (elements == 0) {
    LOG(ZELK_DEBUG_ERROR, "Readback is not set");
    return FALSE;
  }
  // Rows must be exactly width times element size bytes, as the array has no row padding.
  if (fmt.fmt.pix.bytesperline != static_cast<guint64>(width) * sd->ele_size) {
    LOG(ZELK_DEBUG_ERROR, "No support for padding in frame");
    return FALSE;
  }
  // The driver's sizeimage, but never less than the elements need.
  const guint64 need = elements * sd->ele_size;
  // The byte count must fit in a guint.
  if (need > G_MAXUINT) {
    LOG(ZELK_DEBUG_ERROR, "Readback of %ux%u does not fit an array", width, height);
    return FALSE;
  }
  // The allocation is the larger of the needed bytes and the driver's sizeimage, e.g. 307200 bytes
  // for a 640x480 gain readback unless the driver asks for more.
  ZelkMemory *mem = zelk_allocator_alloc(zelk_allocator_get_default(), MAX(need, fmt.fmt.pix.sizeimage));
  // On success the array owns mem; if the array cannot be made, mem is freed here.
  ZelkArray *array = mem ? zelk_array_new_take(mem, sd->ele_size, static_cast<guint>(elements)) : NULL;
  if (!array) {
    if (mem)
      zelk_memory_free(mem);
    return FALSE;
  }
  zelk_array_set_2d_dims(array, width, height);
  // On failure the new array is dropped and *retarray is left untouched.
  if (!transfer(xform, subdev, V4L2_BUF_TYPE_VIDEO_CAPTURE, array, "No supported read mode", G_STRFUNC)) {
    zelk_array_unref(array);
    return FALSE;
  }
  *retarray = array;
  return TRUE;
}

gboolean zelk_xform_rb_device_is_set(ZelkXformDevice *xform, guint subdev) noexcept
{
  g_return_val_if_fail(xform, FALSE);
  ZelkXformSubdev *sd = NULL;
  struct v4l2_format fmt;
  // A closed stage or a failed query counts as not set, and so does a zero width or height.
  return get_active_subdev(xform, subdev, &sd) && get_format(sd->rfd, V4L2_BUF_TYPE_VIDEO_CAPTURE, &fmt, G_STRFUNC) &&
         fmt.fmt.pix.width != 0 && fmt.fmt.pix.height != 0;
}

// A zeroed map of the stage's output frame. Only the constructor's refusal is reported here:
// a closed stage or a failed format query has said why already.
template <typename Map>
Map *build_map(ZelkXformDevice *xform, guint subdev, Map *(*wrap)(ZelkArray *), const gchar *failure,
               const gchar *func) noexcept
{
  ZelkXformSubdev *sd = NULL;
  guint width = 0, height = 0;
  if (!zelk_xform::stage_frame_size(xform, subdev, &sd, &width, &height, func))
    return NULL;
  // A frame without a size gives no array that a constructor takes.
  ZelkArray *array = NULL;
  // A zero width or height is refused before allocating and is reported with the same failure
  // message.
  Map *map = width && height && zelk_xform::new_array(&array, sd->ele_size, width, height) ? wrap(array) : NULL;
  if (!map) {
    LOG_AS(func, ZELK_DEBUG_ERROR, "%s", failure);
    // The constructor refused the array, so dropping it is still this function's job.
    if (array)
      zelk_array_unref(array);
  }
  return map;
}

template <typename Map>
gboolean read_map(ZelkXformDevice *xform, guint subdev, Map **retmap, Map *(*wrap)(ZelkArray *)) noexcept
{
  ZelkArray *array = NULL;
  if (!zelk_xform_read_from_device(xform, subdev, &array))
    return FALSE;
  *retmap = wrap(array);
  // The wrapper takes the array only when it accepts it; otherwise the array is dropped and
  // *retmap is left NULL.
  if (!*retmap) {
    zelk_array_unref(array);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

namespace zelk_xform {

bool stage_frame_size(ZelkXformDevice *xform, guint subdev, ZelkXformSubdev **sd, guint *width, guint *height,
                      const gchar *func) noexcept
{
  struct v4l2_format fmt;
  // get_active_subdev writes *sd only for an open stage; width and height are written only when
  // the format query succeeds.
  if (!get_active_subdev(xform, subdev, sd) || !get_format((*sd)->fd, V4L2_BUF_TYPE_VIDEO_OUTPUT, &fmt, func))
    return false;
  *width = fmt.fmt.pix.width;
  *height = fmt.fmt.pix.height;
  return true;
}

}  // namespace zelk_xform

extern "C" {

gboolean zelk_xform_open_from_v4l2dev(ZelkV4l2Dev *v4l2dev, ZelkXformDevice **xform) noexcept
{
  g_return_val_if_fail(v4l2dev && xform, FALSE);
  gint devid = -1;
  // The device id comes from the v4l2 object's property and fills the %u of the node patterns.
  g_object_get(v4l2dev, "device-id", &devid, NULL);
  if (devid < 0) {
    LOG(ZELK_DEBUG_ERROR, "Unable to get device id from v4l2dev");
    return FALSE;
  }
  LOG(ZELK_DEBUG_DEBUG, "Attempting to open xform with device id '%u'", devid);
  ZelkXformDevice *handle = new_device();
  // Fails only when neither stage opened.
  if (!zelk_xform_open_devices(handle, static_cast<guint>(devid))) {
    LOG(ZELK_DEBUG_ERROR, "Failed to open xform with devid '%u'", devid);
    zelk_xform_free_device(handle);
    return FALSE;
  }
  // The handle keeps its own reference: control lookups go through this object, and free_device
  // releases it.
  handle->v4l2dev = static_cast<ZelkV4l2Dev *>(g_object_ref(v4l2dev));
  *xform = handle;
  return TRUE;
}

void zelk_xform_free_device(ZelkXformDevice *xform) noexcept
{
  if (!xform)
    return;
  for (ZelkXformSubdev &sd : xform->subdevs) {
    // Only an open stage has a valid output descriptor; its readback descriptor is closed only if
    // it opened.
    if (sd.flags & ZELK_XFORM_SUBDEV_FLAG_OPEN) {
      zelk_core_fd_close(sd.fd);
      if (sd.rfd != -1)
        zelk_core_fd_close(sd.rfd);
    }
    // The paths are freed for every stage, null ones included.
    g_free(sd.loc);
    g_free(sd.rloc);
  }
  // Closed, the nodes hold no buffer any more.
  for (auto &stage : reinterpret_cast<Handle *>(xform)->nodes)
    for (NodeRecord &node : stage)
      release_queued(node);
  if (xform->v4l2dev)
    g_object_unref(xform->v4l2dev);
  g_slice_free(Handle, reinterpret_cast<Handle *>(xform));
}

gboolean get_active_subdev(ZelkXformDevice *xf, guint subdev, ZelkXformSubdev **info) noexcept
{
  // The stage id is checked before the pointers. *info is written only for an open stage, and a
  // closed one is logged at debug level only.
  zelk_return_val_if_fail_as(subdev < ZELK_XFORM_SUBDEV_NO, "subdev >= 0 && subdev < ZELK_XFORM_SUBDEV_NO", FALSE);
  g_return_val_if_fail(xf && info, FALSE);
  ZelkXformSubdev *sd = &xf->subdevs[subdev];
  if (!(sd->flags & ZELK_XFORM_SUBDEV_FLAG_OPEN)) {
    LOG(ZELK_DEBUG_DEBUG, "'%s' is not open, passing", kSubdevInfo[subdev].name);
    return FALSE;
  }
  *info = sd;
  return TRUE;
}

gboolean get_control_info(ZelkXformDevice *xform, const gchar *name, gint32 *minimum, gint32 *maximum,
                          gint64 *def) noexcept
{
  const struct v4l2_query_ext_ctrl *q = NULL;
  // Controls are found by name on the camera device. The 64-bit limits are narrowed to 32 bits,
  // and each output is optional.
  if (!zelk_v4l2_lookup_qctrl_by_name(xform->v4l2dev, name, &q))
    return FALSE;
  if (minimum)
    *minimum = static_cast<gint32>(q->minimum);
  if (maximum)
    *maximum = static_cast<gint32>(q->maximum);
  if (def)
    *def = q->default_value;
  return TRUE;
}

gboolean set_s32_ctrl(ZelkXformDevice *xform, const gchar *name, gint32 value) noexcept
{
  const struct v4l2_query_ext_ctrl *q = NULL;
  if (!zelk_v4l2_lookup_qctrl_by_name(xform->v4l2dev, name, &q))
    return FALSE;
  // One extended control, set by id with class 0; no range check is made here.
  struct v4l2_ext_control control = {};
  control.id = q->id;
  control.size = 0;
  control.value = value;
  struct v4l2_ext_controls controls = {};
  controls.ctrl_class = 0;
  controls.count = 1;
  controls.controls = &control;
  return zelk_v4l2_set_ext_controls(xform->v4l2dev, &controls);
}

gboolean zelk_xform_set_gain(ZelkXformDevice *xform, gint32 value) noexcept
{
  // value is passed through unchecked.
  return set_s32_ctrl(xform, "Gain Map", value);
}

gboolean zelk_xform_set_dist(ZelkXformDevice *xform, gint32 value) noexcept
{
  return set_s32_ctrl(xform, "Distortion Map", value);
}

gboolean zelk_xform_write_gain(ZelkXformDevice *xform, ZelkXformGainMap *map) noexcept
{
  // A null map gives a null array, which write_to_device refuses; the temporary reference is
  // dropped after the write.
  ZelkArray *array = map ? zelk_xform_gain_map_get_array_ref(map) : NULL;
  const gboolean ok = zelk_xform_write_to_device(xform, array, ZELK_XFORM_SUBDEV_GAIN);
  if (array)
    zelk_array_unref(array);
  return ok;
}

gboolean zelk_xform_write_dist(ZelkXformDevice *xform, ZelkXformDistMap *map) noexcept
{
  // The geometry check runs first, so a map with uneven skip rows never reaches the node.
  if (!validate_dist_map_geometry(map, NULL, NULL))
    return FALSE;
  ZelkArray *array = zelk_xform_dist_map_get_array_ref(map);
  const gboolean ok = zelk_xform_write_to_device(xform, array, ZELK_XFORM_SUBDEV_DIST);
  zelk_array_unref(array);
  return ok;
}

gboolean zelk_xform_read_gain(ZelkXformDevice *xform, ZelkXformGainMap **retmap) noexcept
{
  g_return_val_if_fail(xform && ZELK_DOUBLE_PTR_CHECK(retmap), FALSE);
  // The read array becomes the map's, or is dropped if the gain shape check refuses it.
  return read_map(xform, ZELK_XFORM_SUBDEV_GAIN, retmap, zelk_xform_gain_map_new_from_array);
}

gboolean zelk_xform_read_dist(ZelkXformDevice *xform, ZelkXformDistMap **retmap) noexcept
{
  g_return_val_if_fail(xform && ZELK_DOUBLE_PTR_CHECK(retmap), FALSE);
  return read_map(xform, ZELK_XFORM_SUBDEV_DIST, retmap, zelk_xform_dist_map_new_from_array);
}

gboolean zelk_xform_build_gain_map(ZelkXformDevice *xform, gint identity, ZelkXformGainMap **retmap) noexcept
{
  g_return_val_if_fail(xform && ZELK_DOUBLE_PTR_CHECK(retmap), FALSE);
  ZelkXformGainMap *map = build_map(xform, ZELK_XFORM_SUBDEV_GAIN, zelk_xform_gain_map_new_from_array,
                                    "Failed to create gain map", G_STRFUNC);
  // A map that is not the identity keeps the zeros it was made with.
  if (map && identity == 1 && !zelk_xform_gain_map_set_identity(map)) {
    // A map that cannot be filled is freed, and *retmap is set to NULL.
    zelk_xform_gain_map_free(map);
    map = NULL;
  }
  *retmap = map;
  return map != NULL;
}

gboolean zelk_xform_build_dist_map(ZelkXformDevice *xform, ZelkXformDistMap **retmap) noexcept
{
  g_return_val_if_fail(xform && ZELK_DOUBLE_PTR_CHECK(retmap), FALSE);
  ZelkXformDistMap *map = build_map(xform, ZELK_XFORM_SUBDEV_DIST, zelk_xform_dist_map_new_from_array,
                                    "Failed to create dist map", G_STRFUNC);
  // A distortion map is always filled with identity, unlike a gain map.
  if (map && !zelk_xform_dist_map_set_identity(map)) {
    zelk_xform_dist_map_free(map);
    map = NULL;
  }
  *retmap = map;
  return map != NULL;
}

gboolean zelk_xform_gain_rb_is_set(ZelkXformDevice *xform) noexcept
{
  // Both stages use the same readback check, each on its own node.
  return zelk_xform_rb_device_is_set(xform, ZELK_XFORM_SUBDEV_GAIN);
}

gboolean zelk_xform_dist_rb_is_set(ZelkXformDevice *xform) noexcept
{
  return zelk_xform_rb_device_is_set(xform, ZELK_XFORM_SUBDEV_DIST);
}

gboolean validate_dist_map_geometry(ZelkXformDistMap *map, guint *width, guint *height) noexcept
{
  g_return_val_if_fail(map, FALSE);
  guint map_width = 0, map_height = 0;
  zelk_xform::array_dimensions(map->array, &map_width, &map_height);
  // Rows made only of skip elements are ignored; every other row must have the same skip count as
  // the first such row.
  bool have_skips = false;
  guint skips = 0, rows = 0;
  for (guint y = 0; y < map_height; y++) {
    guint row_skips = 0;
    for (guint x = 0; x < map_width; x++)
      row_skips += zelk_xform_dist_map_is_magic_value(map, x, y) ? 1 : 0;
    if (row_skips == map_width)
      continue;
    rows++;
    if (!have_skips) {
      have_skips = true;
      skips = row_skips;
    } else if (row_skips != skips) {
      LOG(ZELK_DEBUG_ERROR, "Uneven row size found. Was expecting %u and found a row with width %u", skips, row_skips);
      return FALSE;
    }
  }
  // Example: a 4x3 map with row 0 all skips and one skip in each of rows 1 and 2 gives width 3 and
  // height 2. A map of only skip rows gives the full width and height 0.
  if (width)
    *width = map_width - skips;
  if (height)
    *height = rows;
  return TRUE;
}

}  // extern "C"
