/* Public C interface of libzarvik120: models of variables and constraints with an attribute table. */
#ifndef ZARVIK_H
#define ZARVIK_H

#if defined(__GNUC__)
#define ZVK_API __attribute__((visibility("default")))
#else
#define ZVK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZVKenv ZVKenv;
typedef struct ZVKmodel ZVKmodel;

#define ZVK_ERR_OUT_OF_MEMORY            7001
#define ZVK_ERR_NULL_ARGUMENT            7002
#define ZVK_ERR_INVALID_ARGUMENT         7003
#define ZVK_ERR_UNKNOWN_ATTRIBUTE        7004
#define ZVK_ERR_DATA_NOT_AVAILABLE       7005
#define ZVK_ERR_INDEX_OUT_OF_RANGE       7006
#define ZVK_ERR_NOT_IN_MODEL             7007
#define ZVK_ERR_OPTIMIZATION_IN_PROGRESS 7008
#define ZVK_ERR_NOT_SETTABLE             7009
#define ZVK_ERR_TYPE_MISMATCH            7010

#define ZVK_CHAR   0
#define ZVK_INT    1
#define ZVK_DOUBLE 2
#define ZVK_STRING 3

#define ZVK_KIND_MODEL     0
#define ZVK_KIND_VAR       1
#define ZVK_KIND_CONSTR    2
#define ZVK_KIND_QCONSTR   4
#define ZVK_KIND_GENCONSTR 5

#define ZVK_INFINITY  1e100
#define ZVK_UNDEFINED 1e101

/* Environment and model */
ZVK_API int ZVKloadenv(ZVKenv **envP);
ZVK_API void ZVKfreeenv(ZVKenv *env);
ZVK_API const char *ZVKgetenverrormsg(ZVKenv *env);
ZVK_API int ZVKnewmodel(ZVKenv *env, ZVKmodel **modelP, const char *name);
ZVK_API void ZVKfreemodel(ZVKmodel *model);
ZVK_API const char *ZVKgetmodelerrormsg(ZVKmodel *model);

/* Building; additions and removals take effect at the next ZVKupdatemodel */
ZVK_API int ZVKaddvar(ZVKmodel *model, double lb, double ub, double obj, char vtype, const char *name);
ZVK_API int ZVKaddconstr(ZVKmodel *model, int numnz, const int *vind, const double *vval,
                         char sense, double rhs, const char *name);
ZVK_API int ZVKaddqconstr(ZVKmodel *model, int numlnz, const int *lind, const double *lval,
                          int numqnz, const int *qrow, const int *qcol, const double *qval,
                          char sense, double rhs, const char *name);
ZVK_API int ZVKaddgenconstrnl(ZVKmodel *model, int resvar, const char *name);
ZVK_API int ZVKdelvars(ZVKmodel *model, int num, const int *ind);
ZVK_API int ZVKdelconstrs(ZVKmodel *model, int num, const int *ind);
ZVK_API int ZVKdelqconstrs(ZVKmodel *model, int num, const int *ind);
ZVK_API int ZVKdelgenconstrs(ZVKmodel *model, int num, const int *ind);
ZVK_API int ZVKupdatemodel(ZVKmodel *model);
ZVK_API int ZVKgetconstrrow(ZVKmodel *model, int row, int *numnzP, int *vind, double *vval, int capacity);

/* Attribute table */
ZVK_API int ZVKgetattrinfo(ZVKmodel *model, const char *attrname, int *datatypeP, int *kindP, int *settableP);
ZVK_API int ZVKgetnumattributes(ZVKmodel *model); /* a count, not an error code */
ZVK_API int ZVKgetattrname(ZVKmodel *model, int attrnum, char **attrnameP);
ZVK_API int ZVKprefetchattr(ZVKmodel *model, const char *attrname);

/* Model attributes */
ZVK_API int ZVKgetintattr(ZVKmodel *model, const char *attrname, int *valueP);
ZVK_API int ZVKsetintattr(ZVKmodel *model, const char *attrname, int value);
ZVK_API int ZVKgetdblattr(ZVKmodel *model, const char *attrname, double *valueP);
ZVK_API int ZVKsetdblattr(ZVKmodel *model, const char *attrname, double value);
ZVK_API int ZVKgetstrattr(ZVKmodel *model, const char *attrname, char **valueP);
ZVK_API int ZVKsetstrattr(ZVKmodel *model, const char *attrname, const char *value);

/* Element attributes, one element */
ZVK_API int ZVKgetcharattrelement(ZVKmodel *model, const char *attrname, int element, char *valueP);
ZVK_API int ZVKsetcharattrelement(ZVKmodel *model, const char *attrname, int element, char value);
ZVK_API int ZVKgetintattrelement(ZVKmodel *model, const char *attrname, int element, int *valueP);
ZVK_API int ZVKsetintattrelement(ZVKmodel *model, const char *attrname, int element, int value);
ZVK_API int ZVKgetdblattrelement(ZVKmodel *model, const char *attrname, int element, double *valueP);
ZVK_API int ZVKsetdblattrelement(ZVKmodel *model, const char *attrname, int element, double value);
ZVK_API int ZVKgetstrattrelement(ZVKmodel *model, const char *attrname, int element, char **valueP);
ZVK_API int ZVKsetstrattrelement(ZVKmodel *model, const char *attrname, int element, const char *value);

/* Element attributes, many elements at once; all-or-nothing */
ZVK_API int ZVKgetcharattrlist(ZVKmodel *model, const char *attrname, int len, const int *ind, char *values);
ZVK_API int ZVKsetcharattrlist(ZVKmodel *model, const char *attrname, int len, const int *ind, const char *values);
ZVK_API int ZVKgetintattrlist(ZVKmodel *model, const char *attrname, int len, const int *ind, int *values);
ZVK_API int ZVKsetintattrlist(ZVKmodel *model, const char *attrname, int len, const int *ind, const int *values);
ZVK_API int ZVKgetdblattrlist(ZVKmodel *model, const char *attrname, int len, const int *ind, double *values);
ZVK_API int ZVKsetdblattrlist(ZVKmodel *model, const char *attrname, int len, const int *ind, const double *values);
ZVK_API int ZVKgetstrattrlist(ZVKmodel *model, const char *attrname, int len, const int *ind, char **values);
ZVK_API int ZVKsetstrattrlist(ZVKmodel *model, const char *attrname, int len, const int *ind, char *const *values);

/* Test hooks: not part of the solver interface proper */
ZVK_API int ZVK_test_setoptimizing(ZVKmodel *model, int flag);
ZVK_API int ZVK_test_loadsolution(ZVKmodel *model, int nvars, const double *x, double objval);
ZVK_API long long ZVK_test_callcount(const char *funcname); /* -1 for a name that is not counted */
ZVK_API void ZVK_test_resetcounts(void);

/* Bulk building: num variables in one call, all or none; a null array means defaults */
ZVK_API int ZVKaddvars(ZVKmodel *model, int num, const double *lb, const double *ub, const double *obj,
                       const char *vtypes, const char *const *names);
/* numrows linear constraints in one call, all or none; row r holds the nonzeros [beg[r], beg[r+1]) */
ZVK_API int ZVKaddconstrs(ZVKmodel *model, int numrows, const int *beg, const int *ind, const double *val,
                          const char *senses, const double *rhs, const char *const *names);

/* The same with row r's nonzeros [beg[r], beg[r+1]) naming the variables colmap[ind[k]] of a column map
   of ncolmap entries: rows built over a set of variables go to the library as they are */
ZVK_API int ZVKaddconstrsmapped(ZVKmodel *model, int numrows, const long long *beg, const int *ind,
                                const double *val, int ncolmap, const int *colmap, const char *senses,
                                const double *rhs, const char *const *names);

/* numrows quadratic constraints in one call, all or none; row r holds the linear nonzeros
   [lbeg[r], lbeg[r+1]) and the quadratic ones [qbeg[r], qbeg[r+1]) */
ZVK_API int ZVKaddqconstrs(ZVKmodel *model, int numrows, const int *lbeg, const int *lind, const double *lval,
                           const int *qbeg, const int *qrow, const int *qcol, const double *qval, const char *senses,
                           const double *rhs, const char *const *names);
/* The same with 64-bit row starts, lind naming the variables lmap[lind[k]] of a column map of nlmap
   entries and qrow/qcol those of qmap (nqmap entries): rows built over sets of variables go to the
   library as they are */
ZVK_API int ZVKaddqconstrsmapped(ZVKmodel *model, int numrows, const long long *lbeg, const int *lind,
                                 const double *lval, int nlmap, const int *lmap, const long long *qbeg,
                                 const int *qrow, const int *qcol, const double *qval, int nqmap, const int *qmap,
                                 const char *senses, const double *rhs, const char *const *names);
/* One quadratic constraint's linear and quadratic terms, when capacity holds each of them. */
ZVK_API int ZVKgetqconstr(ZVKmodel *model, int qconstr, int *numlnzP, int *lind, double *lval, int *numqnzP,
                          int *qrow, int *qcol, double *qval, int capacity);

/* Objective: sense (1 minimize, -1 maximize, 0 as it is), constant, linear and quadratic terms,
   replacing the previous objective; indices may name variables that await the update. The
   linear part reads back as the Obj attribute, the constant as ObjCon, the term count as NumQNZs. */
ZVK_API int ZVKsetobjective(ZVKmodel *model, int sense, double constant, int numlnz, const int *lind,
                            const double *lval, int numqnz, const int *qrow, const int *qcol, const double *qval);
/* The quadratic objective terms: their count, and the terms when capacity holds them. */
ZVK_API int ZVKgetq(ZVKmodel *model, int *numqnzP, int *qrow, int *qcol, double *qval, int capacity);

#ifdef __cplusplus
}
#endif

#endif
