#pragma once
// The ODBC headers (unixODBC's here, the SDK's on Windows, which need
// <windows.h> first).
#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
