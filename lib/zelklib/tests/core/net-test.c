/* Network-interface snapshot over a synthetic interface list, and descriptor helpers. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netpacket/packet.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include <zelk/zelk-error.h>
#include <zelk/zelk-net.h>

#include "net-shim.h"
#include "ztest.h"

/* Builds a static ifaddrs chain and installs it through the shim. It then checks what
   zelk_net_new_data logs and reports for each entry: the name list, address lookups, error
   recording and NULL guards. The file also tests descriptor opening and closing and the three
   ioctl wrappers, using the shim's EINTR injection. These address structs are shared by several
   chain entries. Only their families are set here; build_interfaces fills in the IP addresses. */
static struct sockaddr_ll link_addr = { .sll_family = AF_PACKET };
static struct sockaddr_in ip4_addr = { .sin_family = AF_INET };
static struct sockaddr_in6 ip6_first = { .sin6_family = AF_INET6 };
static struct sockaddr_in6 ip6_last = { .sin6_family = AF_INET6 };
static struct sockaddr other_addr = { .sa_family = AF_UNIX };
/* Link entries point ifa_data at this zeroed int; the test itself never reads it. */
static int link_stats;

/* eth0 with link, IPv4 and two IPv6 entries; up0 with a link entry only; odd0 of an
 * unhandled family; an entry without name and one without address. */
static struct ifaddrs entries[8];

static void
build_interfaces (void)
{
  inet_pton (AF_INET, "192.0.2.10", &ip4_addr.sin_addr);
  inet_pton (AF_INET6, "2001:db8::1", &ip6_first.sin6_addr);
  inet_pton (AF_INET6, "2001:db8::2", &ip6_last.sin6_addr);
  struct {
    const char *name;
    struct sockaddr *addr;
    void *data;
  } layout[8] = {
    { "eth0", (struct sockaddr *) &link_addr, &link_stats }, { "eth0", (struct sockaddr *) &ip4_addr, NULL },
    { NULL, (struct sockaddr *) &ip4_addr, NULL },           { "eth0", (struct sockaddr *) &ip6_first, NULL },
    { "up0", (struct sockaddr *) &link_addr, &link_stats },  { "noaddr0", NULL, NULL },
    { "eth0", (struct sockaddr *) &ip6_last, NULL },         { "odd0", &other_addr, NULL },
  };
  for (int i = 0; i < 8; i++) {
    /* Zeroing first leaves netmask, flags and every other field unset, so only name, address and
       data vary between entries. */
    entries[i] = (struct ifaddrs) { 0 };
    entries[i].ifa_name = (char *) layout[i].name;
    entries[i].ifa_addr = layout[i].addr;
    entries[i].ifa_data = layout[i].data;
    /* Links the array in index order into a NULL-terminated chain. */
    entries[i].ifa_next = i < 7 ? &entries[i + 1] : NULL;
  }
  static const unsigned char mac[6] = { 0x02, 0x00, 0x5E, 0x10, 0xAB, 0xCD };
  /* With the list set, the shimmed SIOCGIFHWADDR answers these bytes for eth0 and ENODEV for up0
     or any other name. */
  net_shim_set_hwaddr ("eth0", mac);
  net_shim_set_interfaces (entries);
}

static ZelkNetData *
synthetic_table (gchar **log)
{
  build_interfaces ();
  /* Captures the errors logged while the chain is read, so callers can compare them. */
  zt_debug_begin ();
  ZelkNetData *data = zelk_net_new_data ();
  *log = zt_debug_end ();
  /* Unset right away, so later getifaddrs calls reach the real system. freeifaddrs still skips
     this list because the shim remembers handing it out. */
  net_shim_set_interfaces (NULL);
  return data;
}

static void
synthetic_interfaces (void)
{
  gchar *log = NULL;
  ZelkNetData *data = synthetic_table (&log);
  ZT_CHECK (data != NULL);
  /* One line per rejected entry, in chain order: the nameless IPv4 entry, noaddr0, then odd0,
     whose AF_UNIX family is 1. */
  ZT_EQ_STR (log, "ERROR zelk_net_new_data: Interface has no associated name\n"
                  "ERROR zelk_net_new_data: Interface 'noaddr0' address not set\n"
                  "ERROR zelk_net_new_data: Unhandled family type 1\n");
  g_free (log);

  GList *names = zelk_net_list_interface_names (data);
  GString *joined = g_string_new ("");
  for (GList *l = names; l; l = l->next)
    g_string_append_printf (joined, "%s;", (const char *) l->data);
  /* Names appear once each, in order of first appearance. odd0 is kept despite its unhandled
     family, while the nameless and address-less entries are absent. */
  ZT_EQ_STR (joined->str, "eth0;up0;odd0;");
  g_string_free (joined, TRUE);
  g_list_free (names);

  const gchar *text = NULL;
  ZT_CHECK (zelk_net_get_ip4_address (data, "eth0", &text));
  ZT_EQ_STR (text, "192.0.2.10");
  ZT_CHECK (zelk_net_get_ip6_address (data, "eth0", &text));
  /* eth0 has two IPv6 entries; the later one in the chain is the one reported. */
  ZT_EQ_STR (text, "2001:db8::2");
  ZT_CHECK (zelk_net_get_mac_address (data, "eth0", &text));
  /* The shim's six bytes come back as lowercase hex pairs joined by colons. */
  ZT_EQ_STR (text, "02:00:5e:10:ab:cd");
  zelk_net_free_data (data);
}

static void
lookup_failures (void)
{
  gchar *log = NULL;
  ZelkNetData *data = synthetic_table (&log);
  g_free (log);
  /* A failed lookup must leave this pointer as it was. */
  const gchar *text = "untouched";

  /* Without recording, failures are only logged. */
  zt_debug_begin ();
  ZT_CHECK (!zelk_net_get_ip4_address (data, "up0", &text));
  ZT_CHECK (!zelk_net_get_ip6_address (data, "up0", &text));
  ZT_CHECK (!zelk_net_get_mac_address (data, "up0", &text));
  ZT_CHECK (!zelk_net_get_mac_address (data, "nope0", &text));
  log = zt_debug_end ();
  ZT_EQ_STR (log, "ERROR zelk_net_get_ip4_address: Inet4 address not available for interface up0\n"
                  "ERROR zelk_net_get_ip6_address: Inet6 address not available for interface up0\n"
                  "ERROR zelk_net_get_mac_address: MAC address not available for interface up0\n"
                  "ERROR zelk_net_get_mac_address: Unable to find interface with name nope0\n");
  g_free (log);
  ZT_EQ_STR (text, "untouched");
  /* Nothing is stored while G-error recording is off; failures only reach the log. */
  ZT_EQ_PTR (zelk_net_get_last_g_error (data), NULL);

  zelk_net_use_g_errors (data, TRUE);
  ZT_CHECK (!zelk_net_get_ip4_address (data, "nope0", &text));
  GError *error = zelk_net_get_last_g_error (data);
  ZT_CHECK (g_error_matches (error, ZELK_CORE_ERROR, ZELK_CORE_ERROR_NET));
  ZT_EQ_STR (error->message, "Unable to find interface with name nope0");
  /* The test frees the fetched error, then expects the table to hold none. */
  g_clear_error (&error);
  ZT_EQ_PTR (zelk_net_get_last_g_error (data), NULL);

  ZT_CHECK (!zelk_net_get_ip4_address (data, "first0", &text));
  ZT_CHECK (!zelk_net_get_ip6_address (data, "up0", &text));
  error = zelk_net_get_last_g_error (data);
  /* The earlier first0 failure is not reported, so each failure replaces the stored error. */
  ZT_EQ_STR (error->message, "Inet6 address not available for interface up0");
  g_clear_error (&error);

  /* The value 2 has its lowest bit clear, so recording is off again and the next failure stores
     nothing. */
  zelk_net_use_g_errors (data, 2); /* only the lowest bit counts */
  ZT_CHECK (!zelk_net_get_ip4_address (data, "nope0", &text));
  ZT_EQ_PTR (zelk_net_get_last_g_error (data), NULL);
  zelk_net_free_data (data);
}

static void
loopback_smoke (void)
{
  /* Uses the real interface list, since synthetic_table has already unset the fake one. */
  ZelkNetData *data = zelk_net_new_data ();
  ZT_CHECK (data != NULL);
  if (!data)
    return;
  const gchar *text = NULL;
  ZT_CHECK (zelk_net_get_mac_address (data, "lo", &text));
  ZT_EQ_STR (text, "00:00:00:00:00:00");
  /* The IPv4 value is checked only when the host gives lo an address. */
  if (zelk_net_get_ip4_address (data, "lo", &text))
    ZT_EQ_STR (text, "127.0.0.1");
  zelk_net_free_data (data);
}

static void
net_guards (void)
{
  const gchar *text = NULL;
  /* Each NULL argument is refused with a GLib critical, and ZT_GLIB_LOG_IS compares these in call
     order. */
  zelk_net_free_data (NULL);
  ZT_CHECK (!zelk_net_get_ip4_address (NULL, "lo", &text));
  ZT_EQ_PTR (zelk_net_list_interface_names (NULL), NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_net_free_data: assertion 'ifdata' failed\n"
                  "CRITICAL zelk_net_get_ip4_address: assertion 'ifdata && ifname && addrstr' failed\n"
                  "CRITICAL zelk_net_list_interface_names: assertion 'ifdata' failed\n");
}

static void
fd_open_paths (void)
{
  gchar *file = NULL;
  /* The temporary file gives a regular file, its directory, and a path in that directory that does
     not exist. */
  int tmp = g_file_open_tmp ("zelk-fd-XXXXXX", &file, NULL);
  close (tmp);
  gchar *dir = g_path_get_dirname (file);
  gchar *missing = g_build_filename (dir, "zelk-no-such-node", NULL);
  const struct {
    const char *path;
    gboolean ok;
  } rows[] = { { "/dev/null", TRUE }, { file, FALSE }, { dir, FALSE }, { missing, FALSE } };
  for (gsize i = 0; i < G_N_ELEMENTS (rows); i++) {
    gint fd = -7;
    ZT_EQ_INT (zelk_core_fd_open (rows[i].path, &fd), rows[i].ok);
    if (rows[i].ok) {
      /* The descriptor must be open read-write and non-blocking. */
      ZT_EQ_INT (fcntl (fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDWR | O_NONBLOCK);
      ZT_CHECK (zelk_core_fd_close (fd));
      /* Closing the same descriptor again fails. */
      ZT_CHECK (!zelk_core_fd_close (fd));
    } else {
      ZT_EQ_INT (fd, -7);
    }
  }
  ZT_CHECK (!zelk_core_fd_open (NULL, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_core_fd_open: assertion 'device_file && retfd' failed\n");
  g_unlink (file);
  g_free (missing);
  g_free (dir);
  g_free (file);
}

/* Arbitrary request number the shim is armed with; while armed, it never reaches the real ioctl. */
#define FAKE_REQUEST 0xBEEFul

static void
ioctl_flavours (void)
{
  gint fd = -1;
  ZT_CHECK (zelk_core_fd_open ("/dev/null", &fd));
  int arg = 0;

  /* A call interrupted by signals is repeated until it completes. */
  net_shim_interrupt (fd, FAKE_REQUEST, 3);
  ZT_CHECK (zelk_core_fd_ioctl (fd, FAKE_REQUEST, &arg));
  /* Three EINTR failures plus the fourth, successful call make four calls seen. */
  ZT_EQ_INT (net_shim_interrupted_calls (), 4);
  gint ret = -5;
  net_shim_interrupt (fd, FAKE_REQUEST, 2);
  ZT_CHECK (zelk_core_fd_ioctl_return (fd, FAKE_REQUEST, &arg, &ret));
  ZT_EQ_INT (ret, 0);
  /* Two failures plus the final call make three, and ret carries that call's 0. */
  ZT_EQ_INT (net_shim_interrupted_calls (), 3);
  /* Disarms the shim, so TCGETS on this descriptor goes to the real ioctl. */
  net_shim_interrupt (-1, 0, 0);

  /* /dev/null rejects terminal requests. */
  ZT_CHECK (!zelk_core_fd_ioctl (fd, TCGETS, &arg));
  /* The errno from the real ioctl is still set after the wrapper returns. */
  ZT_EQ_INT (errno, ENOTTY);
  ZT_CHECK (!zelk_core_fd_ioctl_return (fd, TCGETS, &arg, &ret));
  ZT_EQ_INT (ret, -1);
  GError *error = NULL;
  ZT_CHECK (!zelk_core_fd_ioctl_ret_err (fd, TCGETS, &arg, &error));
  ZT_CHECK (g_error_matches (error, ZELK_CORE_ERROR, ZELK_CORE_ERROR_IOCTL));
  /* The message is "IOCTL error: " followed by the system text for ENOTTY. */
  ZT_EQ_STR (error->message, "IOCTL error: Inappropriate ioctl for device");
  g_clear_error (&error);

  ZT_CHECK (!zelk_core_fd_ioctl (fd, TCGETS, NULL));
  ZT_CHECK (!zelk_core_fd_ioctl_return (fd, TCGETS, &arg, NULL));
  /* A NULL arg is refused before any ioctl call; ret_err reports it with the PARAMS code as well
     as a critical. */
  ZT_CHECK (!zelk_core_fd_ioctl_ret_err (fd, TCGETS, NULL, &error));
  ZT_CHECK (g_error_matches (error, ZELK_CORE_ERROR, ZELK_CORE_ERROR_PARAMS));
  ZT_EQ_STR (error->message, "Pointer parameters not set");
  g_clear_error (&error);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_core_fd_ioctl: assertion 'arg' failed\n"
                  "CRITICAL zelk_core_fd_ioctl_return: assertion 'arg && retval' failed\n"
                  "CRITICAL zelk_core_fd_ioctl_ret_err: assertion 'arg' failed\n");
  zelk_core_fd_close (fd);
}

/* The ztest runner reads cases up to the all-NULL row. */
const ZtCase zt_cases[] = {
  { "Net", "SyntheticInterfaces", synthetic_interfaces },
  { "Net", "LookupFailures", lookup_failures },
  { "Net", "LoopbackSmoke", loopback_smoke },
  { "Net", "Guards", net_guards },
  { "Fd", "OpenPaths", fd_open_paths },
  { "Fd", "IoctlFlavours", ioctl_flavours },
  { NULL, NULL, NULL },
};
