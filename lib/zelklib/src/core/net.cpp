// A snapshot of the machine's network interfaces, looked up by name.
#include "core-private.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zelk/zelk-net.h"

// When this bit is set, report also keeps each failure as a GError for zelk_net_get_last_g_error.
#define ZELK_NET_FLAG_G_ERRORS 0x1u

// ifaddrs is the list from getifaddrs and is owned until zelk_net_free_data. index maps names to
// records, keyed by each record's own name. interfaces holds the records in first-seen order and
// owns them. last_error is accessed under lock, both in report and in zelk_net_get_last_g_error.
struct _ZelkNetData {
  struct ifaddrs *ifaddrs;
  GHashTable *index;
  GList *interfaces;
  guint flags;
  GError *last_error;
  GMutex lock;
};

namespace {

ZELK_DEFINE_MODULE_LOGGER(_zelk_net_log)
#define net_log(level, ...) ZELK_MODULE_LOG(_zelk_net_log, level, __VA_ARGS__)

struct ZelkNetInterface {
  // The three pointers point into the ifaddrs list and stay valid only while the data does. The
  // text buffers hold a dotted quad, an IPv6 address and six hex pairs with colons, each with its
  // NUL terminator.
  struct ifaddrs *link;
  struct ifaddrs *ip4;
  struct ifaddrs *ip6;
  gchar *name;
  guint has_link : 1;
  guint has_ip4 : 1;
  gchar ip4_text[16];
  guint has_ip6 : 1;
  gchar ip6_text[46];
  guint has_mac : 1;
  gchar mac_text[18];
};

enum class Kind { Ip4, Ip6, Mac };

ZelkNetInterface *interface_for(ZelkNetData *data, const gchar *name)
{
  // getifaddrs yields one entry per address, so entries sharing a name merge into one record. A
  // later entry of the same family overwrites the earlier one, so only the last address of each
  // family is kept.
  auto *rec = static_cast<ZelkNetInterface *>(g_hash_table_lookup(data->index, name));
  if (!rec) {
    rec = g_new0(ZelkNetInterface, 1);
    rec->name = g_strdup(name);
    g_hash_table_insert(data->index, rec->name, rec);
    data->interfaces = g_list_append(data->interfaces, rec);
  }
  return rec;
}

void read_mac(int sock, ZelkNetInterface *rec)
{
  struct ifreq req = {};
  g_strlcpy(req.ifr_name, rec->name, sizeof req.ifr_name);
  // On failure has_mac stays 0, and MAC lookups for this interface report an error.
  if (ioctl(sock, SIOCGIFHWADDR, &req) != 0)
    return;
  const auto *b = reinterpret_cast<const guint8 *>(req.ifr_hwaddr.sa_data);
  // Only the first six bytes of the hardware address are formatted.
  g_snprintf(rec->mac_text, sizeof rec->mac_text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  rec->has_mac = 1;
}

// func is the public caller's name, so every log line names it.
void add_entry(const gchar *func, ZelkNetData *data, int sock, struct ifaddrs *ifa)
{
  if (!ifa->ifa_name) {
    ZELK_MODULE_LOG_AS(_zelk_net_log, func, ZELK_DEBUG_ERROR, "Interface has no associated name");
    return;
  }
  if (!ifa->ifa_addr) {
    ZELK_MODULE_LOG_AS(_zelk_net_log, func, ZELK_DEBUG_ERROR, "Interface '%s' address not set", ifa->ifa_name);
    return;
  }
  ZelkNetInterface *rec = interface_for(data, ifa->ifa_name);
  const sa_family_t family = ifa->ifa_addr->sa_family;
  switch (family) {
  case AF_INET6:
    rec->ip6 = ifa;
    inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6 *>(ifa->ifa_addr)->sin6_addr, rec->ip6_text,
              sizeof rec->ip6_text);
    rec->has_ip6 = 1;
    break;
  case AF_PACKET:
    rec->has_link = 1;
    rec->link = ifa;
    // The MAC is queried only when the link entry carries ifa_data.
    if (ifa->ifa_data)
      read_mac(sock, rec);
    break;
  case AF_INET:
    rec->ip4 = ifa;
    inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(ifa->ifa_addr)->sin_addr, rec->ip4_text,
              sizeof rec->ip4_text);
    rec->has_ip4 = 1;
    break;
  default:
    ZELK_MODULE_LOG_AS(_zelk_net_log, func, ZELK_DEBUG_ERROR, "Unhandled family type %hu",
                       static_cast<unsigned short>(family));
    break;
  }
}

// The hash table has no destroy functions, so the interfaces list is the only place where records
// and their name strings are released.
void free_interface(gpointer data)
{
  auto *rec = static_cast<ZelkNetInterface *>(data);
  g_free(rec->name);
  g_free(rec);
}

G_GNUC_PRINTF(3, 4)
void report(ZelkNetData *data, const gchar *func, const gchar *format, ...)
{
  va_list args;
  va_start(args, format);
  gchar *message = g_strdup_vprintf(format, args);
  va_end(args);
  _zelk_net_log(ZELK_DEBUG_ERROR, __FILE__, func, __LINE__, "%s", message);
  // Each new error replaces the stored one, so an error nobody has fetched is discarded.
  if (data->flags & ZELK_NET_FLAG_G_ERRORS) {
    GError *error = g_error_new_literal(ZELK_CORE_ERROR, ZELK_CORE_ERROR_NET, message);
    g_mutex_lock(&data->lock);
    g_clear_error(&data->last_error);
    data->last_error = error;
    g_mutex_unlock(&data->lock);
  }
  g_free(message);
}

gboolean lookup(ZelkNetData *data, const gchar *name, Kind kind, const gchar **text, const gchar *func)
{
  // On success *text points into the record's buffer. It is valid until zelk_net_free_data and
  // must not be freed.
  auto *rec = static_cast<ZelkNetInterface *>(g_hash_table_lookup(data->index, name));
  if (!rec) {
    report(data, func, "Unable to find interface with name %s", name);
    return FALSE;
  }
  switch (kind) {
  case Kind::Ip4:
    if (!rec->has_ip4) {
      report(data, func, "Inet4 address not available for interface %s", name);
      return FALSE;
    }
    *text = rec->ip4_text;
    return TRUE;
  case Kind::Ip6:
    if (!rec->has_ip6) {
      report(data, func, "Inet6 address not available for interface %s", name);
      return FALSE;
    }
    *text = rec->ip6_text;
    return TRUE;
  case Kind::Mac:
    if (!rec->has_mac) {
      report(data, func, "MAC address not available for interface %s", name);
      return FALSE;
    }
    *text = rec->mac_text;
    return TRUE;
  }
  // Reached only for a kind value outside the three enumerators.
  return FALSE;
}

}  // namespace

ZelkNetData *zelk_net_new_data(void) noexcept
{
  // The socket serves only the MAC ioctls and is closed before returning. The data is a snapshot,
  // so later interface changes are not seen.
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0)
    return nullptr;
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) {
    close(sock);
    return nullptr;
  }
  auto *data = g_new0(ZelkNetData, 1);
  data->ifaddrs = list;
  data->index = g_hash_table_new(g_str_hash, g_str_equal);
  g_mutex_init(&data->lock);
  // Entries with no name or no address are logged and skipped, so they produce no record.
  for (struct ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next)
    add_entry(G_STRFUNC, data, sock, ifa);
  close(sock);
  return data;
}

void zelk_net_free_data(ZelkNetData *ifdata) noexcept
{
  g_return_if_fail(ifdata);
  // The table frees neither keys nor values. The list then frees each record together with its
  // name.
  freeifaddrs(ifdata->ifaddrs);
  g_hash_table_destroy(ifdata->index);
  g_list_free_full(ifdata->interfaces, free_interface);
  g_mutex_clear(&ifdata->lock);
  g_clear_error(&ifdata->last_error);
  g_free(ifdata);
}

void zelk_net_use_g_errors(ZelkNetData *ifdata, gboolean use) noexcept
{
  g_return_if_fail(ifdata);
  // Other flag bits are kept. The new bit is bit 0 of use, so TRUE sets it and FALSE clears it.
  ifdata->flags = (ifdata->flags & ~ZELK_NET_FLAG_G_ERRORS) | (use & ZELK_NET_FLAG_G_ERRORS);
}

GError *zelk_net_get_last_g_error(ZelkNetData *ifdata) noexcept
{
  g_return_val_if_fail(ifdata, NULL);
  g_mutex_lock(&ifdata->lock);
  // Stealing hands ownership to the caller and clears the slot, so a second call returns NULL
  // until the next failure.
  GError *error = g_steal_pointer(&ifdata->last_error);
  g_mutex_unlock(&ifdata->lock);
  return error;
}

GList *zelk_net_list_interface_names(ZelkNetData *ifdata) noexcept
{
  g_return_val_if_fail(ifdata, NULL);
  GList *names = nullptr;
  // The names are borrowed from the records: free only the list, and only while the data is alive.
  // Prepending and then reversing keeps first-seen order in linear time.
  for (GList *l = ifdata->interfaces; l; l = l->next)
    names = g_list_prepend(names, static_cast<ZelkNetInterface *>(l->data)->name);
  return g_list_reverse(names);
}

gboolean zelk_net_get_ip4_address(ZelkNetData *ifdata, const gchar *ifname, const gchar **addrstr) noexcept
{
  g_return_val_if_fail(ifdata && ifname && addrstr, FALSE);
  return lookup(ifdata, ifname, Kind::Ip4, addrstr, __func__);
}

gboolean zelk_net_get_ip6_address(ZelkNetData *ifdata, const gchar *ifname, const gchar **addrstr) noexcept
{
  g_return_val_if_fail(ifdata && ifname && addrstr, FALSE);
  return lookup(ifdata, ifname, Kind::Ip6, addrstr, __func__);
}

gboolean zelk_net_get_mac_address(ZelkNetData *ifdata, const gchar *ifname, const gchar **addrstr) noexcept
{
  g_return_val_if_fail(ifdata && ifname && addrstr, FALSE);
  return lookup(ifdata, ifname, Kind::Mac, addrstr, __func__);
}
