// The cell the normal world publishes: the cell-info buffer, mapped through
// its chunk-memory handle, and the parser of its "ECELL" text records.
//
// Every scan is bounded by the current record: a record's text ends at its
// first NUL or at its 2048th byte, whichever comes first, and no scan reads
// past the mapped buffer.
#include <cstdlib>
#include <cstring>

#include "htee_api.h"
#include "htee_log.h"

namespace {
constexpr const char *Tag = "HTEE Location API";
constexpr uint32_t Token_max = 64;  // NUL included

// The program-wide mapping of the buffer, overwritten by every read_ecell.
struct {
  uint64_t va;
  uint64_t size;
} g_cellinfo;

bool cellinfo_map(uint64_t handle) {
  htee_mem_info m{};
  TZ_RESULT rc = TA_Mem_QueryChunkmem(uint32_t(handle), &m, 0);
  if (rc != TZ_RESULT_SUCCESS) {
    HERR(Tag, "TA_Mem_QueryChunkmem Fail. ret=0x%x", rc);
    return false;
  }
  HLOG(Tag, "cellinfo va = 0x%llx, size = 0x%lx", (unsigned long long)m.buffer, (unsigned long)m.size);
  g_cellinfo.va = m.buffer;
  g_cellinfo.size = m.size;
  return true;
}

bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A token read as a number; empty keeps *v.
void number(const char *tok, uint32_t len, int base, uint32_t *v) {
  if (len) *v = uint32_t(strtol(tok, nullptr, base));
}
}  // namespace

TZ_RESULT read_ecell(htee_cell_cursor *record) {
  // (1)
  htee_cellinfo_buffer b{};
  TZ_RESULT rc = HTEE_GetCellInfoBuffer(&b);
  HLOG(Tag, "cellinfo buffer: handle = 0x%llx, size = 0x%llx", (unsigned long long)b.chm_handle,
       (unsigned long long)b.size);
  if (rc != TZ_RESULT_SUCCESS || b.size == 0) {
    HERR(Tag, "cell info is not configured!");
    return TZ_RESULT_ERROR_GENERIC;
  }
  // (2)
  if (!cellinfo_map(b.chm_handle)) {
    HERR(Tag, "cell info open fail!");
    return TZ_RESULT_ERROR_GENERIC;
  }
  // (3)
  HLOG(Tag, "cellinfo buffer: VA = 0x%llx, size = 0x%lx", (unsigned long long)g_cellinfo.va,
       (unsigned long)g_cellinfo.size);
  HTEE_CleanDcacheAll();
  HTEE_DumpAppMMU();
  // (4) The head and all ten records must lie in what was mapped.
  if (g_cellinfo.size < HTEE_CELLINFO_MIN_SIZE) {
    HERR(Tag, "cell info buffer too small: 0x%lx", (unsigned long)g_cellinfo.size);
    return TZ_RESULT_ERROR_GENERIC;
  }
  const auto *base = reinterpret_cast<const uint8_t *>(uintptr_t(g_cellinfo.va));
  uint32_t head[2];
  memcpy(head, base, sizeof head);
  if (head[0] != HTEE_CELLINFO_MAGIC || head[1] >= HTEE_CELLINFO_RECORDS) return TZ_RESULT_ERROR_GENERIC;
  const char *rec = reinterpret_cast<const char *>(base + 8 + size_t(head[1]) * HTEE_CELLINFO_RECORD);
  record->p = rec;
  record->end = rec + strnlen(rec, HTEE_CELLINFO_RECORD);
  return TZ_RESULT_SUCCESS;
}

TZ_RESULT skipPrefix(htee_cell_cursor *c) {
  static const char prefix[] = "ECELL";
  const size_t n = sizeof prefix - 1;
  for (const char *p = c->p; p + n <= c->end; ++p) {
    if (memcmp(p, prefix, n) != 0) continue;
    p += n;
    if (p < c->end && *p == ':') ++p;
    c->p = p;
    return TZ_RESULT_SUCCESS;
  }
  HERR(Tag, "skipPrefix can not find ECELL in %.*s", int(c->end - c->p), c->p);
  return TZ_RESULT_ERROR_GENERIC;
}

TZ_RESULT getNext(htee_cell_cursor *c, char *token, uint32_t *length) {
  const char *p = c->p;
  while (p < c->end && *p == ' ') ++p;
  bool quoted = p < c->end && *p == '"';
  if (quoted) ++p;
  const char *start = p;
  while (p < c->end && is_token_char(*p)) ++p;
  size_t n = size_t(p - start);
  if (quoted) {
    if (p >= c->end || *p != '"') {
      HERR(Tag, "getNext - format error, can not find quotation");
      return TZ_RESULT_ERROR_GENERIC;
    }
    ++p;
  }
  if (n > Token_max - 1) {
    HERR(Tag, "getNext - format error, token too long");
    return TZ_RESULT_ERROR_GENERIC;
  }
  if (p < c->end && *p == ',') ++p;
  memcpy(token, start, n);
  token[n] = 0;
  *length = uint32_t(n);
  c->p = p;
  return TZ_RESULT_SUCCESS;
}

namespace {

// Nothing more to read before a cell: only blanks are left, or the next
// token would be empty without moving the cursor.
bool ran_out(const htee_cell_cursor &c) {
  const char *p = c.p;
  while (p < c.end && *p == ' ') ++p;
  return p >= c.end || (!is_token_char(*p) && *p != '"' && *p != ',');
}

}  // namespace

TZ_RESULT HTEE_GetCellInfo(htee_cell_info *out) {
  // (1)
  HLOG(Tag, "HTEE_GetCellInfo -- START!!!");
  if (!out) {
    HERR(Tag, "HTEE_GetCellInfo -- ERROR!!!");
    return TZ_RESULT_ERROR_GENERIC;
  }
  // (2)
  out->word[0] = 0;
  out->word[7] = 0;
  htee_cell_cursor c{};
  if (read_ecell(&c) != TZ_RESULT_SUCCESS) {
    HERR(Tag, "HTEE_GetCellInfo -- read_ecell fail");
    return TZ_RESULT_ERROR_GENERIC;
  }
  if (skipPrefix(&c) != TZ_RESULT_SUCCESS) {
    HERR(Tag, "HTEE_GetCellInfo -- skipPrefix fail");
    return TZ_RESULT_ERROR_GENERIC;
  }
  char tok[Token_max];
  uint32_t len = 0;
  auto next = [&]() { return getNext(&c, tok, &len) == TZ_RESULT_SUCCESS; };
  auto fail = [&]() {
    HERR(Tag, "HTEE_GetCellInfo -- ERROR!!!");
    return TZ_RESULT_ERROR_GENERIC;
  };
  // (3)
  if (!next()) return fail();
  long cells = len ? strtol(tok, nullptr, 10) : 0;
  if (cells <= 0) {
    HLOG(Tag, "HTEE_GetCellInfo -- END!!!");
    return TZ_RESULT_SUCCESS;
  }
  // (4) Set once, not again for each cell.
  uint32_t cid = 0x7FFFFFFF, lac = 0x7FFFFFFF, mcc = 0x7FFFFFFF, mnc = 0x7FFFFFFF, psc = 0x7FFFFFFF,
           chan = 0x7FFFFFFF, bsic = 255;
  uint32_t act = 0;
  // (5)
  for (long cell = 0; cell < cells; ++cell) {
    // The text has run out before this cell's technology: the cells read
    // so far are the answer.
    if (ran_out(c)) break;
    if (!next()) return fail();
    number(tok, len, 10, &act);
    if (act == 0 || act == 2 || act == 7) {
      for (int t = 1; t <= 14; ++t) {
        if (!next()) return fail();
        switch (t) {
          case 1: number(tok, len, 16, &cid); break;
          case 2: number(tok, len, 16, &lac); break;
          case 3: number(tok, len, 10, &mcc); break;
          case 4: number(tok, len, 10, &mnc); break;
          case 5: number(tok, len, 10, &psc); break;
          case 13: number(tok, len, 10, &bsic); break;
          case 14: number(tok, len, 10, &chan); break;
          default: break;
        }
      }
      if (out->word[0] != 0) continue;
      uint32_t *w = out->word;
      w[1] = mcc;
      w[2] = mnc;
      if (act == 0) {  // GSM
        w[0] = 1;
        w[3] = lac;
        w[4] = cid;
        w[5] = chan;
        w[6] = bsic & 0xFF;
      } else if (act == 7) {  // LTE
        w[0] = 3;
        w[3] = cid;
        w[4] = psc;
        w[5] = lac;
        w[6] = chan;
      } else {  // WCDMA
        w[0] = 4;
        w[3] = lac;
        w[4] = cid;
        w[5] = psc;
        w[6] = chan;
      }
    } else if (act == 256) {
      for (int t = 0; t < 10; ++t) {
        if (!next()) return fail();
        if (t < 5) number(tok, len, 10, &out->word[8 + t]);
      }
      if (out->word[7] != 0) out->word[7] = 2;
    } else {
      HLOG(Tag, "RIL_CELL_INFO_TYPE invalid act=%d", int(act));
    }
  }
  // (6)
  HLOG(Tag, "HTEE_GetCellInfo -- END!!!");
  return TZ_RESULT_SUCCESS;
}
