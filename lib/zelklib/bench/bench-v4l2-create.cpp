// Creating a device object on a node with 1,000 controls against the bare enumeration it makes:
// the same two QUERY_EXT_CTRL passes (count, then fill) into a plain array. The controls come
// in two classes, in ascending ids as a driver lists them.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fake_kernel.h>
#include <zelk/zelk-core.h>
#include <zelk/zelk-v4l2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_ratio.hpp"

namespace {

constexpr const char *kNode = "/dev/video0";
constexpr int kControls = 1000;
constexpr unsigned kNext = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;

void
load_node ()
{
  std::string json = std::string ("{\"devices\": [{\"path\": \"") + kNode + "\", \"controls\": [";
  for (int i = 0; i < kControls; i++) {
    const unsigned id = (i < kControls / 2 ? 0x00980900u : 0x009A0900u) + static_cast<unsigned> (i);
    json += (i ? "," : "") + std::string ("{\"id\": ") + std::to_string (id) +
            ", \"type\": 1, \"max\": 100, \"name\": \"Control " + std::to_string (i) + "\"}";
  }
  json += "]}]}";
  if (fk_load_json (json.c_str ()) != 0) {
    std::fprintf (stderr, "fake kernel: %s\n", fk_last_error ());
    std::exit (1);
  }
  fk_set_call_log (0);
}

int
open_node ()
{
  const int fd = open (kNode, O_RDWR | O_NONBLOCK);
  if (fd < 0)
    std::exit (1);
  return fd;
}

void
BM_BareEnumeration (benchmark::State &state)
{
  for (auto _ : state) {
    const int fd = open_node ();
    v4l2_query_ext_ctrl q{};
    unsigned counted = 0;
    for (q.id = kNext; ioctl (fd, VIDIOC_QUERY_EXT_CTRL, &q) == 0; q.id |= kNext)
      counted++;
    std::vector<v4l2_query_ext_ctrl> records (counted);
    q = {};
    unsigned stored = 0;
    for (q.id = kNext; stored < counted && ioctl (fd, VIDIOC_QUERY_EXT_CTRL, &q) == 0; q.id |= kNext)
      records[stored++] = q;
    benchmark::DoNotOptimize (records.data ());
    close (fd);
  }
}

void
BM_CreateDevice (benchmark::State &state)
{
  for (auto _ : state) {
    ZelkV4l2Dev *dev = zelk_v4l2_create_device (static_cast<guint> (open_node ()), kNode);
    benchmark::DoNotOptimize (dev);
    zelk_v4l2_device_unref (dev);
  }
}

BENCHMARK (BM_BareEnumeration)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_CreateDevice)->Unit (benchmark::kMicrosecond);

}  // namespace

int
main (int argc, char **argv)
{
  zelk_debug_set_active_debug (ZELK_DEBUG_ERROR);  // no debug lines in the timings
  load_node ();
  return bench::run_with_ratios (argc, argv, { { "BM_CreateDevice", "BM_BareEnumeration" } });
}
