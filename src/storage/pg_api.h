#pragma once
// Internal to storage: libpq's functions, loaded from libpq.so.5 (libpq.dll
// on Windows) when the first PostgreSQL connection is made, so that a server
// over the SQLite file needs no PostgreSQL library (and the package does not
// depend on one).
#include <libpq-fe.h>

namespace ls::storage::detail {

#define LS_PQ_FUNCTIONS(X) \
  X(PQclear) \
  X(PQcmdTuples) \
  X(PQconnectdbParams) \
  X(PQconninfoFree) \
  X(PQconninfoParse) \
  X(PQdescribePrepared) \
  X(PQerrorMessage) \
  X(PQexec) \
  X(PQexecPrepared) \
  X(PQcancel) \
  X(PQfreeCancel) \
  X(PQgetCancel) \
  X(PQfinish) \
  X(PQfname) \
  X(PQfreemem) \
  X(PQgetisnull) \
  X(PQgetlength) \
  X(PQgetvalue) \
  X(PQnfields) \
  X(PQnparams) \
  X(PQntuples) \
  X(PQparamtype) \
  X(PQprepare) \
  X(PQreset) \
  X(PQresultErrorField) \
  X(PQresultStatus) \
  X(PQsetClientEncoding) \
  X(PQstatus) \
  X(PQtransactionStatus)

struct PqApi {
#define LS_PQ_MEMBER(name) decltype(&::name) name = nullptr;
  LS_PQ_FUNCTIONS(LS_PQ_MEMBER)
#undef LS_PQ_MEMBER
};

// The loaded library; the first call loads it. Fails with "The PostgreSQL
// client library libpq.so.5 could not be loaded: <reason> (Debian: install
// libpq5)", on Windows with libpq.dll and where to put it.
const PqApi& Pq();

}  // namespace ls::storage::detail
