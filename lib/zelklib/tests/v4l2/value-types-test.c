/* The three boxed value types asked for on three threads at the same moment, each round in a
 * fresh process: every type is registered once, under its own name. Alone in its program, so
 * that no earlier case has registered the types in the parent. */
#include <pthread.h>

#include <zelk/zelk-v4l2.h>

#include "ztest.h"

#define ROUNDS 1000
#define THREADS 3

typedef struct {
  pthread_barrier_t *start;
  GType (*get_type) (void);
  GType type;
} Asker;

static gpointer
ask (gpointer data)
{
  Asker *a = data;
  pthread_barrier_wait (a->start);
  a->type = a->get_type ();
  return NULL;
}

/* 0 when each thread got its valid type, 1 otherwise (a hang is the parent's time-out). */
static int
one_round (gpointer unused)
{
  (void) unused;
  static const struct {
    GType (*get_type) (void);
    const char *name;
  } kTypes[THREADS] = {
    { zelk_v4l2_value_query_get_type, "ZelkV4l2Query" },
    { zelk_v4l2_value_menu_get_type, "ZelkV4l2Menu" },
    { zelk_v4l2_value_ext_ctrl_get_type, "ZelkV4l2ExtCtrl" },
  };
  pthread_barrier_t start;
  pthread_barrier_init (&start, NULL, THREADS);
  Asker askers[THREADS];
  GThread *threads[THREADS];
  for (int i = 0; i < THREADS; i++) {
    askers[i] = (Asker) { &start, kTypes[i].get_type, G_TYPE_INVALID };
    threads[i] = g_thread_new ("ask", ask, &askers[i]);
  }
  for (int i = 0; i < THREADS; i++)
    g_thread_join (threads[i]);
  pthread_barrier_destroy (&start);
  for (int i = 0; i < THREADS; i++) {
    if (askers[i].type == G_TYPE_INVALID || g_strcmp0 (g_type_name (askers[i].type), kTypes[i].name) != 0)
      return 1;
    /* Asked again, from this thread, the answer is the same and does not hang. */
    if (kTypes[i].get_type () != askers[i].type)
      return 1;
  }
  return 0;
}

static void
test_registered_once_on_three_threads (void)
{
  /* The parent must not know the types yet, or every child would inherit them. */
  ZT_EQ_UINT (g_type_from_name ("ZelkV4l2Query"), G_TYPE_INVALID);
  int failed = 0, hung = 0;
  const gint64 until = g_get_monotonic_time () + 30 * G_USEC_PER_SEC;
  for (int round = 0; round < ROUNDS && g_get_monotonic_time () < until; round++) {
    const int status = zt_run_in_child (one_round, NULL, 5000);
    if (status == -2)
      hung++;
    else if (status != 0)
      failed++;
    if (hung > 0)
      break;
  }
  ZT_EQ_INT (hung, 0);
  ZT_EQ_INT (failed, 0);
}

const ZtCase zt_cases[] = {
  { "V4l2ValueTypes", "RegisteredOnceOnThreeThreads", test_registered_once_on_three_threads },
  { NULL, NULL, NULL },
};
