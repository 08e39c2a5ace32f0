// Reading a control into a GValue against the bare requests it makes on the same fake node:
// QUERY_EXT_CTRL by id, then G_EXT_CTRLS of one entry (into a payload buffer for the array).
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fake_kernel.h>
#include <zelk/zelk-core.h>
#include <zelk/zelk-v4l2.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_ratio.hpp"

namespace {

// The bare reads use fd; the device object is created on a second open of the node, so each path
// sends its requests through its own descriptor.
constexpr const char *kNode = "/dev/video0";
constexpr unsigned kInteger = 0x00980900;
constexpr unsigned kArray = 0x009A0901;

int fd;
ZelkV4l2Dev *dev;

void
load_node ()
{
  // The array control holds 32 elements of 4 bytes in a 4 x 8 shape, which is 128 bytes of payload
  // and the size of the buffer in bare_read; Gain is a plain integer starting at 7.
  const char *json =
      "{\"devices\": [{\"path\": \"/dev/video0\", \"controls\": ["
      "{\"id\": \"0x00980900\", \"type\": 1, \"name\": \"Gain\", \"max\": 100, \"value\": 7},"
      "{\"id\": \"0x009A0901\", \"type\": 1, \"name\": \"Array\", \"flags\": 256, \"elem_size\": 4,"
      " \"elems\": 32, \"dims\": [4, 8], \"max\": 100}]}]}";
  if (fk_load_json (json) != 0) {
    std::fprintf (stderr, "fake kernel: %s\n", fk_last_error ());
    std::exit (1);
  }
  fk_set_call_log (0);
  fd = open (kNode, O_RDWR | O_NONBLOCK);
  dev = zelk_v4l2_create_device (static_cast<guint> (open (kNode, O_RDWR | O_NONBLOCK)), kNode);
}

void
bare_read (unsigned id, benchmark::State &state)
{
  // Allocated once, outside the timed loop, so only the two requests are measured.
  std::vector<unsigned char> payload (128);
  for (auto _ : state) {
    v4l2_query_ext_ctrl q{};
    q.id = id;
    ioctl (fd, VIDIOC_QUERY_EXT_CTRL, &q);
    v4l2_ext_control c{};
    c.id = id;
    // Only a payload control needs a size and a buffer; for the integer control the value comes
    // back in c.value.
    if (q.flags & V4L2_CTRL_FLAG_HAS_PAYLOAD) {
      c.size = q.elems * q.elem_size;
      c.ptr = payload.data ();
    }
    v4l2_ext_controls set{};
    set.count = 1;
    set.controls = &c;
    ioctl (fd, VIDIOC_G_EXT_CTRLS, &set);
    const int value = c.value;
    benchmark::DoNotOptimize (value);
  }
}

void
gvalue_read (unsigned id, benchmark::State &state)
{
  // One GValue is reused by every read and unset once after the loop.
  GValue value = G_VALUE_INIT;
  for (auto _ : state) {
    zelk_v4l2_get_ctrl_to_gvalue (dev, id, &value);
    benchmark::DoNotOptimize (&value);
  }
  g_value_unset (&value);
}

void
BM_BareInteger (benchmark::State &state)
{
  bare_read (kInteger, state);
}
void
BM_GValueInteger (benchmark::State &state)
{
  gvalue_read (kInteger, state);
}
void
BM_BareArray (benchmark::State &state)
{
  bare_read (kArray, state);
}
void
BM_GValueArray (benchmark::State &state)
{
  gvalue_read (kArray, state);
}

// No unit is set, so these report in the library's default of nanoseconds.
BENCHMARK (BM_BareInteger);
BENCHMARK (BM_GValueInteger);
BENCHMARK (BM_BareArray);
BENCHMARK (BM_GValueArray);

}  // namespace

int
main (int argc, char **argv)
{
  zelk_debug_set_active_debug (ZELK_DEBUG_ERROR);  // no debug lines in the timings
  load_node ();
  // Each pair prints the GValue read's time relative to the bare requests for the same control.
  return bench::run_with_ratios (
      argc, argv, { { "BM_GValueInteger", "BM_BareInteger" }, { "BM_GValueArray", "BM_BareArray" } });
}
