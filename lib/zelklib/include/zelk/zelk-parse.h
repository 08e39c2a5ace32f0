/* Strict parsers: one value at the start of a text, nothing silently accepted. */
#ifndef ZELK_PARSE_H
#define ZELK_PARSE_H

#include <glib.h>
#include <zelk/zelk-macros.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

typedef gboolean (*ZelkParseCharFunc) (gint c);

/* Has the ZelkParseCharFunc signature, so it can be passed to zelk_core_parse_eat_char_using_func. */
gboolean zelk_core_parse_is_space (gint c) ZELK_NOEXCEPT;

/* Every parser takes the text, a place for where parsing stopped, the result and a GError; end
   lets calls chain, so "12,34" reads as parse_int, eat_char(',') and parse_int again from each
   end. */
gboolean zelk_core_parse_int (const gchar *str, const gchar **end, gint *value,
                              GError **error) ZELK_NOEXCEPT;
gboolean zelk_core_parse_int64 (const gchar *str, const gchar **end, gint64 *value,
                                GError **error) ZELK_NOEXCEPT;
gboolean zelk_core_parse_uint (const gchar *str, const gchar **end, guint *value,
                               GError **error) ZELK_NOEXCEPT;
/* The mask is a gulong, wider than the guint of parse_uint on platforms where long is 64 bits. */
gboolean zelk_core_parse_bitmask (const gchar *str, const gchar **end, gulong *value,
                                  GError **error) ZELK_NOEXCEPT;
gboolean zelk_core_parse_double (const gchar *str, const gchar **end, gdouble *value,
                                 GError **error) ZELK_NOEXCEPT;
gboolean zelk_core_parse_boolean (const gchar *str, const gchar **end, gboolean *value,
                                  GError **error) ZELK_NOEXCEPT;
/* Gives a gint32 rather than the gint of parse_int. */
gboolean zelk_core_parse_digit (const gchar *str, const gchar **end, gint32 *value,
                                GError **error) ZELK_NOEXCEPT;

gboolean zelk_core_parse_eat_char (const gchar *str, const gchar **end, gchar c,
                                   GError **error) ZELK_NOEXCEPT;
/* Matches one character with func instead of a fixed one, and character receives the character
   that matched. */
gboolean zelk_core_parse_eat_char_using_func (const gchar *str, const gchar **end,
                                              ZelkParseCharFunc func, gchar *character,
                                              GError **error) ZELK_NOEXCEPT;
gboolean zelk_core_parse_eat_whitespace (const gchar *str, const gchar **end,
                                         GError **error) ZELK_NOEXCEPT;
gboolean zelk_core_parse_eat_whitespaces (const gchar *str, const gchar **end,
                                          GError **error) ZELK_NOEXCEPT;
/* Takes no end, so it is the last step of a chain and fails on any text left after the parsed
   value. */
gboolean zelk_core_parse_is_nul (const gchar *str, GError **error) ZELK_NOEXCEPT;

/* arr must hold array_size ints; the single-position and wildcard forms instead report one
   position and value, or one value. */
gboolean zelk_core_parse_int_array_all_positions (const gchar *str, const gchar **end, gint *arr,
                                                  guint array_size, GError **error) ZELK_NOEXCEPT;
gboolean zelk_core_parse_int_array_single_position (const gchar *str, const gchar **end,
                                                    guint *position, gint *value,
                                                    GError **error) ZELK_NOEXCEPT;
gboolean zelk_core_parse_int_array_wildcard (const gchar *str, const gchar **end, gint *value,
                                             GError **error) ZELK_NOEXCEPT;
gboolean zelk_core_parse_int_array (const gchar *str, const gchar **end, gint *arr,
                                    guint array_size, GError **error) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_PARSE_H */
