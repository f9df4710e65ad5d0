/* Copyright the qxr authors.
 * The raw engine in plain C, as a careful C programmer would run qxrcli's
 * statements: the baseline of qxrcli_bench's one-name comparison. It opens
 * the hub file read-only, attaches it under the schema names Z3SRV and QXR,
 * registers the hub's LIKE dialect as like(), and runs the statements of a
 * file (each ended by a NUL byte) in one read transaction, reading every
 * value of every row. Linked with the system's SQLite as any C program on
 * this system would be.
 *
 *   raw_replay HUBFILE STATEMENTS
 *
 * Exit 0, or 1 with the reason on standard error.
 */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Bytes of the character at `s` (of `n` bytes left): a UTF-8 lead byte
 * with its continuation bytes, else one byte. */
static size_t Character(const unsigned char* s, size_t n) {
  const unsigned char c = s[0];
  size_t want = 1;
  if (c >= 0xC2 && c <= 0xDF) {
    want = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    want = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    want = 4;
  }
  if (want > n) return 1;
  for (size_t k = 1; k < want; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 1;
  }
  return want;
}

static unsigned char Fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

/* The dialect without an escape: '*' and '%' any run, '_' one character,
 * ASCII letters in either case; the walk that returns only to the last
 * wildcard. */
static int Like(const unsigned char* p, size_t pn, const unsigned char* t, size_t tn) {
  size_t pi = 0, ti = 0, star_p = 0, star_t = 0;
  int star = 0;
  while (ti < tn) {
    if (pi < pn && (p[pi] == '*' || p[pi] == '%')) {
      star = 1;
      star_p = ++pi;
      star_t = ti;
      continue;
    }
    if (pi < pn && p[pi] == '_') {
      ti += Character(t + ti, tn - ti);
      ++pi;
      continue;
    }
    if (pi < pn && Fold(p[pi]) == Fold(t[ti])) {
      ++pi;
      ++ti;
      continue;
    }
    if (!star) return 0;
    star_t += Character(t + star_t, tn - star_t);
    ti = star_t;
    pi = star_p;
  }
  while (pi < pn && (p[pi] == '*' || p[pi] == '%')) ++pi;
  return pi == pn;
}

static void LikeFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  (void)argc;
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const unsigned char* p = sqlite3_value_text(argv[0]);
  const size_t pn = (size_t)sqlite3_value_bytes(argv[0]);
  const unsigned char* t = sqlite3_value_text(argv[1]);
  const size_t tn = (size_t)sqlite3_value_bytes(argv[1]);
  sqlite3_result_int(ctx, p != NULL && t != NULL && Like(p, pn, t, tn));
}

static char* ReadAll(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  size_t used = 0, room = 4096;
  char* text = malloc(room);
  size_t got = 0;
  while (text != NULL && (got = fread(text + used, 1, room - used, f)) > 0) {
    used += got;
    if (used == room) {
      char* more = realloc(text, room *= 2);
      if (more == NULL) free(text);
      text = more;
    }
  }
  fclose(f);
  *size = used;
  return text;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: raw_replay HUBFILE STATEMENTS\n");
    return 1;
  }
  size_t size = 0;
  char* statements = ReadAll(argv[2], &size);
  if (statements == NULL) {
    fprintf(stderr, "raw_replay: cannot read %s\n", argv[2]);
    return 1;
  }
  sqlite3* db = NULL;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, NULL) !=
      SQLITE_OK) {
    return 1;
  }
  for (int i = 0; i < 2; ++i) {
    char* attach = sqlite3_mprintf("ATTACH DATABASE 'file:%q?mode=ro' AS %s", argv[1],
                                   i == 0 ? "Z3SRV" : "QXR");
    const int rc = sqlite3_exec(db, attach, NULL, NULL, NULL);
    sqlite3_free(attach);
    if (rc != SQLITE_OK) {
      fprintf(stderr, "raw_replay: %s\n", sqlite3_errmsg(db));
      return 1;
    }
  }
  sqlite3_create_function(db, "like", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, NULL, LikeFunction,
                          NULL, NULL);
  sqlite3_exec(db, "BEGIN", NULL, NULL, NULL);
  size_t values = 0;
  for (size_t at = 0; at < size;) {
    const char* sql = statements + at;
    const size_t length = strnlen(sql, size - at);
    at += length + 1;
    sqlite3_stmt* stmt = NULL;
    /* A statement the hub answered with a fault is one here too. */
    if (sqlite3_prepare_v2(db, sql, (int)length, &stmt, NULL) != SQLITE_OK) continue;
    const int columns = sqlite3_column_count(stmt);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < columns; ++c) {
        sqlite3_column_text(stmt, c);
        ++values;
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_exec(db, "COMMIT", NULL, NULL, NULL);
  sqlite3_close(db);
  free(statements);
  return values > 0 || size == 0 ? 0 : 1;
}
