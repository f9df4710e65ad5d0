/* Copyright the qxr authors.
 * The trace facility. Settings come from QXR_TRACE (class names "flow",
 * "detail", "error", "all" separated by commas, or a mask such as 0x40) and
 * QXR_TRACE_FILE (lines are appended there; unset means standard error).
 * Line layout: "<UTC time> <pid> <CLASS> <function>: <text>".
 *
 * The trace file is opened at the first line: created with mode 0600,
 * never through a symbolic link, close-on-exec, and only when it is a
 * regular file, a character device or a FIFO that someone reads. When it
 * cannot be used the lines go to standard error, and one sentence on
 * standard error says so and why; a file named by QXR_TRACE_FILE is then
 * taken out of the variable (set to empty) so that no other part of the
 * process says it again.
 *
 * The class "hub" (TRC1_HUB) is the host's statement log; it is asked for by
 * name only, so "all" and the masks keep meaning the command's own classes.
 *
 * Each unit (source file) keeps its own copy of the flags in a TRC1_Unit and
 * refreshes it with TRC1_Sync when TRC1_Configure has changed the settings,
 * so a trace point costs one flag test while its class is off.
 */
#ifndef QXR_SUPPORT_TRACE_H_
#define QXR_SUPPORT_TRACE_H_

#ifdef __cplusplus
extern "C" {
#endif

#define TRC1_DETAIL 0x01u
#define TRC1_HUB 0x02u
#define TRC1_FLOW 0x40u
#define TRC1_ERROR 0x80u

typedef struct TRC1_Unit {
  unsigned flags;      /* copy of the facility's class mask */
  unsigned generation; /* settings generation the copy was taken from */
} TRC1_Unit;

/* Bumped by every change of the settings; units compare against it. */
extern unsigned TRC1_Generation;

/* Refreshes the unit's copy of the flags from the facility's settings. */
void TRC1_Sync(TRC1_Unit* unit);
/* Flow-class event of `function`: "Entry", "Exit", "Exit: %d", ... */
void TRC1_Event(const char* function, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
/* One line of the given class (TRC1_DETAIL, TRC1_ERROR or TRC1_HUB). */
void TRC1_Printf(unsigned traceClass, const char* function, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/* Writes `text` (whole trace lines, made elsewhere: a run that a hub
 * traced for this program) where the lines of this facility go, as they
 * stand, after what standard output holds when that is standard error. */
void TRC1_WriteText(const char* text, unsigned long length);
/* Changes the settings at run time. `classes` as QXR_TRACE (null: off);
 * `file` as QXR_TRACE_FILE (null: standard error). */
void TRC1_Configure(const char* classes, const char* file);
/* Reads QXR_TRACE and QXR_TRACE_FILE again. */
void TRC1_ConfigureFromEnvironment(void);
/* Parses a class setting into a mask; unknown words count for nothing. */
unsigned TRC1_ParseClasses(const char* classes);

#ifdef __cplusplus
}
#endif

/* Trace points for a unit that declared QXR_TRACE_UNIT(). */
#define QXR_TRACE_UNIT() static TRC1_Unit qxr_trace_unit = {0u, 0u}
#define QXR_TRC_SYNC()                                                            \
  do {                                                                            \
    if (qxr_trace_unit.generation != TRC1_Generation) TRC1_Sync(&qxr_trace_unit); \
  } while (0)
#define QXR_TRC_ON(cls) ((qxr_trace_unit.flags & (cls)) != 0u)
#define QXR_TRC_ENTRY(fn)                                 \
  do {                                                    \
    QXR_TRC_SYNC();                                       \
    if (QXR_TRC_ON(TRC1_FLOW)) TRC1_Event((fn), "Entry"); \
  } while (0)
#define QXR_TRC_EXIT(fn)                                 \
  do {                                                   \
    if (QXR_TRC_ON(TRC1_FLOW)) TRC1_Event((fn), "Exit"); \
  } while (0)
#define QXR_TRC_EXIT_RC(fn, rc)                                         \
  do {                                                                  \
    if (QXR_TRC_ON(TRC1_FLOW)) TRC1_Event((fn), "Exit: %d", (int)(rc)); \
  } while (0)
#define QXR_TRC_EXIT_CHAR(fn, ch)                                  \
  do {                                                             \
    if (QXR_TRC_ON(TRC1_FLOW)) TRC1_Event((fn), "Exit: %c", (ch)); \
  } while (0)
#define QXR_TRC_DETAIL(fn, ...)                                               \
  do {                                                                        \
    if (QXR_TRC_ON(TRC1_DETAIL)) TRC1_Printf(TRC1_DETAIL, (fn), __VA_ARGS__); \
  } while (0)
#define QXR_TRC_ERROR(fn, ...)                                              \
  do {                                                                      \
    if (QXR_TRC_ON(TRC1_ERROR)) TRC1_Printf(TRC1_ERROR, (fn), __VA_ARGS__); \
  } while (0)

#endif /* QXR_SUPPORT_TRACE_H_ */
