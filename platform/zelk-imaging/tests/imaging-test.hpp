// Helpers of the imaging stand-in tests.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <cstdio>

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include "zelk/zelk-array.h"

// Collects GLib warnings and criticals, so a test states which it expects; any left over fail it.
class LogCapture {
public:
  LogCapture ()
  {
    old_ = g_log_set_default_handler (handler, this);
  }
  ~LogCapture ()
  {
    g_log_set_default_handler (old_, nullptr);
    EXPECT_TRUE (messages.empty ()) << "unexpected message: " << messages.front ();
  }
  // Takes the one message collected, which must contain `text`.
  void expect (const std::string &text)
  {
    ASSERT_EQ (messages.size (), 1u);
    EXPECT_NE (messages[0].find (text), std::string::npos) << messages[0];
    messages.clear ();
  }
  std::vector<std::string> messages;

private:
  static void handler (const gchar *, GLogLevelFlags level, const gchar *message, gpointer self)
  {
    if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR))
      static_cast<LogCapture *> (self)->messages.push_back (message);
  }
  GLogFunc old_;
};

// A packed little-endian array of the given element size, dims and bytes.
inline ZelkArray *
make_array (guint ele_size, std::vector<guint> dims, const std::vector<guint8> &bytes)
{
  ZelkArray *array = zelk_array_new (ele_size);
  EXPECT_TRUE (zelk_array_resize_and_set_dims (array, dims.size (), dims.data ()));
  EXPECT_EQ (bytes.size (), gsize{ array->elements } * ele_size);
  memcpy (static_cast<guint8 *> (zelk_array_get_data (array)) + array->offset, bytes.data (), bytes.size ());
  return array;
}

inline std::vector<guint8>
packed_bytes (ZelkArray *array)
{
  auto *p = static_cast<const guint8 *> (zelk_array_get_data (array)) + array->offset;
  return { p, p + gsize{ array->elements } * array->ele_size };
}

// The whole memory of an array, to show it was not changed.
inline std::vector<guint8>
memory_bytes (ZelkArray *array)
{
  auto *p = static_cast<const guint8 *> (zelk_array_get_data (array));
  return { p, p + zelk_array_get_max_size (array) };
}

// A scratch directory removed with the test.
class TempDir {
public:
  TempDir () : path_ (g_dir_make_tmp ("zelk-imaging-XXXXXX", nullptr))
  {}
  ~TempDir ()
  {
    GDir *dir = g_dir_open (path_, 0, nullptr);
    for (const gchar *name; dir && (name = g_dir_read_name (dir));)
      g_remove_file (name);
    if (dir)
      g_dir_close (dir);
    g_rmdir (path_);
    g_free (path_);
  }
  std::string file (const std::string &name) const
  {
    return std::string (path_) + "/" + name;
  }

private:
  void g_remove_file (const gchar *name)
  {
    std::remove (file (name).c_str ());
  }
  gchar *path_;
};

inline std::vector<guint8>
read_file (const std::string &path)
{
  gchar *data = nullptr;
  gsize len = 0;
  EXPECT_TRUE (g_file_get_contents (path.c_str (), &data, &len, nullptr)) << path;
  std::vector<guint8> bytes (data, data + len);
  g_free (data);
  return bytes;
}

inline void
write_file (const std::string &path, const std::vector<guint8> &bytes)
{
  ASSERT_TRUE (g_file_set_contents (path.c_str (), reinterpret_cast<const gchar *> (bytes.data ()),
                                    bytes.size (), nullptr));
}
