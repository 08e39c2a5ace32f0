/* Interposes getifaddrs, freeifaddrs and ioctl for the network tests. */
#define _GNU_SOURCE
#include "net-shim.h"

#include <dlfcn.h>
#include <errno.h>
#include <net/if.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>

/* Interposes getifaddrs, freeifaddrs and ioctl so tests can supply a synthetic interface list,
   fixed hardware addresses and EINTR failures. Any call that no fake claims goes on to the next
   definition, found through dlsym with RTLD_NEXT. The setters only store values in these
   file-level variables. The interposed calls read them on every call, so a setter must run before
   the code under test calls in. */
static struct ifaddrs *fake_list;
static struct ifaddrs *handed_out; /* a fake list the library may still free */
static char hw_name[IFNAMSIZ];
static unsigned char hw_mac[6];
static int intr_fd = -1;
static unsigned long intr_request;
static int intr_left;
static int intr_calls;

void
net_shim_set_interfaces (struct ifaddrs *list)
{
  fake_list = list;
}

void
net_shim_set_hwaddr (const char *name, const unsigned char mac[6])
{
  /* At most IFNAMSIZ-1 bytes are written, so the last byte keeps its static zero and the name
     stays terminated. */
  strncpy (hw_name, name, sizeof hw_name - 1);
  memcpy (hw_mac, mac, sizeof hw_mac);
}

void
net_shim_interrupt (int fd, unsigned long request, int count)
{
  intr_fd = fd;
  intr_request = request;
  intr_left = count;
  intr_calls = 0;
}

int
net_shim_interrupted_calls (void)
{
  return intr_calls;
}

int
getifaddrs (struct ifaddrs **ifap)
{
  if (fake_list) {
    *ifap = handed_out = fake_list;
    return 0;
  }
  int (*real) (struct ifaddrs **) = (int (*) (struct ifaddrs **)) dlsym (RTLD_NEXT, "getifaddrs");
  return real (ifap);
}

void
freeifaddrs (struct ifaddrs *ifa)
{
  if (ifa && ifa == handed_out)
    return;
  void (*real) (struct ifaddrs *) = (void (*) (struct ifaddrs *)) dlsym (RTLD_NEXT, "freeifaddrs");
  real (ifa);
}

int
ioctl (int fd, unsigned long request, ...)
{
  va_list args;
  va_start (args, request);
  void *arg = va_arg (args, void *);
  va_end (args);

  if (fd == intr_fd && request == intr_request) {
    intr_calls++;
    /* After `count` failures every further matching call returns 0 without reaching the real
       ioctl. */
    if (intr_left > 0) {
      intr_left--;
      errno = EINTR;
      return -1;
    }
    return 0;
  }
  if (request == SIOCGIFHWADDR && fake_list) {
    struct ifreq *req = arg;
    if (strcmp (req->ifr_name, hw_name) != 0) {
      errno = ENODEV;
      return -1;
    }
    memcpy (req->ifr_hwaddr.sa_data, hw_mac, sizeof hw_mac);
    return 0;
  }
  int (*real) (int, unsigned long, ...) = (int (*) (int, unsigned long, ...)) dlsym (RTLD_NEXT, "ioctl");
  return real (fd, request, arg);
}
