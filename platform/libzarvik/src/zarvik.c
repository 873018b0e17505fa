/* Stand-in solver library: keeps models, their elements and attribute values; it never solves anything. */
#include "zarvik.h"

#include <ctype.h>
#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <stdint.h>
#include <string.h>

#define MSG_LEN 512

/* ---- call counters: one relaxed atomic add per call keeps them usable from any thread ---- */

#define FUNCS(X)                                                                                   \
    X(ZVKloadenv) X(ZVKfreeenv) X(ZVKgetenverrormsg) X(ZVKnewmodel) X(ZVKfreemodel)                \
    X(ZVKgetmodelerrormsg) X(ZVKaddvar) X(ZVKaddvars) X(ZVKaddconstr) X(ZVKaddconstrs)             \
    X(ZVKaddqconstr) X(ZVKaddgenconstrnl) X(ZVKdelvars) X(ZVKdelconstrs) X(ZVKdelqconstrs)         \
    X(ZVKdelgenconstrs) X(ZVKupdatemodel)                                                          \
    X(ZVKgetconstrrow) X(ZVKgetattrinfo) X(ZVKgetnumattributes) X(ZVKgetattrname)                  \
    X(ZVKprefetchattr) X(ZVKgetintattr) X(ZVKsetintattr) X(ZVKgetdblattr) X(ZVKsetdblattr)         \
    X(ZVKgetstrattr) X(ZVKsetstrattr) X(ZVKgetcharattrelement) X(ZVKsetcharattrelement)            \
    X(ZVKgetintattrelement) X(ZVKsetintattrelement) X(ZVKgetdblattrelement)                        \
    X(ZVKsetdblattrelement) X(ZVKgetstrattrelement) X(ZVKsetstrattrelement) X(ZVKgetcharattrlist)  \
    X(ZVKsetcharattrlist) X(ZVKgetintattrlist) X(ZVKsetintattrlist) X(ZVKgetdblattrlist)           \
    X(ZVKsetdblattrlist) X(ZVKgetstrattrlist) X(ZVKsetstrattrlist) X(ZVK_test_setoptimizing)       \
    X(ZVK_test_loadsolution) X(ZVKsetobjective) X(ZVKgetq) X(ZVKaddqconstrs) X(ZVKgetqconstr)       \
    X(ZVKaddconstrsmapped) X(ZVKaddqconstrsmapped)

#define FN_ENUM(f) FN_##f,
#define FN_NAME(f) #f,
enum { FUNCS(FN_ENUM) FN_COUNT };
static const char *const fn_names[FN_COUNT] = {FUNCS(FN_NAME)};
static atomic_llong calls[FN_COUNT];
#define COUNT(f) atomic_fetch_add_explicit(&calls[FN_##f], 1, memory_order_relaxed)

/* ---- attribute table ---- */

enum { F_SOL = 1, F_ASYNC = 2, F_SENSE = 4, F_VTYPE = 8, F_MSENSE = 16 };
#define RO 0
#define RW 1
#define K_M ZVK_KIND_MODEL
#define K_V ZVK_KIND_VAR
#define K_C ZVK_KIND_CONSTR
#define K_Q ZVK_KIND_QCONSTR
#define K_G ZVK_KIND_GENCONSTR

/* name, data type, element kind, settable, flags, default */
#define ATTRS(E)                                                    \
    E(NumVars, ZVK_INT, K_M, RO, 0, 0)                              \
    E(NumConstrs, ZVK_INT, K_M, RO, 0, 0)                           \
    E(NumQConstrs, ZVK_INT, K_M, RO, 0, 0)                          \
    E(NumGenConstrs, ZVK_INT, K_M, RO, 0, 0)                        \
    E(NumQNZs, ZVK_INT, K_M, RO, 0, 0)                              \
    E(ModelName, ZVK_STRING, K_M, RW, 0, 0)                         \
    E(ModelSense, ZVK_INT, K_M, RW, F_MSENSE, 1)                    \
    E(ObjCon, ZVK_DOUBLE, K_M, RW, 0, 0)                            \
    E(Status, ZVK_INT, K_M, RO, F_ASYNC, 1)                         \
    E(ObjVal, ZVK_DOUBLE, K_M, RO, F_SOL | F_ASYNC, 0)              \
    E(ObjBound, ZVK_DOUBLE, K_M, RO, F_SOL | F_ASYNC, 0)            \
    E(ObjBoundC, ZVK_DOUBLE, K_M, RO, F_SOL | F_ASYNC, 0)           \
    E(IterCount, ZVK_DOUBLE, K_M, RO, F_ASYNC, 0)                   \
    E(BarIterCount, ZVK_INT, K_M, RO, F_ASYNC, 0)                   \
    E(NodeCount, ZVK_DOUBLE, K_M, RO, F_ASYNC, 0)                   \
    E(OpenNodeCount, ZVK_DOUBLE, K_M, RO, F_ASYNC, 0)               \
    E(ModelTag, ZVK_STRING, K_M, RW, 0, 0)                          \
    E(LB, ZVK_DOUBLE, K_V, RW, 0, 0)                                \
    E(UB, ZVK_DOUBLE, K_V, RW, 0, ZVK_INFINITY)                     \
    E(Obj, ZVK_DOUBLE, K_V, RW, 0, 0)                               \
    E(VType, ZVK_CHAR, K_V, RW, F_VTYPE, 'C')                       \
    E(VarName, ZVK_STRING, K_V, RW, 0, 0)                           \
    E(X, ZVK_DOUBLE, K_V, RO, F_SOL, 0)                             \
    E(RC, ZVK_DOUBLE, K_V, RO, F_SOL, 0)                            \
    E(VBasis, ZVK_INT, K_V, RW, 0, 0)                               \
    E(BranchPriority, ZVK_INT, K_V, RW, 0, 0)                       \
    E(VTag, ZVK_STRING, K_V, RW, 0, 0)                              \
    E(RHS, ZVK_DOUBLE, K_C, RW, 0, 0)                               \
    E(Sense, ZVK_CHAR, K_C, RW, F_SENSE, '<')                       \
    E(ConstrName, ZVK_STRING, K_C, RW, 0, 0)                        \
    E(Pi, ZVK_DOUBLE, K_C, RO, F_SOL, 0)                            \
    E(Slack, ZVK_DOUBLE, K_C, RO, F_SOL, 0)                         \
    E(CBasis, ZVK_INT, K_C, RW, 0, 0)                               \
    E(Lazy, ZVK_INT, K_C, RW, 0, 0)                                 \
    E(CTag, ZVK_STRING, K_C, RW, 0, 0)                              \
    E(QCRHS, ZVK_DOUBLE, K_Q, RW, 0, 0)                             \
    E(QCSense, ZVK_CHAR, K_Q, RW, F_SENSE, '<')                     \
    E(QCName, ZVK_STRING, K_Q, RW, 0, 0)                            \
    E(QCPi, ZVK_DOUBLE, K_Q, RO, F_SOL, 0)                          \
    E(QCSlack, ZVK_DOUBLE, K_Q, RO, F_SOL, 0)                       \
    E(QCTag, ZVK_STRING, K_Q, RW, 0, 0)                             \
    E(IISQConstr, ZVK_INT, K_Q, RO, 0, 0)                           \
    E(IISQConstrForce, ZVK_INT, K_Q, RW, 0, 0)                      \
    E(GenConstrName, ZVK_STRING, K_G, RW, 0, 0)                     \
    E(GenConstrType, ZVK_INT, K_G, RO, 0, 1)                        \
    E(IISGenConstr, ZVK_INT, K_G, RO, 0, 0)                         \
    E(IISGenConstrForce, ZVK_INT, K_G, RW, 0, 0)                    \
    E(FuncPieces, ZVK_INT, K_G, RW, 0, 0)                           \
    E(FuncPieceError, ZVK_DOUBLE, K_G, RW, 0, 0)                    \
    E(GenConstrTag, ZVK_STRING, K_G, RW, 0, 0)                      \
    E(GCSense, ZVK_CHAR, K_G, RW, F_SENSE, '=')

typedef struct {
    const char *name;
    signed char type, kind, settable, flags;
    double dflt;
} AttrDef;

#define A_ENUM(id, t, k, s, f, d) A_##id,
#define A_DEF(id, t, k, s, f, d) {#id, t, k, s, f, d},
enum { ATTRS(A_ENUM) NUM_ATTRS };
static const AttrDef attrs[NUM_ATTRS] = {ATTRS(A_DEF)};

static const char *const type_names[] = {"char", "int", "double", "string"};
static char empty_str[1];

/* ---- model data ---- */

enum { S_VAR, S_CONSTR, S_QCONSTR, S_GEN, NUM_STORES };

static int store_of(int kind) {
    switch (kind) {
    case ZVK_KIND_VAR: return S_VAR;
    case ZVK_KIND_CONSTR: return S_CONSTR;
    case ZVK_KIND_QCONSTR: return S_QCONSTR;
    case ZVK_KIND_GENCONSTR: return S_GEN;
    default: return -1;
    }
}

/* Variable references of a quadratic or general constraint or of the objective; the unused
   parts stay empty per kind. Rows added together may keep their terms in one shared block:
   `shared` then points to its count of rows still using it, and the term arrays point into it. */
typedef struct {
    int nlin, nq, resvar;
    int *lind, *qrow, *qcol;
    double *lval, *qval;
    long *shared;
} Body;

/* The terms of linear rows, one allocation for a single row or for all rows of a bulk add:
   the count of rows still using it and the number of terms, then the values, then the
   columns. */
typedef struct {
    long users, nnz;
} Terms;

/* A linear row: the `n` terms of `t` from position `at` on (t null when it has none). A
   quarter of a Body, which matters as millions of rows of a bulk add are written at once. */
typedef struct {
    Terms *t;
    int at, n;
} Row;

/* The memory [start, end) in which a bulk add copied all its names at once, shared by the
   `users` texts still in it. */
typedef struct {
    uintptr_t start, end;
    long users;
} TextBlock;

/* Elements [0, n) form the updated model, [n, total) are pending additions. */
typedef struct {
    int n, total, cap, ndel;
    int zero_from; /* slots from max(zero_from, total) to cap hold only zero bytes */
    unsigned char *del; /* marked for removal at the next update */
    Body *body;         /* quadratic and general constraints only */
    Row *row;           /* linear constraints only */
    void *col[NUM_ATTRS];
    TextBlock *tblocks; /* sorted by address; a text in none of them is allocated alone */
    int ntblocks, tblocks_cap;
} Store;

typedef union {
    int i;
    double d;
    char *s;
} Value;

/* Environments and models begin alike: a tag that tells them apart, and the last error message.
   Every entry point checks the tag of the pointer it takes before it reads anything else, and
   refuses one of the other kind, whose block would be read and written past its end; the
   refusal's message goes to the head, which both kinds have, so either message getter reads it. */
enum { TAG_ENV = 0x5a564b45, TAG_MODEL = 0x5a564b4d };

typedef struct {
    unsigned tag;
    char msg[MSG_LEN];
} Head;

struct ZVKenv {
    Head head;
};

struct ZVKmodel {
    Head head;
    Store st[NUM_STORES];
    Body obj; /* the objective's quadratic terms; its linear part is the Obj column */
    Value mval[NUM_ATTRS];
    int has_sol, optimizing;
};

static int fail(ZVKmodel *m, int code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(m->head.msg, MSG_LEN, fmt, ap);
    va_end(ap);
    return code;
}

static int env_fail(ZVKenv *env, int code, const char *text) {
    snprintf(env->head.msg, MSG_LEN, "%s", text);
    return code;
}

/* A pointer whose head is not of the kind `expected` names. A head of neither kind is nothing
   of the library's: it is not written. */
static int wrong_kind(Head *h, const char *expected) {
    const char *got = h->tag == TAG_ENV ? "an environment" : h->tag == TAG_MODEL ? "a model" : NULL;
    if (got) snprintf(h->msg, MSG_LEN, "Expected %s, got %s", expected, got);
    return ZVK_ERR_INVALID_ARGUMENT;
}

#define CHECK_MODEL(m)                                                            \
    do {                                                                          \
        if (!(m)) return ZVK_ERR_NULL_ARGUMENT;                                   \
        if ((m)->head.tag != TAG_MODEL) return wrong_kind(&(m)->head, "a model"); \
    } while (0)

/* A char argument as messages show it: the character in quotes, or its code in hex when it has
   no printable form. */
static const char *char_text(int c, char buf[8]) {
    unsigned char u = (unsigned char)c;
    if (isprint(u)) snprintf(buf, 8, "'%c'", u);
    else snprintf(buf, 8, "'\\x%02x'", u);
    return buf;
}

#define SENSES_TEXT "'<', '>' or '='"
#define VTYPES_TEXT "'C', 'B', 'I', 'S' or 'N'"

static int find_attr(const char *name) {
    for (int a = 0; a < NUM_ATTRS; a++) {
        const unsigned char *p = (const unsigned char *)attrs[a].name, *q = (const unsigned char *)name;
        while (*p && tolower(*p) == tolower(*q)) p++, q++;
        if (!*p && !*q) return a;
    }
    return -1;
}

static size_t type_size(int t) {
    return t == ZVK_CHAR ? 1 : t == ZVK_INT ? sizeof(int) : t == ZVK_DOUBLE ? sizeof(double) : sizeof(char *);
}

static double clamp(double v) {
    return v >= ZVK_INFINITY ? ZVK_INFINITY : v <= -ZVK_INFINITY ? -ZVK_INFINITY : v;
}

static int valid_sense(int c) { return c == '<' || c == '>' || c == '='; }
static int valid_vtype(int c) { return c && strchr("CBISN", c) != NULL; }

static char *dupstr(const char *s) {
    size_t len = strlen(s) + 1;
    char *p = malloc(len);
    if (p) memcpy(p, s, len);
    return p;
}

/* ---- element texts ----
   A text of an element's string attribute is allocated alone, or lies in the block of a bulk
   add that copied all its names at once: a million names cost one allocation, not a million.
   Fewer names than this are allocated alone, so that blocks stay few and each is large. */
enum { TEXT_BLOCK_FROM = 64 };

static TextBlock *block_of(Store *s, const char *t) {
    uintptr_t p = (uintptr_t)t;
    int lo = 0, hi = s->ntblocks;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (p < s->tblocks[mid].start) hi = mid;
        else if (p >= s->tblocks[mid].end) lo = mid + 1;
        else return &s->tblocks[mid];
    }
    return NULL;
}

static void text_free(Store *s, char *t) {
    if (!t) return;
    TextBlock *b = block_of(s, t);
    if (!b) return free(t);
    if (--b->users) return;
    free((void *)b->start);
    s->ntblocks--;
    memmove(b, b + 1, (size_t)(s->tblocks + s->ntblocks - b) * sizeof *b);
}

/* Copies the names of a bulk add into one block of the store that their texts share, in one
   pass over them (millions of names read twice would cost twice): dst[k] = name k's copy, null
   for a null or empty name. Taken before anything else is stored, so that a call fails whole:
   nonzero when memory runs out, and then every dst[k] is null. `clean` says that dst holds
   only nulls already: millions of them are then not written again. */
static int names_copy(Store *s, const char *const *names, int n, char **dst, int clean) {
    if (!clean) memset(dst, 0, (size_t)n * sizeof(char *));
    if (!names) return 0;
    if (n < TEXT_BLOCK_FROM) {
        for (int k = 0; k < n; k++)
            if (names[k] && *names[k] && !(dst[k] = dupstr(names[k]))) {
                while (k-- > 0) free(dst[k]);
                memset(dst, 0, (size_t)n * sizeof(char *));
                return 1;
            }
        return 0;
    }
    if (s->ntblocks == s->tblocks_cap) {
        int cap = s->tblocks_cap ? 2 * s->tblocks_cap : 4;
        TextBlock *grown = realloc(s->tblocks, (size_t)cap * sizeof *grown);
        if (!grown) return 1;
        s->tblocks = grown, s->tblocks_cap = cap;
    }
    /* room for names of 15 bytes to start with: growing copies what is in the block already */
    size_t used = 0, cap = (size_t)n * 16;
    char *block = NULL;
    long count = 0;
    /* dst holds each copy's offset + 1 while the block may still move */
    for (int k = 0; k < n; k++) {
        if (k + 16 < n) __builtin_prefetch(names[k + 16]);
        if (!names[k] || !*names[k]) continue;
        size_t len = strlen(names[k]) + 1;
        if (used + len > cap || !block) {
            if (block) cap *= 2;
            if (cap < used + len) cap = used + len;
            char *p = realloc(block, cap);
            if (!p) {
                free(block);
                memset(dst, 0, (size_t)n * sizeof(char *));
                return 1;
            }
            block = p;
        }
        memcpy(block + used, names[k], len);
        dst[k] = (char *)(uintptr_t)(used + 1);
        used += len, count++;
    }
    if (!count) return free(block), 0;
    char *fit = realloc(block, used); /* gives back what the guess left over */
    if (fit) block = fit;
    for (int k = 0; k < n; k++)
        if (dst[k]) dst[k] = block + ((uintptr_t)dst[k] - 1);
    TextBlock tb = {.start = (uintptr_t)block, .end = (uintptr_t)block + used, .users = count};
    int at = 0, hi = s->ntblocks;
    while (at < hi) {
        int mid = at + (hi - at) / 2;
        if (s->tblocks[mid].start < tb.start) at = mid + 1;
        else hi = mid;
    }
    memmove(s->tblocks + at + 1, s->tblocks + at, (size_t)(s->ntblocks - at) * sizeof tb);
    s->tblocks[at] = tb;
    s->ntblocks++;
    return 0;
}

/* Validates a numeric value written to attribute a (chars and ints widened to double). */
static int check_value(ZVKmodel *m, int a, double v) {
    const AttrDef *d = &attrs[a];
    if (isnan(v)) return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Invalid value NaN for attribute '%s'", d->name);
    char c[8];
    if ((d->flags & F_SENSE) && !valid_sense((int)v))
        return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Invalid sense %s for attribute '%s': expected " SENSES_TEXT,
                    char_text((int)v, c), d->name);
    if ((d->flags & F_VTYPE) && !valid_vtype((int)v))
        return fail(m, ZVK_ERR_INVALID_ARGUMENT,
                    "Invalid variable type %s for attribute '%s': expected " VTYPES_TEXT, char_text((int)v, c),
                    d->name);
    if ((d->flags & F_MSENSE) && v != 1 && v != -1)
        return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Invalid value %g for attribute '%s'", v, d->name);
    return 0;
}

static void body_free(Body *b) {
    if (b->shared) {
        if (--*b->shared == 0) free(b->shared);
    } else {
        free(b->lind), free(b->lval);
        if (b->qrow || b->qcol || b->qval) free(b->qrow), free(b->qcol), free(b->qval);
    }
}

/* Drops references to removed variables and renumbers the rest. */
static void body_remap(Body *b, const int *map) {
    int j = 0;
    for (int k = 0; k < b->nlin; k++) {
        int v = map[b->lind[k]];
        if (v >= 0) b->lind[j] = v, b->lval[j] = b->lval[k], j++;
    }
    b->nlin = j;
    j = 0;
    for (int k = 0; k < b->nq; k++) {
        int r = map[b->qrow[k]], c = map[b->qcol[k]];
        if (r >= 0 && c >= 0) b->qrow[j] = r, b->qcol[j] = c, b->qval[j] = b->qval[k], j++;
    }
    b->nq = j;
    if (b->resvar >= 0) b->resvar = map[b->resvar];
}

static Terms *terms_new(long nnz) {
    Terms *t = malloc(sizeof(Terms) + (size_t)nnz * (sizeof(double) + sizeof(int)));
    if (t) t->users = 0, t->nnz = nnz;
    return t;
}

static double *row_val(const Row *r) { return (double *)(r->t + 1) + r->at; }
static int *row_ind(const Row *r) { return (int *)((double *)(r->t + 1) + r->t->nnz) + r->at; }

static void row_free(Row *r) {
    if (r->t && --r->t->users == 0) free(r->t);
}

/* Drops a row's terms of removed variables and renumbers the rest, in its own place. */
static void row_remap(Row *r, const int *map) {
    if (!r->t) return;
    int *ind = row_ind(r), j = 0;
    double *val = row_val(r);
    for (int k = 0; k < r->n; k++) {
        int v = map[ind[k]];
        if (v >= 0) ind[j] = v, val[j] = val[k], j++;
    }
    r->n = j;
}

static void *dup_array(const void *src, int n, size_t sz, int *oom) {
    if (n <= 0) return NULL;
    void *p = malloc((size_t)n * sz);
    if (!p) *oom = 1;
    else memcpy(p, src, (size_t)n * sz);
    return p;
}

/* Grows one array of a store; a store's first arrays come zeroed, so that the columns whose
   default is zero need no writing (and large ones no memory until they are written). */
static int grow(void **slot, int first, int cap, size_t size) {
    void *p;
    if (first) {
        free(*slot); /* left from an earlier attempt that failed part way */
        p = calloc((size_t)cap, size);
    } else {
        p = realloc(*slot, (size_t)cap * size);
    }
    if (!p) return ZVK_ERR_OUT_OF_MEMORY;
    *slot = p;
    return 0;
}

static int store_reserve(Store *s, int sidx, int need) {
    if (need <= s->cap) return 0;
    if (need > (1 << 28)) return ZVK_ERR_OUT_OF_MEMORY;
    int first = s->cap == 0, cap = first ? 16 : s->cap;
    while (cap < need) cap *= 2;
    if (grow((void **)&s->del, first, cap, 1)) return ZVK_ERR_OUT_OF_MEMORY;
    if (sidx == S_CONSTR ? grow((void **)&s->row, first, cap, sizeof(Row))
                         : sidx != S_VAR && grow((void **)&s->body, first, cap, sizeof(Body)))
        return ZVK_ERR_OUT_OF_MEMORY;
    for (int a = 0; a < NUM_ATTRS; a++)
        if (store_of(attrs[a].kind) == sidx && grow(&s->col[a], first, cap, type_size(attrs[a].type)))
            return ZVK_ERR_OUT_OF_MEMORY;
    s->cap = cap;
    s->zero_from = first ? 0 : cap;
    return 0;
}

/* Gives the reserved slots [from, from + num) their defaults, one attribute column at a time,
   except the bodies and the columns that the caller fills itself (the `nfilled` attributes of
   `filled`, and the bodies when `bodies_filled`): large blocks are written once. */
static void store_defaults_but(Store *s, int sidx, int from, int num, int bodies_filled, const int *filled,
                               int nfilled) {
    int zeroed = from >= s->zero_from;
    if (!zeroed) memset(s->del + from, 0, (size_t)num);
    if (s->body && !bodies_filled) {
        if (!zeroed) memset(&s->body[from], 0, (size_t)num * sizeof(Body));
        for (int i = from; i < from + num; i++) s->body[i].resvar = -1;
    }
    if (s->row && !bodies_filled && !zeroed) memset(&s->row[from], 0, (size_t)num * sizeof(Row));
    for (int a = 0; a < NUM_ATTRS; a++) {
        int skip = store_of(attrs[a].kind) != sidx || (zeroed && attrs[a].dflt == 0);
        for (int f = 0; f < nfilled && !skip; f++) skip = filled[f] == a;
        if (skip) continue;
        void *col = s->col[a];
        switch (attrs[a].type) {
        case ZVK_CHAR: memset((char *)col + from, (char)attrs[a].dflt, (size_t)num); break;
        case ZVK_INT:
            for (int i = from; i < from + num; i++) ((int *)col)[i] = (int)attrs[a].dflt;
            break;
        case ZVK_DOUBLE:
            for (int i = from; i < from + num; i++) ((double *)col)[i] = attrs[a].dflt;
            break;
        default: memset((char **)col + from, 0, (size_t)num * sizeof(char *)); /* NULL reads as "" */
        }
    }
}

static void store_defaults(Store *s, int sidx, int from, int num) { store_defaults_but(s, sidx, from, num, 0, NULL, 0); }

/* Prepares slot `total` with defaults; the caller fills it and then bumps total. */
static int store_append(ZVKmodel *m, int sidx) {
    Store *s = &m->st[sidx];
    if (store_reserve(s, sidx, s->total + 1)) return fail(m, ZVK_ERR_OUT_OF_MEMORY, "Out of memory"), -1;
    store_defaults(s, sidx, s->total, 1);
    return s->total;
}

static void free_element(Store *s, int sidx, int i) {
    for (int a = 0; a < NUM_ATTRS; a++)
        if (store_of(attrs[a].kind) == sidx && attrs[a].type == ZVK_STRING) text_free(s, ((char **)s->col[a])[i]);
    if (s->body) body_free(&s->body[i]);
    if (s->row) row_free(&s->row[i]);
}

static void store_compact(Store *s, int sidx) {
    if (s->ndel == 0) { /* nothing moves: millions of pending elements just join */
        s->n = s->total;
        return;
    }
    int j = 0;
    for (int i = 0; i < s->total; i++) {
        if (s->del[i]) {
            free_element(s, sidx, i);
            continue;
        }
        if (i != j) {
            for (int a = 0; a < NUM_ATTRS; a++) {
                if (store_of(attrs[a].kind) != sidx) continue;
                size_t sz = type_size(attrs[a].type);
                memcpy((char *)s->col[a] + (size_t)j * sz, (char *)s->col[a] + (size_t)i * sz, sz);
            }
            if (s->body) s->body[j] = s->body[i];
            if (s->row) s->row[j] = s->row[i];
        }
        s->del[j++] = 0;
    }
    if (j < s->total && s->zero_from < s->total) s->zero_from = s->total; /* moved-from slots */
    s->n = s->total = j;
    s->ndel = 0;
}

static int check_vars(ZVKmodel *m, int num, const int *ind) {
    for (int k = 0; k < num; k++)
        if (ind[k] < 0 || ind[k] >= m->st[S_VAR].n)
            return fail(m, ZVK_ERR_INDEX_OUT_OF_RANGE, "Variable index %d out of range", ind[k]);
    return 0;
}

/* ---- environment and model ---- */

int ZVKloadenv(ZVKenv **envP) {
    COUNT(ZVKloadenv);
    if (!envP) return ZVK_ERR_NULL_ARGUMENT;
    *envP = calloc(1, sizeof(ZVKenv));
    if (!*envP) return ZVK_ERR_OUT_OF_MEMORY;
    (*envP)->head.tag = TAG_ENV;
    return 0;
}

void ZVKfreeenv(ZVKenv *env) {
    COUNT(ZVKfreeenv);
    if (env && env->head.tag == TAG_ENV) free(env);
}

const char *ZVKgetenverrormsg(ZVKenv *env) {
    COUNT(ZVKgetenverrormsg);
    return env ? env->head.msg : "No environment";
}

int ZVKnewmodel(ZVKenv *env, ZVKmodel **modelP, const char *name) {
    COUNT(ZVKnewmodel);
    if (!env) return ZVK_ERR_NULL_ARGUMENT;
    if (env->head.tag != TAG_ENV) return wrong_kind(&env->head, "an environment");
    if (!modelP) return env_fail(env, ZVK_ERR_NULL_ARGUMENT, "NULL model pointer");
    *modelP = NULL;
    ZVKmodel *m = calloc(1, sizeof(ZVKmodel));
    if (!m) return env_fail(env, ZVK_ERR_OUT_OF_MEMORY, "Out of memory");
    m->head.tag = TAG_MODEL;
    for (int a = 0; a < NUM_ATTRS; a++) {
        if (attrs[a].kind != ZVK_KIND_MODEL) continue;
        if (attrs[a].type == ZVK_INT) m->mval[a].i = (int)attrs[a].dflt;
        else if (attrs[a].type == ZVK_DOUBLE) m->mval[a].d = attrs[a].dflt;
    }
    if (name && *name && !(m->mval[A_ModelName].s = dupstr(name))) {
        free(m);
        return env_fail(env, ZVK_ERR_OUT_OF_MEMORY, "Out of memory");
    }
    *modelP = m;
    return 0;
}

void ZVKfreemodel(ZVKmodel *m) {
    COUNT(ZVKfreemodel);
    if (!m || m->head.tag != TAG_MODEL) return;
    for (int sidx = 0; sidx < NUM_STORES; sidx++) {
        Store *s = &m->st[sidx];
        /* column by column: a model of millions of elements goes in one pass over each; the
           texts in blocks go with their blocks */
        for (int a = 0; a < NUM_ATTRS; a++)
            if (store_of(attrs[a].kind) == sidx && attrs[a].type == ZVK_STRING)
                for (int i = 0; i < s->total; i++) {
                    char *t = ((char **)s->col[a])[i];
                    if (t && !block_of(s, t)) free(t);
                }
        for (int b = 0; b < s->ntblocks; b++) free((void *)s->tblocks[b].start);
        free(s->tblocks);
        for (int i = 0; s->body && i < s->total; i++) body_free(&s->body[i]);
        for (int i = 0; s->row && i < s->total; i++) row_free(&s->row[i]);
        for (int a = 0; a < NUM_ATTRS; a++) free(s->col[a]);
        free(s->del), free(s->body), free(s->row);
    }
    body_free(&m->obj);
    for (int a = 0; a < NUM_ATTRS; a++)
        if (attrs[a].kind == ZVK_KIND_MODEL && attrs[a].type == ZVK_STRING) free(m->mval[a].s);
    free(m);
}

const char *ZVKgetmodelerrormsg(ZVKmodel *m) {
    COUNT(ZVKgetmodelerrormsg);
    return m ? m->head.msg : "No model";
}

/* ---- building ---- */

int ZVKaddvar(ZVKmodel *m, double lb, double ub, double obj, char vtype, const char *name) {
    COUNT(ZVKaddvar);
    CHECK_MODEL(m);
    if (isnan(lb) || isnan(ub) || isnan(obj)) return fail(m, ZVK_ERR_INVALID_ARGUMENT, "NaN bound or objective");
    char c[8];
    if (!valid_vtype(vtype))
        return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Invalid variable type %s: expected " VTYPES_TEXT,
                    char_text(vtype, c));
    char *nm = NULL;
    if (name && *name && !(nm = dupstr(name))) return fail(m, ZVK_ERR_OUT_OF_MEMORY, "Out of memory");
    int i = store_append(m, S_VAR);
    if (i < 0) return free(nm), ZVK_ERR_OUT_OF_MEMORY;
    Store *s = &m->st[S_VAR];
    ((double *)s->col[A_LB])[i] = clamp(lb);
    ((double *)s->col[A_UB])[i] = clamp(ub);
    ((double *)s->col[A_Obj])[i] = clamp(obj);
    ((char *)s->col[A_VType])[i] = vtype;
    ((char **)s->col[A_VarName])[i] = nm;
    s->total++;
    m->has_sol = 0;
    return 0;
}

/* Stores a constraint whose body (a Row for a linear one) has been validated and copied; takes
   ownership of it and of nm. */
static int add_body(ZVKmodel *m, int sidx, Body *b, Row *row, int a_rhs, double rhs, int a_sense, char sense,
                    int a_name, char *nm) {
    int i = store_append(m, sidx);
    if (i < 0) {
        if (b) body_free(b);
        else row_free(row);
        return free(nm), ZVK_ERR_OUT_OF_MEMORY;
    }
    Store *s = &m->st[sidx];
    if (b) s->body[i] = *b;
    else s->row[i] = *row;
    if (a_rhs >= 0) ((double *)s->col[a_rhs])[i] = clamp(rhs);
    if (a_sense >= 0) ((char *)s->col[a_sense])[i] = sense;
    ((char **)s->col[a_name])[i] = nm;
    s->total++;
    m->has_sol = 0;
    return 0;
}

static int copy_name(ZVKmodel *m, Body *b, const char *name, char **nm) {
    *nm = NULL;
    if (name && *name && !(*nm = dupstr(name))) {
        body_free(b);
        return fail(m, ZVK_ERR_OUT_OF_MEMORY, "Out of memory");
    }
    return 0;
}

int ZVKaddconstr(ZVKmodel *m, int numnz, const int *vind, const double *vval, char sense, double rhs,
                 const char *name) {
    COUNT(ZVKaddconstr);
    CHECK_MODEL(m);
    if (numnz < 0) return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Negative number of nonzeros %d", numnz);
    if (numnz > 0 && (!vind || !vval)) return fail(m, ZVK_ERR_NULL_ARGUMENT, "NULL coefficient arrays");
    char c[8];
    if (!valid_sense(sense))
        return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Invalid sense %s: expected " SENSES_TEXT, char_text(sense, c));
    if (isnan(rhs)) return fail(m, ZVK_ERR_INVALID_ARGUMENT, "NaN right-hand side");
    int rc = check_vars(m, numnz, vind);
    if (rc) return rc;
    Row row = {.n = numnz};
    char *nm = NULL;
    if ((numnz > 0 && !(row.t = terms_new(numnz))) || (name && *name && !(nm = dupstr(name)))) {
        free(row.t);
        return fail(m, ZVK_ERR_OUT_OF_MEMORY, "Out of memory");
    }
    if (row.t) {
        row.t->users = 1;
        memcpy(row_val(&row), vval, (size_t)numnz * sizeof(double));
        memcpy(row_ind(&row), vind, (size_t)numnz * sizeof(int));
    }
    return add_body(m, S_CONSTR, NULL, &row, A_RHS, rhs, A_Sense, sense, A_ConstrName, nm);
}

int ZVKaddqconstr(ZVKmodel *m, int numlnz, const int *lind, const double *lval, int numqnz, const int *qrow,
                  const int *qcol, const double *qval, char sense, double rhs, const char *name) {
    COUNT(ZVKaddqconstr);
    CHECK_MODEL(m);
    if (numlnz < 0 || numqnz < 0) return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Negative number of nonzeros");
    if ((numlnz > 0 && (!lind || !lval)) || (numqnz > 0 && (!qrow || !qcol || !qval)))
        return fail(m, ZVK_ERR_NULL_ARGUMENT, "NULL coefficient arrays");
    char c[8];
    if (!valid_sense(sense))
        return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Invalid sense %s: expected " SENSES_TEXT, char_text(sense, c));
    if (isnan(rhs)) return fail(m, ZVK_ERR_INVALID_ARGUMENT, "NaN right-hand side");
    int rc, oom = 0;
    if ((rc = check_vars(m, numlnz, lind)) || (rc = check_vars(m, numqnz, qrow)) ||
        (rc = check_vars(m, numqnz, qcol)))
        return rc;
    Body b = {.nlin = numlnz, .nq = numqnz, .resvar = -1};
    b.lind = dup_array(lind, numlnz, sizeof(int), &oom);
    b.lval = dup_array(lval, numlnz, sizeof(double), &oom);
    b.qrow = dup_array(qrow, numqnz, sizeof(int), &oom);
    b.qcol = dup_array(qcol, numqnz, sizeof(int), &oom);
    b.qval = dup_array(qval, numqnz, sizeof(double), &oom);
    if (oom) return body_free(&b), fail(m, ZVK_ERR_OUT_OF_MEMORY, "Out of memory");
    char *nm;
    if ((rc = copy_name(m, &b, name, &nm))) return rc;
    return add_body(m, S_QCONSTR, &b, NULL, A_QCRHS, rhs, A_QCSense, sense, A_QCName, nm);
}

int ZVKaddgenconstrnl(ZVKmodel *m, int resvar, const char *name) {
    COUNT(ZVKaddgenconstrnl);
    CHECK_MODEL(m);
    int rc = check_vars(m, 1, &resvar);
    if (rc) return rc;
    Body b = {.resvar = resvar};
    char *nm;
    if ((rc = copy_name(m, &b, name, &nm))) return rc;
    return add_body(m, S_GEN, &b, NULL, -1, 0.0, -1, 0, A_GenConstrName, nm);
}

static int mark_removal(ZVKmodel *m, int sidx, int num, const int *ind) {
    CHECK_MODEL(m);
    if (num < 0) return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Negative length %d", num);
    if (num > 0 && !ind) return fail(m, ZVK_ERR_NULL_ARGUMENT, "NULL index array");
    Store *s = &m->st[sidx];
    for (int k = 0; k < num; k++)
        if (ind[k] < 0 || ind[k] >= s->n) return fail(m, ZVK_ERR_INDEX_OUT_OF_RANGE, "Index %d out of range", ind[k]);
    for (int k = 0; k < num; k++)
        if (!s->del[ind[k]]) s->del[ind[k]] = 1, s->ndel++;
    if (num > 0) m->has_sol = 0;
    return 0;
}

int ZVKdelvars(ZVKmodel *m, int num, const int *ind) {
    COUNT(ZVKdelvars);
    return mark_removal(m, S_VAR, num, ind);
}

int ZVKdelconstrs(ZVKmodel *m, int num, const int *ind) {
    COUNT(ZVKdelconstrs);
    return mark_removal(m, S_CONSTR, num, ind);
}

int ZVKdelqconstrs(ZVKmodel *m, int num, const int *ind) {
    COUNT(ZVKdelqconstrs);
    return mark_removal(m, S_QCONSTR, num, ind);
}

int ZVKdelgenconstrs(ZVKmodel *m, int num, const int *ind) {
    COUNT(ZVKdelgenconstrs);
    return mark_removal(m, S_GEN, num, ind);
}

int ZVKupdatemodel(ZVKmodel *m) {
    COUNT(ZVKupdatemodel);
    CHECK_MODEL(m);
    int changed = 0;
    for (int sidx = 0; sidx < NUM_STORES; sidx++) changed |= m->st[sidx].ndel || m->st[sidx].total != m->st[sidx].n;
    if (!changed) return 0;
    Store *vs = &m->st[S_VAR];
    int *map = NULL;
    if (vs->ndel) { /* built before anything changes so a failure leaves the model intact */
        /* the objective may name pending additions too, which move down past the removed */
        if (!(map = malloc((size_t)vs->total * sizeof(int)))) return fail(m, ZVK_ERR_OUT_OF_MEMORY, "Out of memory");
        for (int i = 0, j = 0; i < vs->total; i++) map[i] = i < vs->n && vs->del[i] ? -1 : j++;
    }
    for (int sidx = 0; sidx < NUM_STORES; sidx++) store_compact(&m->st[sidx], sidx);
    if (map) {
        for (int i = 0; i < m->st[S_CONSTR].n; i++) row_remap(&m->st[S_CONSTR].row[i], map);
        for (int sidx = S_QCONSTR; sidx < NUM_STORES; sidx++)
            for (int i = 0; i < m->st[sidx].n; i++) body_remap(&m->st[sidx].body[i], map);
        body_remap(&m->obj, map);
        free(map);
    }
    m->has_sol = 0;
    return 0;
}

int ZVKgetconstrrow(ZVKmodel *m, int row, int *numnzP, int *vind, double *vval, int capacity) {
    COUNT(ZVKgetconstrrow);
    CHECK_MODEL(m);
    if (!numnzP) return fail(m, ZVK_ERR_NULL_ARGUMENT, "NULL count pointer");
    Store *s = &m->st[S_CONSTR];
    if (row < 0 || row >= s->n) return fail(m, ZVK_ERR_INDEX_OUT_OF_RANGE, "Constraint index %d out of range", row);
    const Row *r = &s->row[row];
    *numnzP = r->n;
    if (capacity < r->n)
        return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Capacity %d too small for %d nonzeros", capacity, r->n);
    if (r->n > 0 && (!vind || !vval)) return fail(m, ZVK_ERR_NULL_ARGUMENT, "NULL output arrays");
    if (r->n > 0) {
        memcpy(vind, row_ind(r), (size_t)r->n * sizeof(int));
        memcpy(vval, row_val(r), (size_t)r->n * sizeof(double));
    }
    return 0;
}

int ZVKgetqconstr(ZVKmodel *m, int qconstr, int *numlnzP, int *lind, double *lval, int *numqnzP, int *qrow,
                  int *qcol, double *qval, int capacity) {
    COUNT(ZVKgetqconstr);
    CHECK_MODEL(m);
    if (!numlnzP || !numqnzP) return fail(m, ZVK_ERR_NULL_ARGUMENT, "NULL count pointer");
    Store *s = &m->st[S_QCONSTR];
    if (qconstr < 0 || qconstr >= s->n)
        return fail(m, ZVK_ERR_INDEX_OUT_OF_RANGE, "Quadratic constraint index %d out of range", qconstr);
    const Body *b = &s->body[qconstr];
    *numlnzP = b->nlin, *numqnzP = b->nq;
    if (capacity < b->nlin || capacity < b->nq)
        return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Capacity %d too small for %d and %d nonzeros", capacity, b->nlin,
                    b->nq);
    if ((b->nlin > 0 && (!lind || !lval)) || (b->nq > 0 && (!qrow || !qcol || !qval)))
        return fail(m, ZVK_ERR_NULL_ARGUMENT, "NULL output arrays");
    if (b->nlin > 0) {
        memcpy(lind, b->lind, (size_t)b->nlin * sizeof(int));
        memcpy(lval, b->lval, (size_t)b->nlin * sizeof(double));
    }
    if (b->nq > 0) {
        memcpy(qrow, b->qrow, (size_t)b->nq * sizeof(int));
        memcpy(qcol, b->qcol, (size_t)b->nq * sizeof(int));
        memcpy(qval, b->qval, (size_t)b->nq * sizeof(double));
    }
    return 0;
}

/* ---- attribute table queries ---- */

static int lookup(ZVKmodel *m, const char *name, int *aP) {
    if (m->optimizing) return fail(m, ZVK_ERR_OPTIMIZATION_IN_PROGRESS, "Optimization in progress");
    if (!name) return fail(m, ZVK_ERR_NULL_ARGUMENT, "NULL attribute name");
    if ((*aP = find_attr(name)) < 0) return fail(m, ZVK_ERR_UNKNOWN_ATTRIBUTE, "Unknown attribute '%s'", name);
    return 0;
}

int ZVKgetattrinfo(ZVKmodel *m, const char *attrname, int *datatypeP, int *kindP, int *settableP) {
    COUNT(ZVKgetattrinfo);
    CHECK_MODEL(m);
    int a, rc = lookup(m, attrname, &a);
    if (rc) return rc;
    if (datatypeP) *datatypeP = attrs[a].type;
    if (kindP) *kindP = attrs[a].kind;
    if (settableP) *settableP = attrs[a].settable;
    return 0;
}

int ZVKgetnumattributes(ZVKmodel *m) {
    COUNT(ZVKgetnumattributes);
    if (m && m->head.tag != TAG_MODEL) wrong_kind(&m->head, "a model");
    return m && m->head.tag == TAG_MODEL ? NUM_ATTRS : 0;
}

int ZVKgetattrname(ZVKmodel *m, int attrnum, char **attrnameP) {
    COUNT(ZVKgetattrname);
    CHECK_MODEL(m);
    if (m->optimizing) return fail(m, ZVK_ERR_OPTIMIZATION_IN_PROGRESS, "Optimization in progress");
    if (!attrnameP) return fail(m, ZVK_ERR_NULL_ARGUMENT, "NULL name pointer");
    if (attrnum < 0 || attrnum >= NUM_ATTRS)
        return fail(m, ZVK_ERR_INDEX_OUT_OF_RANGE, "Attribute number %d out of range", attrnum);
    *attrnameP = (char *)attrs[attrnum].name;
    return 0;
}

int ZVKprefetchattr(ZVKmodel *m, const char *attrname) {
    COUNT(ZVKprefetchattr);
    CHECK_MODEL(m);
    int a;
    return lookup(m, attrname, &a);
}

/* ---- model attributes ---- */

static int model_io(ZVKmodel *m, const char *name, int type, int set, void *valueP) {
    CHECK_MODEL(m);
    if (!name) return fail(m, ZVK_ERR_NULL_ARGUMENT, "NULL attribute name");
    int a = find_attr(name);
    /* progress figures stay readable while an optimization runs */
    if (m->optimizing && (set || a < 0 || !(attrs[a].flags & F_ASYNC) || attrs[a].type != type))
        return fail(m, ZVK_ERR_OPTIMIZATION_IN_PROGRESS, "Optimization in progress");
    if (a < 0) return fail(m, ZVK_ERR_UNKNOWN_ATTRIBUTE, "Unknown attribute '%s'", name);
    const AttrDef *d = &attrs[a];
    if (d->kind != ZVK_KIND_MODEL)
        return fail(m, ZVK_ERR_TYPE_MISMATCH, "Attribute '%s' is an element attribute, not a model attribute", d->name);
    if (d->type != type)
        return fail(m, ZVK_ERR_TYPE_MISMATCH, "Attribute '%s' is of type %s, not %s", d->name, type_names[d->type],
                    type_names[type]);
    if (set && !d->settable) return fail(m, ZVK_ERR_NOT_SETTABLE, "Attribute '%s' cannot be set", d->name);
    if (!valueP) return fail(m, ZVK_ERR_NULL_ARGUMENT, "NULL value pointer");
    if (!set) {
        if ((d->flags & F_SOL) && !m->has_sol) {
            if (!m->optimizing) return fail(m, ZVK_ERR_DATA_NOT_AVAILABLE, "Unable to retrieve attribute '%s'", d->name);
            *(double *)valueP = ZVK_UNDEFINED;
            return 0;
        }
        switch (a) {
        case A_NumVars: *(int *)valueP = m->st[S_VAR].n; return 0;
        case A_NumConstrs: *(int *)valueP = m->st[S_CONSTR].n; return 0;
        case A_NumQConstrs: *(int *)valueP = m->st[S_QCONSTR].n; return 0;
        case A_NumGenConstrs: *(int *)valueP = m->st[S_GEN].n; return 0;
        case A_NumQNZs: *(int *)valueP = m->obj.nq; return 0;
        case A_Status: *(int *)valueP = m->has_sol ? 2 : 1; return 0;
        default: break;
        }
        if (type == ZVK_INT) *(int *)valueP = m->mval[a].i;
        else if (type == ZVK_DOUBLE) *(double *)valueP = m->mval[a].d;
        else *(char **)valueP = m->mval[a].s ? m->mval[a].s : empty_str;
        return 0;
    }
    if (type == ZVK_STRING) {
        const char *v = *(const char **)valueP;
        if (!v) return fail(m, ZVK_ERR_NULL_ARGUMENT, "NULL value for attribute '%s'", d->name);
        char *copy = dupstr(v);
        if (!copy) return fail(m, ZVK_ERR_OUT_OF_MEMORY, "Out of memory");
        free(m->mval[a].s);
        m->mval[a].s = copy;
        return 0;
    }
    double v = type == ZVK_INT ? *(int *)valueP : *(double *)valueP;
    int rc = check_value(m, a, v);
    if (rc) return rc;
    if (type == ZVK_INT) m->mval[a].i = *(int *)valueP;
    else m->mval[a].d = clamp(v);
    return 0;
}

/* The model attribute accessors of one value type, counted hand-overs to model_io. */
#define MODEL_ACCESSORS(T, TYPE, ctype, valuetype)                           \
    int ZVKget##T##attr(ZVKmodel *m, const char *attrname, ctype *valueP) {  \
        COUNT(ZVKget##T##attr);                                              \
        return model_io(m, attrname, TYPE, 0, valueP);                       \
    }                                                                        \
    int ZVKset##T##attr(ZVKmodel *m, const char *attrname, valuetype value) { \
        COUNT(ZVKset##T##attr);                                              \
        return model_io(m, attrname, TYPE, 1, (void *)&value);               \
    }

MODEL_ACCESSORS(int, ZVK_INT, int, int)
MODEL_ACCESSORS(dbl, ZVK_DOUBLE, double, double)
MODEL_ACCESSORS(str, ZVK_STRING, char *, const char *)
#undef MODEL_ACCESSORS

/* ---- element attributes: single elements go through the list path with len 1 ---- */

static int elem_io(ZVKmodel *m, const char *name, int type, int set, int len, const int *ind, void *values) {
    CHECK_MODEL(m);
    int a, rc = lookup(m, name, &a);
    if (rc) return rc;
    const AttrDef *d = &attrs[a];
    if (d->kind == ZVK_KIND_MODEL)
        return fail(m, ZVK_ERR_TYPE_MISMATCH, "Attribute '%s' is a model attribute, not an element attribute", d->name);
    if (d->type != type)
        return fail(m, ZVK_ERR_TYPE_MISMATCH, "Attribute '%s' is of type %s, not %s", d->name, type_names[d->type],
                    type_names[type]);
    if (set && !d->settable) return fail(m, ZVK_ERR_NOT_SETTABLE, "Attribute '%s' cannot be set", d->name);
    if (len < 0) return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Negative length %d", len);
    if (len > 0 && (!ind || !values)) return fail(m, ZVK_ERR_NULL_ARGUMENT, "NULL index or value array");
    if (!set && (d->flags & F_SOL) && !m->has_sol)
        return fail(m, ZVK_ERR_DATA_NOT_AVAILABLE, "Unable to retrieve attribute '%s'", d->name);
    Store *s = &m->st[store_of(d->kind)];
    for (int k = 0; k < len; k++)
        if (ind[k] < 0 || ind[k] >= s->n)
            return fail(m, ZVK_ERR_INDEX_OUT_OF_RANGE, "Index %d out of range for attribute '%s'", ind[k], d->name);
    void *col = s->col[a];

    if (!set) {
        for (int k = 0; k < len; k++) {
            int i = ind[k];
            switch (type) {
            case ZVK_CHAR: ((char *)values)[k] = ((char *)col)[i]; break;
            case ZVK_INT: ((int *)values)[k] = ((int *)col)[i]; break;
            case ZVK_DOUBLE: ((double *)values)[k] = ((double *)col)[i]; break;
            default: {
                char *str = ((char **)col)[i];
                ((char **)values)[k] = str ? str : empty_str;
            }
            }
        }
        return 0;
    }

    if (type == ZVK_STRING) {
        char *const *sv = values;
        for (int k = 0; k < len; k++)
            if (!sv[k]) return fail(m, ZVK_ERR_NULL_ARGUMENT, "NULL value for attribute '%s'", d->name);
        if (len == 0) return 0;
        char **copies = calloc((size_t)len, sizeof(char *));
        int oom = !copies;
        for (int k = 0; k < len && !oom; k++) oom = !(copies[k] = dupstr(sv[k]));
        if (oom) {
            for (int k = 0; copies && k < len; k++) free(copies[k]);
            free(copies);
            return fail(m, ZVK_ERR_OUT_OF_MEMORY, "Out of memory");
        }
        for (int k = 0; k < len; k++) {
            text_free(s, ((char **)col)[ind[k]]);
            ((char **)col)[ind[k]] = copies[k];
        }
        free(copies);
        return 0;
    }

    for (int k = 0; k < len; k++) {
        double v = type == ZVK_CHAR ? ((const char *)values)[k]
                   : type == ZVK_INT ? ((const int *)values)[k]
                                     : ((const double *)values)[k];
        if ((rc = check_value(m, a, v))) return rc;
    }
    for (int k = 0; k < len; k++) {
        int i = ind[k];
        if (type == ZVK_CHAR) ((char *)col)[i] = ((const char *)values)[k];
        else if (type == ZVK_INT) ((int *)col)[i] = ((const int *)values)[k];
        else ((double *)col)[i] = clamp(((const double *)values)[k]);
    }
    return 0;
}

/* The element and list accessors of one value type: each counts its call and hands over to elem_io. */
#define ELEMENT_ACCESSORS(T, TYPE, ctype, valuetype)                                                         \
    int ZVKget##T##attrelement(ZVKmodel *m, const char *attrname, int element, ctype *valueP) {               \
        COUNT(ZVKget##T##attrelement);                                                                        \
        return elem_io(m, attrname, TYPE, 0, 1, &element, valueP);                                            \
    }                                                                                                         \
    int ZVKset##T##attrelement(ZVKmodel *m, const char *attrname, int element, valuetype value) {             \
        COUNT(ZVKset##T##attrelement);                                                                        \
        return elem_io(m, attrname, TYPE, 1, 1, &element, (void *)&value);                                    \
    }                                                                                                         \
    int ZVKget##T##attrlist(ZVKmodel *m, const char *attrname, int len, const int *ind, ctype *values) {      \
        COUNT(ZVKget##T##attrlist);                                                                           \
        return elem_io(m, attrname, TYPE, 0, len, ind, values);                                               \
    }                                                                                                         \
    int ZVKset##T##attrlist(ZVKmodel *m, const char *attrname, int len, const int *ind, ctype const *values) { \
        COUNT(ZVKset##T##attrlist);                                                                           \
        return elem_io(m, attrname, TYPE, 1, len, ind, (void *)values);                                       \
    }

ELEMENT_ACCESSORS(char, ZVK_CHAR, char, char)
ELEMENT_ACCESSORS(int, ZVK_INT, int, int)
ELEMENT_ACCESSORS(dbl, ZVK_DOUBLE, double, double)
ELEMENT_ACCESSORS(str, ZVK_STRING, char *, const char *)
#undef ELEMENT_ACCESSORS

/* ---- test hooks ---- */

int ZVK_test_setoptimizing(ZVKmodel *m, int flag) {
    COUNT(ZVK_test_setoptimizing);
    CHECK_MODEL(m);
    m->optimizing = flag != 0;
    return 0;
}

int ZVK_test_loadsolution(ZVKmodel *m, int nvars, const double *x, double objval) {
    COUNT(ZVK_test_loadsolution);
    CHECK_MODEL(m);
    Store *vs = &m->st[S_VAR], *cs = &m->st[S_CONSTR], *qs = &m->st[S_QCONSTR];
    if (nvars != vs->n)
        return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Solution has %d values but the model has %d variables", nvars, vs->n);
    if (nvars > 0 && !x) return fail(m, ZVK_ERR_NULL_ARGUMENT, "NULL solution array");
    for (int i = 0; i < vs->n; i++) ((double *)vs->col[A_X])[i] = x[i], ((double *)vs->col[A_RC])[i] = 0.0;
    for (int i = 0; i < cs->n; i++) ((double *)cs->col[A_Pi])[i] = 0.0, ((double *)cs->col[A_Slack])[i] = 0.0;
    for (int i = 0; i < qs->n; i++) ((double *)qs->col[A_QCPi])[i] = 0.0, ((double *)qs->col[A_QCSlack])[i] = 0.0;
    m->mval[A_ObjVal].d = m->mval[A_ObjBound].d = m->mval[A_ObjBoundC].d = objval;
    m->has_sol = 1;
    return 0;
}

long long ZVK_test_callcount(const char *funcname) {
    if (!funcname) return -1;
    for (int f = 0; f < FN_COUNT; f++)
        if (strcmp(fn_names[f], funcname) == 0) return atomic_load_explicit(&calls[f], memory_order_relaxed);
    return -1;
}

void ZVK_test_resetcounts(void) {
    for (int f = 0; f < FN_COUNT; f++) atomic_store_explicit(&calls[f], 0, memory_order_relaxed);
}

/* ---- bulk variable addition ---- */

/* Adds num variables in one call, all or none; a null array gives every variable the default
   (lb 0, ub infinity, obj 0, type 'C', no name). */
int ZVKaddvars(ZVKmodel *m, int num, const double *lb, const double *ub, const double *obj, const char *vtypes,
               const char *const *names) {
    COUNT(ZVKaddvars);
    CHECK_MODEL(m);
    if (num < 0) return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Negative number of variables %d", num);
    for (int k = 0; k < num; k++) {
        if ((lb && isnan(lb[k])) || (ub && isnan(ub[k])) || (obj && isnan(obj[k])))
            return fail(m, ZVK_ERR_INVALID_ARGUMENT, "NaN bound or objective");
        char c[8];
        if (vtypes && !valid_vtype(vtypes[k]))
            return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Invalid variable type %s: expected " VTYPES_TEXT,
                        char_text(vtypes[k], c));
    }
    if (num == 0) return 0;
    Store *s = &m->st[S_VAR];
    if (num > (1 << 28) - s->total || store_reserve(s, S_VAR, s->total + num))
        return fail(m, ZVK_ERR_OUT_OF_MEMORY, "Out of memory");
    int first = s->total;
    if (names_copy(s, names, num, (char **)s->col[A_VarName] + first, first >= s->zero_from))
        return fail(m, ZVK_ERR_OUT_OF_MEMORY, "Out of memory");
    /* the columns given are written once, by the loop below */
    int filled[5] = {A_VarName}, nfilled = 1;
    if (lb) filled[nfilled++] = A_LB;
    if (ub) filled[nfilled++] = A_UB;
    if (obj) filled[nfilled++] = A_Obj;
    if (vtypes) filled[nfilled++] = A_VType;
    store_defaults_but(s, S_VAR, first, num, 0, filled, nfilled); /* the space is reserved */
    /* column by column, each a loop that vectorises */
    double *lbc = (double *)s->col[A_LB] + first, *ubc = (double *)s->col[A_UB] + first,
           *objc = (double *)s->col[A_Obj] + first;
    for (int k = 0; lb && k < num; k++) lbc[k] = clamp(lb[k]);
    for (int k = 0; ub && k < num; k++) ubc[k] = clamp(ub[k]);
    for (int k = 0; obj && k < num; k++) objc[k] = clamp(obj[k]);
    if (vtypes) memcpy((char *)s->col[A_VType] + first, vtypes, (size_t)num);
    s->total += num;
    m->has_sol = 0;
    return 0;
}

/* ---- bulk constraint addition ---- */

/* Whether the entries ind[0, nnz) all lie in a column map of ncolmap entries; the culprit is named on
   failure. Branch-free, so that it vectorises. */
static int check_mapped(ZVKmodel *m, int nnz, const int *ind, int ncolmap) {
    int outside = 0;
    for (int k = 0; k < nnz; k++) outside |= (unsigned)ind[k] >= (unsigned)ncolmap;
    for (int k = 0; outside && k < nnz; k++)
        if (ind[k] < 0 || ind[k] >= ncolmap)
            return fail(m, ZVK_ERR_INDEX_OUT_OF_RANGE, "Column map entry %d out of range", ind[k]);
    return 0;
}

/* The terms of n entries of ind: colmap[ind[k]] when there is a map (of ncolmap entries), else
   ind[k] itself. Nonzero when some entry lies outside the map: it is not read through it, and
   the caller refuses the call, so that the entries are read once for both jobs. */
static int copy_columns(int *dst, const int *ind, int n, const int *colmap, int ncolmap) {
    if (!colmap) {
        if (n) memcpy(dst, ind, (size_t)n * sizeof(int));
        return 0;
    }
    int outside = 0;
    for (int k = 0; k < n; k++) {
        unsigned i = (unsigned)ind[k], in = i < (unsigned)ncolmap;
        outside |= !in;
        dst[k] = colmap[in ? i : 0];
    }
    return outside;
}

/* Adds numrows linear constraints in one call, all or none: row r holds the nonzeros
   [beg[r], beg[r+1]) of ind and val (beg32 or beg64 gives them), each naming the variable
   colmap[ind[k]] when `mapped` (a column map of ncolmap entries), else ind[k] itself; a null names array
   leaves every row unnamed. */
static int add_constrs(ZVKmodel *m, int numrows, const int *beg32, const long long *beg64, const int *ind,
                       const double *val, int mapped, int ncolmap, const int *colmap, const char *senses,
                       const double *rhs, const char *const *names) {
    CHECK_MODEL(m);
    if (numrows < 0) return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Negative number of constraints %d", numrows);
    if (numrows == 0) return 0;
    if ((!beg32 && !beg64) || !senses || !rhs) return fail(m, ZVK_ERR_NULL_ARGUMENT, "NULL row arrays");
#define BEG(r) (beg32 ? (long long)beg32[r] : beg64[r])
    if (BEG(0) != 0) return fail(m, ZVK_ERR_INVALID_ARGUMENT, "First row starts at %lld, not 0", BEG(0));
    for (int r = 0; r < numrows; r++) {
        if (BEG(r + 1) < BEG(r)) return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Row %d has a negative length", r);
        char c[8];
        if (!valid_sense(senses[r]))
            return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Invalid sense %s: expected " SENSES_TEXT,
                        char_text(senses[r], c));
        if (isnan(rhs[r])) return fail(m, ZVK_ERR_INVALID_ARGUMENT, "NaN right-hand side");
    }
    if (BEG(numrows) > INT_MAX) return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Too many nonzeros");
    int nnz = (int)BEG(numrows), rc;
    if ((nnz > 0 && (!ind || !val)) || (mapped && ncolmap > 0 && !colmap))
        return fail(m, ZVK_ERR_NULL_ARGUMENT, "NULL coefficient arrays");
    if (mapped && ncolmap < 0) return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Negative column map size %d", ncolmap);
    if ((rc = mapped ? check_vars(m, ncolmap, colmap) : check_vars(m, nnz, ind))) return rc;
    /* with no map every entry is outside it; else they are checked as they are copied */
    if (mapped && !ncolmap && (rc = check_mapped(m, nnz, ind, ncolmap))) return rc;
    Store *s = &m->st[S_CONSTR];
    if (numrows > (1 << 28) - s->total || store_reserve(s, S_CONSTR, s->total + numrows))
        return fail(m, ZVK_ERR_OUT_OF_MEMORY, "Out of memory");
    /* the rows' nonzeros go into one block that the rows share: one allocation per call */
    Terms *block = NULL;
    int first = s->total;
    if (nnz > 0 && !(block = terms_new(nnz))) return fail(m, ZVK_ERR_OUT_OF_MEMORY, "Out of memory");
    if (block) {
        Row all = {.t = block};
        if (copy_columns(row_ind(&all), ind, nnz, mapped ? colmap : NULL, ncolmap)) {
            free(block);
            return check_mapped(m, nnz, ind, ncolmap);
        }
        memcpy(row_val(&all), val, (size_t)nnz * sizeof(double));
    }
    if (names_copy(s, names, numrows, (char **)s->col[A_ConstrName] + first, first >= s->zero_from)) {
        free(block);
        return fail(m, ZVK_ERR_OUT_OF_MEMORY, "Out of memory");
    }
    static const int filled[] = {A_RHS, A_Sense, A_ConstrName};
    store_defaults_but(s, S_CONSTR, first, numrows, 1, filled, 3); /* the space is reserved */
    double *rhsc = s->col[A_RHS];
    char *sensec = s->col[A_Sense];
    long users = 0; /* the rows that hold the block: it goes with the last of them */
    for (int r = 0; r < numrows; r++) {
        int i = first + r, at = (int)BEG(r), len = (int)BEG(r + 1) - at;
        users += len > 0;
        s->row[i] = (Row){.t = len > 0 ? block : NULL, .at = at, .n = len};
        rhsc[i] = clamp(rhs[r]);
        sensec[i] = senses[r];
    }
#undef BEG
    if (block) block->users = users;
    s->total += numrows;
    m->has_sol = 0;
    return 0;
}

int ZVKaddconstrs(ZVKmodel *m, int numrows, const int *beg, const int *ind, const double *val, const char *senses,
                  const double *rhs, const char *const *names) {
    COUNT(ZVKaddconstrs);
    return add_constrs(m, numrows, beg, NULL, ind, val, 0, 0, NULL, senses, rhs, names);
}

int ZVKaddconstrsmapped(ZVKmodel *m, int numrows, const long long *beg, const int *ind, const double *val,
                        int ncolmap, const int *colmap, const char *senses, const double *rhs,
                        const char *const *names) {
    COUNT(ZVKaddconstrsmapped);
    return add_constrs(m, numrows, NULL, beg, ind, val, 1, ncolmap, colmap, senses, rhs, names);
}

/* Adds numrows quadratic constraints in one call, all or none: row r holds the linear nonzeros
   [lbeg[r], lbeg[r+1]) of lind/lval and the quadratic ones [qbeg[r], qbeg[r+1]) of qrow/qcol/qval
   (the 32-bit or the 64-bit starts give them). With `mapped`, lind names the variables of the
   column map lmap (nlmap entries) and qrow/qcol those of qmap; a null names array leaves every
   row unnamed. */
static int add_qconstrs(ZVKmodel *m, int numrows, const int *lbeg32, const long long *lbeg64, const int *lind,
                        const double *lval, const int *qbeg32, const long long *qbeg64, const int *qrow,
                        const int *qcol, const double *qval, int mapped, int nlmap, const int *lmap, int nqmap,
                        const int *qmap, const char *senses, const double *rhs, const char *const *names) {
    CHECK_MODEL(m);
    if (numrows < 0) return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Negative number of constraints %d", numrows);
    if (numrows == 0) return 0;
    if ((!lbeg32 && !lbeg64) || (!qbeg32 && !qbeg64) || !senses || !rhs)
        return fail(m, ZVK_ERR_NULL_ARGUMENT, "NULL row arrays");
#define LBEG(r) (lbeg32 ? (long long)lbeg32[r] : lbeg64[r])
#define QBEG(r) (qbeg32 ? (long long)qbeg32[r] : qbeg64[r])
    if (LBEG(0) != 0 || QBEG(0) != 0) return fail(m, ZVK_ERR_INVALID_ARGUMENT, "First row does not start at 0");
    for (int r = 0; r < numrows; r++) {
        if (LBEG(r + 1) < LBEG(r) || QBEG(r + 1) < QBEG(r))
            return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Row %d has a negative length", r);
        char c[8];
        if (!valid_sense(senses[r]))
            return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Invalid sense %s: expected " SENSES_TEXT,
                        char_text(senses[r], c));
        if (isnan(rhs[r])) return fail(m, ZVK_ERR_INVALID_ARGUMENT, "NaN right-hand side");
    }
    if (LBEG(numrows) > INT_MAX || QBEG(numrows) > INT_MAX)
        return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Too many nonzeros");
    int nl = (int)LBEG(numrows), nq = (int)QBEG(numrows), rc;
    if ((nl > 0 && (!lind || !lval)) || (nq > 0 && (!qrow || !qcol || !qval)) ||
        (mapped && ((nlmap > 0 && !lmap) || (nqmap > 0 && !qmap))))
        return fail(m, ZVK_ERR_NULL_ARGUMENT, "NULL coefficient arrays");
    if (mapped && (nlmap < 0 || nqmap < 0))
        return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Negative column map size");
    if (mapped ? (rc = check_vars(m, nlmap, lmap)) || (rc = check_vars(m, nqmap, qmap)) ||
                     (rc = check_mapped(m, nl, lind, nlmap)) || (rc = check_mapped(m, nq, qrow, nqmap)) ||
                     (rc = check_mapped(m, nq, qcol, nqmap))
               : (rc = check_vars(m, nl, lind)) || (rc = check_vars(m, nq, qrow)) || (rc = check_vars(m, nq, qcol)))
        return rc;
    Store *s = &m->st[S_QCONSTR];
    if (numrows > (1 << 28) - s->total || store_reserve(s, S_QCONSTR, s->total + numrows))
        return fail(m, ZVK_ERR_OUT_OF_MEMORY, "Out of memory");
    /* every row's terms go into one block that the rows share: one allocation per call */
    long *block = NULL;
    size_t nnz = (size_t)nl + (size_t)nq;
    int first = s->total,
        oom = nnz > 0 &&
              !(block = malloc(sizeof(long) + nnz * sizeof(double) + ((size_t)nl + 2 * (size_t)nq) * sizeof(int)));
    if (oom || names_copy(s, names, numrows, (char **)s->col[A_QCName] + first, first >= s->zero_from)) {
        free(block);
        return fail(m, ZVK_ERR_OUT_OF_MEMORY, "Out of memory");
    }
    double *blval = block ? (double *)(block + 1) : NULL, *bqval = blval ? blval + nl : NULL;
    int *blind = bqval ? (int *)(bqval + nq) : NULL, *bqrow = blind ? blind + nl : NULL;
    int *bqcol = bqrow ? bqrow + nq : NULL;
    if (block) {
        *block = 0;
        if (nl) memcpy(blval, lval, (size_t)nl * sizeof(double));
        if (nq) memcpy(bqval, qval, (size_t)nq * sizeof(double));
        /* checked above */
        copy_columns(blind, lind, nl, mapped ? lmap : NULL, nlmap);
        copy_columns(bqrow, qrow, nq, mapped ? qmap : NULL, nqmap);
        copy_columns(bqcol, qcol, nq, mapped ? qmap : NULL, nqmap);
    }
    static const int filled[] = {A_QCName};
    store_defaults_but(s, S_QCONSTR, first, numrows, 0, filled, 1); /* the space is reserved */
    for (int r = 0; r < numrows; r++) {
        int i = first + r, la = (int)LBEG(r), qa = (int)QBEG(r);
        int ln = (int)LBEG(r + 1) - la, qn = (int)QBEG(r + 1) - qa;
        Body *b = &s->body[i];
        b->nlin = ln, b->nq = qn;
        if (ln > 0) b->lind = blind + la, b->lval = blval + la;
        if (qn > 0) b->qrow = bqrow + qa, b->qcol = bqcol + qa, b->qval = bqval + qa;
        if (ln > 0 || qn > 0) b->shared = block, ++*block;
        ((double *)s->col[A_QCRHS])[i] = clamp(rhs[r]);
        ((char *)s->col[A_QCSense])[i] = senses[r];
    }
#undef LBEG
#undef QBEG
    if (block && *block == 0) free(block);
    s->total += numrows;
    m->has_sol = 0;
    return 0;
}

int ZVKaddqconstrs(ZVKmodel *m, int numrows, const int *lbeg, const int *lind, const double *lval, const int *qbeg,
                   const int *qrow, const int *qcol, const double *qval, const char *senses, const double *rhs,
                   const char *const *names) {
    COUNT(ZVKaddqconstrs);
    return add_qconstrs(m, numrows, lbeg, NULL, lind, lval, qbeg, NULL, qrow, qcol, qval, 0, 0, NULL, 0, NULL, senses,
                        rhs, names);
}

int ZVKaddqconstrsmapped(ZVKmodel *m, int numrows, const long long *lbeg, const int *lind, const double *lval,
                         int nlmap, const int *lmap, const long long *qbeg, const int *qrow, const int *qcol,
                         const double *qval, int nqmap, const int *qmap, const char *senses, const double *rhs,
                         const char *const *names) {
    COUNT(ZVKaddqconstrsmapped);
    return add_qconstrs(m, numrows, NULL, lbeg, lind, lval, NULL, qbeg, qrow, qcol, qval, 1, nlmap, lmap, nqmap, qmap,
                        senses, rhs, names);
}

/* ---- objective ---- */

/* The objective may name every variable, those that await the update included. */
static int check_objvars(ZVKmodel *m, int num, const int *ind) {
    for (int k = 0; k < num; k++)
        if (ind[k] < 0 || ind[k] >= m->st[S_VAR].total)
            return fail(m, ZVK_ERR_INDEX_OUT_OF_RANGE, "Variable index %d out of range", ind[k]);
    return 0;
}

/* Replaces the objective, all or nothing: sense (1 minimize, -1 maximize, 0 as it is), constant,
   linear coefficients (terms of one column add up) and quadratic terms. Indices may name
   variables that await the update; terms of variables removed then vanish. */
int ZVKsetobjective(ZVKmodel *m, int sense, double constant, int numlnz, const int *lind, const double *lval,
                    int numqnz, const int *qrow, const int *qcol, const double *qval) {
    COUNT(ZVKsetobjective);
    CHECK_MODEL(m);
    if (sense != 0 && sense != 1 && sense != -1) return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Invalid objective sense %d", sense);
    if (isnan(constant)) return fail(m, ZVK_ERR_INVALID_ARGUMENT, "NaN objective constant");
    if (numlnz < 0 || numqnz < 0) return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Negative number of nonzeros");
    if ((numlnz > 0 && (!lind || !lval)) || (numqnz > 0 && (!qrow || !qcol || !qval)))
        return fail(m, ZVK_ERR_NULL_ARGUMENT, "NULL coefficient arrays");
    Store *vs = &m->st[S_VAR];
    int rc;
    if ((rc = check_objvars(m, numlnz, lind)) || (rc = check_objvars(m, numqnz, qrow)) ||
        (rc = check_objvars(m, numqnz, qcol)))
        return rc;
    for (int k = 0; k < numlnz; k++)
        if (isnan(lval[k])) return fail(m, ZVK_ERR_INVALID_ARGUMENT, "NaN objective coefficient");
    for (int k = 0; k < numqnz; k++)
        if (isnan(qval[k])) return fail(m, ZVK_ERR_INVALID_ARGUMENT, "NaN objective coefficient");
    int oom = 0;
    Body q = {.nq = numqnz, .resvar = -1};
    q.qrow = dup_array(qrow, numqnz, sizeof(int), &oom);
    q.qcol = dup_array(qcol, numqnz, sizeof(int), &oom);
    q.qval = dup_array(qval, numqnz, sizeof(double), &oom);
    if (oom) return body_free(&q), fail(m, ZVK_ERR_OUT_OF_MEMORY, "Out of memory");
    body_free(&m->obj);
    m->obj = q;
    double *obj = vs->col[A_Obj];
    for (int i = 0; i < vs->total; i++) obj[i] = 0.0;
    for (int k = 0; k < numlnz; k++) obj[lind[k]] = clamp(obj[lind[k]] + lval[k]);
    m->mval[A_ObjCon].d = clamp(constant);
    if (sense) m->mval[A_ModelSense].i = sense;
    m->has_sol = 0;
    return 0;
}

int ZVKgetq(ZVKmodel *m, int *numqnzP, int *qrow, int *qcol, double *qval, int capacity) {
    COUNT(ZVKgetq);
    CHECK_MODEL(m);
    if (!numqnzP) return fail(m, ZVK_ERR_NULL_ARGUMENT, "NULL count pointer");
    const Body *q = &m->obj;
    *numqnzP = q->nq;
    if (capacity < q->nq) return fail(m, ZVK_ERR_INVALID_ARGUMENT, "Capacity %d too small for %d terms", capacity, q->nq);
    if (q->nq > 0 && (!qrow || !qcol || !qval)) return fail(m, ZVK_ERR_NULL_ARGUMENT, "NULL output arrays");
    if (q->nq > 0) {
        memcpy(qrow, q->qrow, (size_t)q->nq * sizeof(int));
        memcpy(qcol, q->qcol, (size_t)q->nq * sizeof(int));
        memcpy(qval, q->qval, (size_t)q->nq * sizeof(double));
    }
    return 0;
}
