/* Test-only stand-ins for getifaddrs and ioctl; the real calls run when nothing is set. */
#ifndef NET_SHIM_H
#define NET_SHIM_H

#include <ifaddrs.h>

/* getifaddrs hands out this list (NULL: the real one); freeifaddrs leaves it alone,
 * also after the list is unset. */
void net_shim_set_interfaces (struct ifaddrs *list);
/* SIOCGIFHWADDR answers these six bytes for the name, and ENODEV for other names
 * while a list is set. */
void net_shim_set_hwaddr (const char *name, const unsigned char mac[6]);
/* The next `count` ioctl calls with this descriptor and request fail with EINTR;
 * the one after them succeeds. */
void net_shim_interrupt (int fd, unsigned long request, int count);
/* ioctl calls seen with the interrupted descriptor and request. */
int net_shim_interrupted_calls (void);

#endif /* NET_SHIM_H */
