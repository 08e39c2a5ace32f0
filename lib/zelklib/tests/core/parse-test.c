/* The strict parsers: one table of single values, one of integer arrays. */
#include <math.h>
#include <string.h>

#include <zelk/zelk-error.h>
#include <zelk/zelk-parse.h>

#include "ztest.h"

/* Checks the zelk_core_parse_* functions against expected-result tables. run maps each enumerator
   to one parser call and widens its typed result to a double, so a single row layout holds input,
   expected success, value, end offset, error code and message for every parser. single_values runs
   each row twice, with and without end and error locations. integer_arrays does the same for the
   bracketed array syntax, using a three-slot buffer. Other cases cover NULL arguments, the
   whitespace classifier over every char value, and the single-position, all-positions and wildcard
   array forms directly. */
typedef enum {
  P_INT,
  P_INT64,
  P_UINT,
  P_BITMASK,
  P_DOUBLE,
  P_BOOL,
  P_DIGIT,
  P_WS,
  P_WSS,
  P_NUL,
  P_EAT_X,
  P_EAT_ALPHA,
} Parser;

/* The C library's message for ERANGE, as the parsers embed it in overflow errors. */
#define ERANGE_TEXT "Numerical result out of range"
/* Marks rows whose parser must leave the end location untouched. */
#define UNSET (-1)

/* Rows show that a leading whitespace byte fails before any conversion. A number too large for
   strtol gives ERANGE and quotes only the first ten characters, e.g. '1234567890' for a 21-digit
   input; a number that fits the wide conversion but not the target type gives the out-of-range
   message with its bounds. The boolean parser takes a case-insensitive prefix: "yesterday"
   consumes "yes" (end 3), "nope" consumes "no" (end 2), and "tr" consumes only "t" (end 1). */
static const struct {
  Parser parser;
  const char *input;
  gboolean ok;
  /* Expected value as a double; compared only when the parse succeeds. */
  double value;
  /* Counted in bytes from the start of input; 0 on most failures, meaning end was set back to the
     input. */
  int end; /* offset after the value; UNSET: left as it was */
  /* Error code expected in the ZELK_CORE_ERROR domain; checked only on failure. */
  int code;
  const char *message;
} rows[] = {
  { P_INT, "12", TRUE, 12, 2, 0, NULL },
  { P_INT, "12 ", TRUE, 12, 2, 0, NULL },
  { P_INT, "+5x", TRUE, 5, 2, 0, NULL },
  { P_INT, "-2147483648", TRUE, -2147483648.0, 11, 0, NULL },
  { P_INT, " 12", FALSE, 0, 0, 2, "Failed to parse ' 12' to gint. Preceding whitespace detected" },
  /* Every byte that strtol, strtoul and strtod would skip, "\v" included. */
  { P_INT, "\v12", FALSE, 0, 0, 2, "Failed to parse '\v12' to gint. Preceding whitespace detected" },
  { P_INT, "\f12", FALSE, 0, 0, 2, "Failed to parse '\f12' to gint. Preceding whitespace detected" },
  { P_INT, "\n12", FALSE, 0, 0, 2, "Failed to parse '\n12' to gint. Preceding whitespace detected" },
  { P_INT, "\r12", FALSE, 0, 0, 2, "Failed to parse '\r12' to gint. Preceding whitespace detected" },
  { P_INT, "2147483648", FALSE, 0, 0, 2,
    "Parsed value 2147483648 out of range of gint[-2147483648,2147483647], string: '2147483648'" },
  { P_INT, "123456789012345678901", FALSE, 0, 0, 2,
    "Failed to parse '1234567890' to gint. Got error " ERANGE_TEXT },
  { P_INT, "", FALSE, 0, 0, 2, "Cannot convert string '' to gint" },
  { P_INT, "- 3", FALSE, 0, 0, 2, "Cannot convert string '- 3' to gint" },
  { P_INT64, "-9223372036854775808", TRUE, -9223372036854775808.0, 20, 0, NULL },
  { P_INT64, "9223372036854775808", FALSE, 0, 0, 2,
    "Failed to parse '9223372036' to gint64. Got error " ERANGE_TEXT },
  { P_INT64, "\t1", FALSE, 0, 0, 2, "Failed to parse '\t1' to gint64. Preceding whitespace detected" },
  { P_INT64, "\v1", FALSE, 0, 0, 2, "Failed to parse '\v1' to gint64. Preceding whitespace detected" },
  { P_UINT, "+7", TRUE, 7, 2, 0, NULL },
  { P_UINT, "4294967295", TRUE, 4294967295.0, 10, 0, NULL },
  { P_UINT, "-0", FALSE, 0, 0, 2,
    "Failed to parse '-0' to guint. Negative values invalid for unsigned types" },
  { P_UINT, "4294967296", FALSE, 0, 0, 2,
    "Parsed value 4294967296 out of range of guint[0,4294967295], string: '4294967296'" },
  { P_UINT, "", FALSE, 0, 0, 2, "Cannot convert string '' to guint" },
  { P_UINT, "\v7", FALSE, 0, 0, 2, "Failed to parse '\v7' to guint. Preceding whitespace detected" },
  { P_UINT, "\f7", FALSE, 0, 0, 2, "Failed to parse '\f7' to guint. Preceding whitespace detected" },
  { P_BITMASK, "ff", TRUE, 255, 2, 0, NULL },
  { P_BITMASK, "0xff", TRUE, 255, 4, 0, NULL },
  { P_BITMASK, "0XFF,", TRUE, 255, 4, 0, NULL },
  { P_BITMASK, "-1", FALSE, 0, 0, 2,
    "Failed to parse '-1' to bitmask. Negative values invalid for unsigned types" },
  { P_BITMASK, "", FALSE, 0, 0, 2, "Cannot convert string '' to bitmask" },
  /* Not past the minus-sign refusal into strtoul's wrap-around. */
  { P_BITMASK, "\v-1", FALSE, 0, 0, 2, "Failed to parse '\v-1' to bitmask. Preceding whitespace detected" },
  { P_BITMASK, "\fff", FALSE, 0, 0, 2, "Failed to parse '\fff' to bitmask. Preceding whitespace detected" },
  { P_DOUBLE, "1.5e3z", TRUE, 1500, 5, 0, NULL },
  { P_DOUBLE, "nan", TRUE, NAN, 3, 0, NULL },
  { P_DOUBLE, "inf", FALSE, 0, 0, 2, "Parsed value inf out of range of gdouble, string: 'inf'" },
  { P_DOUBLE, "1e999", FALSE, 0, 0, 2, "Failed to parse '1e999' to double. Got error " ERANGE_TEXT },
  { P_DOUBLE, " 1", FALSE, 0, 0, 2, "Failed to parse ' 1' to double. Preceding whitespace detected" },
  { P_DOUBLE, "\v1", FALSE, 0, 0, 2, "Failed to parse '\v1' to double. Preceding whitespace detected" },
  { P_DOUBLE, "\f1", FALSE, 0, 0, 2, "Failed to parse '\f1' to double. Preceding whitespace detected" },
  { P_DOUBLE, "", FALSE, 0, 0, 2, "Cannot convert string '' to double" },
  { P_BOOL, "yesterday", TRUE, 1, 3, 0, NULL },
  { P_BOOL, "10", TRUE, 1, 1, 0, NULL },
  { P_BOOL, "nope", TRUE, 0, 2, 0, NULL },
  { P_BOOL, "tr", TRUE, 1, 1, 0, NULL },
  { P_BOOL, "TRUE", TRUE, 1, 4, 0, NULL },
  { P_BOOL, "FaLsE", TRUE, 0, 5, 0, NULL },
  { P_BOOL, "", FALSE, 0, 0, 2, "Failed to parse '' to boolean" },
  { P_BOOL, " true", FALSE, 0, 0, 2, "Failed to parse ' true' to boolean" },
  { P_DIGIT, "7a", TRUE, 7, 1, 0, NULL },
  { P_DIGIT, "a7", FALSE, 0, UNSET, 2, "Cannot convert string 'a7' to digit" },
  { P_DIGIT, "", FALSE, 0, UNSET, 2, "Cannot convert string '' to digit" },
  { P_WS, " \tx", TRUE, 0, 1, 0, NULL },
  { P_WS, "x", FALSE, 0, 0, 2, "Failed to eat whitespace from string 'x'" },
  { P_WS, "", FALSE, 0, 0, 2, "Failed to eat whitespace from string ''" },
  { P_WSS, " \t\n\r\fx", TRUE, 0, 5, 0, NULL },
  { P_WSS, "x ", FALSE, 0, 0, 2, "Failed to eat whitespace from string 'x '" },
  { P_NUL, "", TRUE, 0, UNSET, 0, NULL },
  { P_NUL, "abcdefghijklm", FALSE, 0, UNSET, 2, "String is not NUL, still remaining:'abcdefghij'" },
  { P_EAT_X, "xy", TRUE, 0, 1, 0, NULL },
  { P_EAT_X, "yx", FALSE, 0, 0, 2, "Failed to eat char 'x' from string 'yx'" },
  { P_EAT_ALPHA, "a1", TRUE, 'a', 1, 0, NULL },
  { P_EAT_ALPHA, "1a", FALSE, 0, 0, 2, "Failed to eat char from string '1a'" },
};

static gboolean
is_alpha (gint c)
{
  /* Adapts the gint argument the char callback receives to GLib's gchar classifier. */
  return g_ascii_isalpha ((gchar) c);
}

static gboolean
run (Parser p, const char *s, const char **end, double *value, GError **error)
{
  /* Each parser writes into its own typed local. The locals start at zero, so the widened value is
     defined even when the parse fails. */
  gint i = 0;
  gint64 i64 = 0;
  guint u = 0;
  gulong mask = 0;
  gboolean b = FALSE;
  gint32 digit = 0;
  gchar c = 0;
  gboolean ok = FALSE;
  /* end and error are passed straight through, which lets single_values repeat each row with both
     set to NULL. */
  switch (p) {
  case P_INT:
    ok = zelk_core_parse_int (s, end, &i, error);
    *value = i;
    break;
  case P_INT64:
    ok = zelk_core_parse_int64 (s, end, &i64, error);
    *value = (double) i64;
    break;
  case P_UINT:
    ok = zelk_core_parse_uint (s, end, &u, error);
    *value = u;
    break;
  case P_BITMASK:
    ok = zelk_core_parse_bitmask (s, end, &mask, error);
    *value = (double) mask;
    break;
  case P_DOUBLE:
    /* The double parser is the only one that writes straight into value. */
    ok = zelk_core_parse_double (s, end, value, error);
    break;
  case P_BOOL:
    ok = zelk_core_parse_boolean (s, end, &b, error);
    *value = b;
    break;
  case P_DIGIT:
    ok = zelk_core_parse_digit (s, end, &digit, error);
    *value = digit;
    break;
  case P_WS:
    ok = zelk_core_parse_eat_whitespace (s, end, error);
    *value = 0;
    break;
  case P_WSS:
    ok = zelk_core_parse_eat_whitespaces (s, end, error);
    *value = 0;
    break;
  case P_NUL:
    /* is_nul takes no end location, so end keeps whatever the caller set; its rows use UNSET. */
    ok = zelk_core_parse_is_nul (s, error);
    *value = 0;
    break;
  case P_EAT_X:
    ok = zelk_core_parse_eat_char (s, end, 'x', error);
    *value = 0;
    break;
  case P_EAT_ALPHA:
    ok = zelk_core_parse_eat_char_using_func (s, end, is_alpha, &c, error);
    *value = c;
    break;
  }
  return ok;
}

static void
single_values (void)
{
  /* end starts here so UNSET rows can prove that the parser did not assign it. */
  static const char sentinel[] = "sentinel";
  for (gsize r = 0; r < G_N_ELEMENTS (rows); r++) {
    const char *end = sentinel;
    double value = -1;
    GError *error = NULL;
    gboolean ok = run (rows[r].parser, rows[r].input, &end, &value, &error);
    if (ok != rows[r].ok)
      zt_fail (__FILE__, __LINE__, "row %" G_GSIZE_FORMAT " '%s': result %d", r, rows[r].input, ok);
    /* Other rows compare end as an offset into the input, failing rows included. */
    if (rows[r].end == UNSET)
      ZT_EQ_PTR (end, sentinel);
    else
      ZT_EQ_INT (end - rows[r].input, rows[r].end);
    if (ok) {
      ZT_CHECK (error == NULL);
      /* NaN never equals itself, so it gets its own check. */
      if (isnan (rows[r].value))
        ZT_CHECK (isnan (value));
      else if (value != rows[r].value)
        zt_fail (__FILE__, __LINE__, "row %" G_GSIZE_FORMAT ": value %g", r, value);
    } else {
      ZT_CHECK (g_error_matches (error, ZELK_CORE_ERROR, rows[r].code));
      ZT_EQ_STR (error ? error->message : NULL, rows[r].message);
    }
    /* Without end and error locations the result is the same. */
    ZT_EQ_INT (run (rows[r].parser, rows[r].input, NULL, &value, NULL), rows[r].ok);
    g_clear_error (&error);
  }
}

static void
missing_pointers (void)
{
  GError *error = NULL;
  gint v;
  gint arr[2];
  /* A NULL string or value is refused with a critical and FALSE. When an error location is given
     it also receives the PARAMS code. */
  ZT_CHECK (!zelk_core_parse_int (NULL, NULL, &v, &error));
  ZT_CHECK (g_error_matches (error, ZELK_CORE_ERROR, ZELK_CORE_ERROR_PARAMS));
  ZT_EQ_STR (error->message, "Pointer parameters not set");
  g_clear_error (&error);
  ZT_CHECK (!zelk_core_parse_uint ("1", NULL, NULL, NULL));
  ZT_CHECK (!zelk_core_parse_eat_char (NULL, NULL, 'x', NULL));
  ZT_CHECK (!zelk_core_parse_eat_char_using_func ("a", NULL, NULL, NULL, NULL));
  /* An array size of 0 counts as a bad parameter just like a NULL pointer. */
  ZT_CHECK (!zelk_core_parse_int_array ("[:]:1", NULL, arr, 0, &error));
  ZT_CHECK (g_error_matches (error, ZELK_CORE_ERROR, ZELK_CORE_ERROR_PARAMS));
  g_clear_error (&error);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_core_parse_int: assertion 'string && value' failed\n"
                  "CRITICAL zelk_core_parse_uint: assertion 'string && value' failed\n"
                  "CRITICAL zelk_core_parse_eat_char: assertion 'str' failed\n"
                  "CRITICAL zelk_core_parse_eat_char_using_func: assertion 'str && func' failed\n"
                  "CRITICAL zelk_core_parse_int_array: assertion 'str && arr && (array_size > 0)' "
                  "failed\n");
}

static void
space_test (void)
{
  /* Covers every signed and unsigned char value. Only ASCII bytes that g_ascii_isspace accepts
     count, so negative and high bytes never do. */
  for (int c = -128; c < 256; c++)
    ZT_EQ_INT (zelk_core_parse_is_space (c), c >= 0 && c < 128 && g_ascii_isspace (c));
}

/* Format description that array errors carry, before or after their specific text. */
#define FORMAT_TEXT "Arrays are of format []:<val1>,<val2>,...<valn> [<pos>]:<val> or [:]:<val>"
/* Filler written into every slot beforehand; a slot still holding it was never written. */
#define K 99

/* Rows show partial writes and where parsing stops. With size 2, "[]:1,2,3" fills two slots and
   stops at offset 6, before ",3". "[]:1,x" writes 1, then reports 2 missing elements. "[3]:5" is
   refused because the position must be below the size. "[:]:-4" copies the value into every slot. */
static const struct {
  const char *input;
  guint size;
  gboolean ok;
  /* All three slots are compared, so writes beyond the given size or after a failure would show
     up. */
  gint slots[3];
  int end;
  /* Error code expected in the ZELK_CORE_ERROR domain. Missing-element rows use a different code
     from format errors. */
  int code;
  const char *message;
} array_rows[] = {
  { "[]:1,2,3", 3, TRUE, { 1, 2, 3 }, 8, 0, NULL },
  { "[]:1,2,3", 2, TRUE, { 1, 2, K }, 6, 0, NULL },
  { "[]:1,2",
    3,
    FALSE,
    { 1, 2, K },
    0,
    3,
    FORMAT_TEXT ". Error info: Failed to parse '[]:1,2' to array. Missing 1 array elements" },
  { "[]:1,x",
    3,
    FALSE,
    { 1, K, K },
    0,
    3,
    FORMAT_TEXT ". Error info: Failed to parse '[]:1,x' to array. Missing 2 array elements" },
  { "[]: 1",
    1,
    FALSE,
    { K, K, K },
    0,
    3,
    FORMAT_TEXT ". Error info: Failed to parse '[]: 1' to array. Missing 1 array elements" },
  { "[2]:5", 3, TRUE, { K, K, 5 }, 5, 0, NULL },
  { "[+1]:-7,", 3, TRUE, { K, -7, K }, 7, 0, NULL },
  { "[3]:5",
    3,
    FALSE,
    { K, K, K },
    0,
    2,
    "Failed to parse '[3]:5' to array, Position 3 is larger than array size 3" },
  { "[:]:-4", 3, TRUE, { -4, -4, -4 }, 6, 0, NULL },
  { "[ 1]:5", 3, FALSE, { K, K, K }, 0, 2, "Failed to parse '[ 1]:5' to array. " FORMAT_TEXT },
  { "[\v1]:\v5", 3, FALSE, { K, K, K }, 0, 2, "Failed to parse '[\v1]:\v5' to array. " FORMAT_TEXT },
  { "[1]:\f5", 3, FALSE, { K, K, K }, 0, 2, "Failed to parse '[1]:\f5' to array. " FORMAT_TEXT },
  { "[]:\v1",
    1,
    FALSE,
    { K, K, K },
    0,
    3,
    FORMAT_TEXT ". Error info: Failed to parse '[]:\v1' to array. Missing 1 array elements" },
  { "[:]:\v4", 3, FALSE, { K, K, K }, 0, 2, "Failed to parse '[:]:\v4' to array. " FORMAT_TEXT },
  { "[-1]:5", 3, FALSE, { K, K, K }, 0, 2, "Failed to parse '[-1]:5' to array. " FORMAT_TEXT },
  { "[:]: 4", 3, FALSE, { K, K, K }, 0, 2, "Failed to parse '[:]: 4' to array. " FORMAT_TEXT },
  { "", 3, FALSE, { K, K, K }, 0, 2, "Failed to parse '' to array. " FORMAT_TEXT },
};

static void
integer_arrays (void)
{
  for (gsize r = 0; r < G_N_ELEMENTS (array_rows); r++) {
    /* Refilled on every row so earlier rows cannot leak values into later ones. */
    gint slots[3] = { K, K, K };
    const char *end = NULL;
    GError *error = NULL;
    gboolean ok = zelk_core_parse_int_array (array_rows[r].input, &end, slots, array_rows[r].size, &error);
    if (ok != array_rows[r].ok)
      zt_fail (__FILE__, __LINE__, "row '%s': result %d", array_rows[r].input, ok);
    ZT_EQ_MEM (slots, array_rows[r].slots, sizeof slots);
    /* end starts as NULL, and each row's offset proves the parser assigned it, including back to
       the input start on failure. */
    ZT_EQ_INT (end - array_rows[r].input, array_rows[r].end);
    if (!ok) {
      ZT_CHECK (g_error_matches (error, ZELK_CORE_ERROR, array_rows[r].code));
      ZT_EQ_STR (error ? error->message : NULL, array_rows[r].message);
    }
    g_clear_error (&error);
  }
}

static void
array_forms (void)
{
  GError *error = NULL;
  const char *end = NULL;
  guint position = K;
  gint value = K;
  /* The position is written as soon as it is read. */
  ZT_CHECK (!zelk_core_parse_int_array_single_position ("[2]x", &end, &position, &value, &error));
  ZT_EQ_INT (position, 2);
  ZT_EQ_INT (value, K);
  ZT_EQ_STR (end, "[2]x");
  ZT_EQ_STR (error->message, "Failed to eat char ':' from string 'x'");
  g_clear_error (&error);

  gint slots[2] = { K, K };
  ZT_CHECK (!zelk_core_parse_int_array_all_positions ("x", &end, slots, 2, &error));
  ZT_EQ_STR (error->message, "Failed to eat char '[' from string 'x'");
  g_clear_error (&error);
  /* The wildcard form succeeds with no error location and leaves end at the terminating NUL. */
  ZT_CHECK (zelk_core_parse_int_array_wildcard ("[:]:8", &end, &value, NULL));
  ZT_EQ_INT (value, 8);
  ZT_EQ_STR (end, "");

  /* Captures the debug lines the dispatching array parser logs for the position and wildcard
     forms. */
  zt_debug_begin ();
  gint three[3] = { 0 };
  ZT_CHECK (zelk_core_parse_int_array ("[1]:5", NULL, three, 3, NULL));
  ZT_CHECK (zelk_core_parse_int_array ("[:]:-4", NULL, three, 3, NULL));
  gchar *text = zt_debug_end ();
  ZT_EQ_STR (text, "DEBUG zelk_core_parse_int_array: Applying value 5 to position 1\n"
                   "DEBUG zelk_core_parse_int_array: Appying value -4 to array\n");
  g_free (text);
}

/* The ztest runner reads cases up to the all-NULL row. */
const ZtCase zt_cases[] = {
  { "Parsers", "SingleValues", single_values }, { "Parsers", "MissingPointers", missing_pointers },
  { "Parsers", "SpaceTest", space_test },       { "Parsers", "IntegerArrays", integer_arrays },
  { "Parsers", "ArrayForms", array_forms },     { NULL, NULL, NULL },
};
