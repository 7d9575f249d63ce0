/* The installer's own custom actions (msi_actions.dll, carried in the MSI's
   Binary table and never installed). Windows Installer keeps no output of a
   program it runs as a custom action: these run it themselves and copy what
   it writes into the installer's log, so the log says what happened and
   why.

   RunLogged      deferred; CustomActionData is a command line. Every line
                  the command writes (standard output and error) goes into
                  the log; a command that ends with anything but 0 fails the
                  installation.
   SetAutoStart   deferred; the service gets the automatic start type.
   KeepOldPort    deferred; CustomActionData is the new Settings folder.
                  When the service is registered for an executable in
                  another folder (the old server), that executable's
                  Settings\port.ini is copied into the new Settings folder,
                  unless one is there already, before the old service is
                  stopped and replaced: the new server listens on the old
                  server's port. */
#include <windows.h>
#include <msi.h>
#include <msiquery.h>
#include <stdlib.h>
#include <wchar.h>

static const wchar_t kService[] = L"LSSERVER32";

static void Log(MSIHANDLE install, const wchar_t* text) {
  MSIHANDLE record = MsiCreateRecord(1);
  if (!record) return;
  MsiRecordSetStringW(record, 0, L"lsserver: [1]");
  MsiRecordSetStringW(record, 1, text);
  MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
  MsiCloseHandle(record);
}

/* One line of the program's output (UTF-8 bytes) into the log. */
static void LogBytes(MSIHANDLE install, const char* bytes, int count) {
  while (count > 0 && (bytes[count - 1] == '\r' || bytes[count - 1] == '\n')) --count;
  if (count == 0) return;
  int wide = MultiByteToWideChar(CP_UTF8, 0, bytes, count, NULL, 0);
  wchar_t* text = (wchar_t*)calloc((size_t)wide + 1, sizeof(wchar_t));
  if (!text) return;
  MultiByteToWideChar(CP_UTF8, 0, bytes, count, text, wide);
  Log(install, text);
  free(text);
}

/* The property's value in a buffer to free; NULL when it cannot be read. */
static wchar_t* Property(MSIHANDLE install, const wchar_t* name) {
  DWORD size = 0;
  wchar_t empty[1] = {0};
  if (MsiGetPropertyW(install, name, empty, &size) != ERROR_MORE_DATA && size == 0) {
    wchar_t* none = (wchar_t*)calloc(1, sizeof(wchar_t));
    return none;
  }
  ++size;
  wchar_t* value = (wchar_t*)calloc(size, sizeof(wchar_t));
  if (value && MsiGetPropertyW(install, name, value, &size) != ERROR_SUCCESS) {
    free(value);
    return NULL;
  }
  return value;
}

static void LogFailure(MSIHANDLE install, const wchar_t* what) {
  wchar_t text[512];
  DWORD code = GetLastError();
  wchar_t reason[256] = L"";
  FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code, 0,
                 reason, 256, NULL);
  _snwprintf(text, 511, L"%ls failed (%lu): %ls", what, (unsigned long)code, reason);
  text[511] = 0;
  Log(install, text);
}

__declspec(dllexport) UINT __stdcall RunLogged(MSIHANDLE install) {
  wchar_t* command = Property(install, L"CustomActionData");
  if (!command || !*command) {
    Log(install, L"RunLogged: no command in CustomActionData");
    free(command);
    return ERROR_INSTALL_FAILURE;
  }
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
  HANDLE readEnd = NULL, writeEnd = NULL;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    LogFailure(install, L"CreatePipe");
    free(command);
    return ERROR_INSTALL_FAILURE;
  }
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = INVALID_HANDLE_VALUE;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  PROCESS_INFORMATION process;
  const BOOL started = CreateProcessW(NULL, command, NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL,
                                      NULL, &startup, &process);
  CloseHandle(writeEnd);
  if (!started) {
    LogFailure(install, command);
    CloseHandle(readEnd);
    free(command);
    return ERROR_INSTALL_FAILURE;
  }
  free(command);
  /* Line by line as the program writes; a line longer than the buffer is
     logged in pieces. */
  char buffer[4096];
  int used = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(readEnd, buffer + used, (DWORD)(sizeof buffer - used), &got, NULL) || got == 0)
      break;
    used += (int)got;
    int start = 0;
    for (int i = 0; i < used; ++i) {
      if (buffer[i] == '\n') {
        LogBytes(install, buffer + start, i + 1 - start);
        start = i + 1;
      }
    }
    memmove(buffer, buffer + start, (size_t)(used - start));
    used -= start;
    if (used == (int)sizeof buffer) {
      LogBytes(install, buffer, used);
      used = 0;
    }
  }
  LogBytes(install, buffer, used);
  CloseHandle(readEnd);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  if (code != 0) {
    wchar_t text[64];
    _snwprintf(text, 63, L"the command ended with %lu", (unsigned long)code);
    text[63] = 0;
    Log(install, text);
    return ERROR_INSTALL_FAILURE;
  }
  return ERROR_SUCCESS;
}

/* The folder of the service's executable (without a trailing backslash),
   or NULL when the service is not registered. */
static wchar_t* ServiceFolder(MSIHANDLE install) {
  SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
  if (!manager) return NULL;
  SC_HANDLE service = OpenServiceW(manager, kService, SERVICE_QUERY_CONFIG);
  wchar_t* folder = NULL;
  if (service) {
    DWORD size = 0;
    QueryServiceConfigW(service, NULL, 0, &size);
    QUERY_SERVICE_CONFIGW* config = (QUERY_SERVICE_CONFIGW*)calloc(1, size ? size : 1);
    if (config && QueryServiceConfigW(service, config, size, &size) && config->lpBinaryPathName) {
      /* The image path, quoted or bare, without arguments after a quoted one. */
      const wchar_t* path = config->lpBinaryPathName;
      size_t length;
      if (*path == L'"') {
        ++path;
        const wchar_t* close = wcschr(path, L'"');
        length = close ? (size_t)(close - path) : wcslen(path);
      } else {
        length = wcslen(path);
      }
      folder = (wchar_t*)calloc(length + 1, sizeof(wchar_t));
      if (folder) {
        wcsncpy(folder, path, length);
        wchar_t* slash = wcsrchr(folder, L'\\');
        if (slash) *slash = 0;
        else folder[0] = 0;
      }
    } else {
      LogFailure(install, L"QueryServiceConfig");
    }
    free(config);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return folder;
}

__declspec(dllexport) UINT __stdcall KeepOldPort(MSIHANDLE install) {
  wchar_t* settings = Property(install, L"CustomActionData");
  if (!settings || !*settings) {
    free(settings);
    return ERROR_SUCCESS;
  }
  size_t n = wcslen(settings);
  while (n > 0 && settings[n - 1] == L'\\') settings[--n] = 0;
  wchar_t* old = ServiceFolder(install);
  if (!old || !*old) {
    free(old);
    free(settings);
    return ERROR_SUCCESS;
  }
  wchar_t oldPort[MAX_PATH * 2], newPort[MAX_PATH * 2], text[MAX_PATH * 5];
  _snwprintf(oldPort, MAX_PATH * 2 - 1, L"%ls\\Settings\\port.ini", old);
  oldPort[MAX_PATH * 2 - 1] = 0;
  _snwprintf(newPort, MAX_PATH * 2 - 1, L"%ls\\port.ini", settings);
  newPort[MAX_PATH * 2 - 1] = 0;
  if (_wcsicmp(oldPort, newPort) == 0) {
    /* Our own service: the port file is already where it belongs. */
  } else if (GetFileAttributesW(newPort) != INVALID_FILE_ATTRIBUTES) {
    _snwprintf(text, MAX_PATH * 5 - 1,
               L"the service %ls runs %ls\\; the port file %ls is kept (not the old %ls)",
               kService, old, newPort, oldPort);
    text[MAX_PATH * 5 - 1] = 0;
    Log(install, text);
  } else if (GetFileAttributesW(oldPort) != INVALID_FILE_ATTRIBUTES) {
    /* The folders may not exist before the files are installed. */
    for (wchar_t* p = wcschr(settings + 3, L'\\');; p = wcschr(p + 1, L'\\')) {
      if (p) *p = 0;
      CreateDirectoryW(settings, NULL);
      if (!p) break;
      *p = L'\\';
    }
    if (CopyFileW(oldPort, newPort, TRUE)) {
      _snwprintf(text, MAX_PATH * 5 - 1,
                 L"the old server's service %ls (%ls\\) is replaced; its port file %ls is "
                 L"copied to %ls",
                 kService, old, oldPort, newPort);
      text[MAX_PATH * 5 - 1] = 0;
      Log(install, text);
    } else {
      LogFailure(install, L"copying the old server's port file");
    }
  }
  free(old);
  free(settings);
  return ERROR_SUCCESS;
}

/* SetAutoStart: deferred, after the service is registered; the service
   starts with the system. The start type is a column of the ServiceInstall
   table, not a formatted one: without this action the package would carry
   lsserver.exe twice, once per start type. */
__declspec(dllexport) UINT __stdcall SetAutoStart(MSIHANDLE install) {
  SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
  if (!manager) {
    LogFailure(install, L"OpenSCManager");
    return ERROR_INSTALL_FAILURE;
  }
  SC_HANDLE service = OpenServiceW(manager, kService, SERVICE_CHANGE_CONFIG);
  BOOL changed = FALSE;
  if (service) {
    changed = ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_AUTO_START,
                                   SERVICE_NO_CHANGE, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
    if (!changed) LogFailure(install, L"ChangeServiceConfig");
    CloseServiceHandle(service);
  } else {
    LogFailure(install, L"OpenService");
  }
  CloseServiceHandle(manager);
  if (changed) Log(install, L"the service LSSERVER32 starts with the system");
  return changed ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
}
