/* Network-interface snapshot and descriptor helpers for device nodes. */
#ifndef ZELK_NET_H
#define ZELK_NET_H

#include <glib.h>
#include <zelk/zelk-macros.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

typedef struct _ZelkNetData ZelkNetData;

/* ZelkNetData is opaque, so callers reach its contents only through these functions, and every
   query below takes the handle. */
ZelkNetData *zelk_net_new_data (void) ZELK_NOEXCEPT;
void zelk_net_free_data (ZelkNetData *ifdata) ZELK_NOEXCEPT;
/* Chooses whether a failure is also kept as a GError, which zelk_net_get_last_g_error then
   returns. */
void zelk_net_use_g_errors (ZelkNetData *ifdata, gboolean use) ZELK_NOEXCEPT;
GError *zelk_net_get_last_g_error (ZelkNetData *ifdata) ZELK_NOEXCEPT;
GList *zelk_net_list_interface_names (ZelkNetData *ifdata) ZELK_NOEXCEPT;
/* The address comes back as const text, so it is not the caller's to free. */
gboolean zelk_net_get_ip4_address (ZelkNetData *ifdata, const gchar *ifname,
                                   const gchar **addrstr) ZELK_NOEXCEPT;
gboolean zelk_net_get_ip6_address (ZelkNetData *ifdata, const gchar *ifname,
                                   const gchar **addrstr) ZELK_NOEXCEPT;
gboolean zelk_net_get_mac_address (ZelkNetData *ifdata, const gchar *ifname,
                                   const gchar **addrstr) ZELK_NOEXCEPT;

/* The gboolean gives success, and the descriptor comes back through retfd. */
gboolean zelk_core_fd_open (const gchar *device_file, gint *retfd) ZELK_NOEXCEPT;
gboolean zelk_core_fd_close (gint fd) ZELK_NOEXCEPT;
gboolean zelk_core_fd_ioctl (gint fd, gulong request, gpointer arg) ZELK_NOEXCEPT;
/* Both variants also report the result: _return hands the ioctl's return value back through
   retval, and _ret_err the failure as a GError. */
gboolean zelk_core_fd_ioctl_return (gint fd, gulong request, gpointer arg,
                                    gint *retval) ZELK_NOEXCEPT;
gboolean zelk_core_fd_ioctl_ret_err (gint fd, gulong request, gpointer arg,
                                     GError **error) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_NET_H */
