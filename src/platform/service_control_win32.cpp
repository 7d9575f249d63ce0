// The service control manager of Windows.
#include <windows.h>
// Ours is ls::platform::CreateService; the SDK's is called as CreateServiceW.
#undef CreateService

#include <csignal>
#include <string>

#include "platform/service_control.h"
#include "platform/win32_util.h"
#include "base/error.h"

namespace ls::platform {
namespace {

using win32::Wide;

// Owns one service control manager or service handle and closes it when destroyed; copying is
// deleted so the handle is closed exactly once, and the early returns and throws below close every
// handle opened so far.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  explicit operator bool() const { return h_ != nullptr; }
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

// Takes the calling thread's last error text, so it must follow the failing call directly, before
// any other call can replace that error.
[[noreturn]] void ThrowLastError() { throw Error(win32::LastErrorText()); }

// The one service this process runs, and the event its stop control (or the
// console's Ctrl+C) sets.
struct Running {
  std::wstring name;
  // Points at the caller's function, which stays alive because RunAsService blocks in the
  // dispatcher until the service has stopped.
  const std::function<void()>* body = nullptr;
  // Null until ServiceMain registers the control handler; while null, UnderServiceManager is false
  // and ReportServiceStatus drops its reports.
  SERVICE_STATUS_HANDLE status = nullptr;
};

// One function-local instance shared by RunAsService, ServiceMain on the dispatcher's thread and
// the status functions.
Running& Current() {
  static Running r;
  return r;
}

// Unnamed auto-reset event created on first use: each SetEvent releases one wait and then clears
// itself, so a stop that comes before WaitForStopSignal stays pending until taken.
HANDLE StopEvent() {
  static HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return e;
}

// Stop and shutdown only set the event and leave reporting stop pending and stopped to the body;
// interrogate needs no work, and any other control is refused.
DWORD WINAPI ControlHandler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      SetEvent(StopEvent());
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The handler is registered before the body runs, so the body's status reports have a handle; when
// registration fails, the body never runs.
void WINAPI ServiceMain(DWORD, LPWSTR*) {
  Running& r = Current();
  r.status = RegisterServiceCtrlHandlerExW(r.name.c_str(), ControlHandler, nullptr);
  if (!r.status) return;
  (*r.body)();
}

// Ctrl+C, Ctrl+Break and closing the console set the same event as the stop control; returning
// TRUE keeps the default handler from ending the process, while other events pass on.
BOOL WINAPI ConsoleHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      SetEvent(StopEvent());
      return TRUE;
    default:
      return FALSE;
  }
}

DWORD StateCode(ServiceState s) {
  switch (s) {
    case ServiceState::Stopped: return SERVICE_STOPPED;
    case ServiceState::StartPending: return SERVICE_START_PENDING;
    case ServiceState::StopPending: return SERVICE_STOP_PENDING;
    case ServiceState::Running: return SERVICE_RUNNING;
  }
  return SERVICE_STOPPED;
}

// Paused and the pause and continue pendings have no ServiceState of their own, so they count as
// Running.
ServiceState StateOf(DWORD code) {
  switch (code) {
    case SERVICE_STOPPED: return ServiceState::Stopped;
    case SERVICE_START_PENDING: return ServiceState::StartPending;
    case SERVICE_STOP_PENDING: return ServiceState::StopPending;
    default: return ServiceState::Running;  // running, paused and their pendings
  }
}


}  // namespace

std::string ServiceRegistryKey(std::string_view name) {
  return "\\SYSTEM\\CurrentControlSet\\Services\\" + std::string(name);
}

bool ServiceExists(std::string_view name) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return false;
  ScHandle service(OpenServiceW(scm.get(), Wide(name).c_str(), SERVICE_QUERY_STATUS));
  return static_cast<bool>(service);
}

void CreateService(const ServiceDefinition& def, std::string_view password) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!scm) ThrowLastError();
  // Quoted, so a path with blanks is not taken apart by the manager.
  const std::wstring binary = L"\"" + Wide(def.binaryPath) + L"\"";
  const std::wstring account = Wide(def.account);
  // A copy of the password, zeroed after the call whether it succeeded or not; with an empty
  // account both account and password go as null.
  std::wstring secret = Wide(password);
  ScHandle service(CreateServiceW(
      scm.get(), Wide(def.name).c_str(), Wide(def.displayName).c_str(), SERVICE_ALL_ACCESS,
      SERVICE_WIN32_OWN_PROCESS,
      def.startType == ServiceStartType::Automatic ? SERVICE_AUTO_START : SERVICE_DEMAND_START,
      SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr, nullptr,
      account.empty() ? nullptr : account.c_str(),
      account.empty() || secret.empty() ? nullptr : secret.c_str()));
  // Saved before anything else runs, so the error text describes CreateServiceW's failure.
  const DWORD error = GetLastError();
  SecureZeroMemory(secret.data(), secret.size() * sizeof(wchar_t));
  if (!service) throw Error(win32::ErrorText(error));
}

void DeleteService(std::string_view name) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) ThrowLastError();
  ScHandle service(OpenServiceW(scm.get(), Wide(name).c_str(), DELETE));
  // Fails with the last error when the service cannot be opened for deletion or the deletion is
  // refused.
  if (!service || !::DeleteService(service.get())) ThrowLastError();
}

bool QueryServiceStatus(std::string_view name, ServiceStatus& status) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return false;
  ScHandle service(OpenServiceW(scm.get(), Wide(name).c_str(), SERVICE_QUERY_STATUS));
  SERVICE_STATUS s{};
  if (!service || !::QueryServiceStatus(service.get(), &s)) return false;
  status.state = StateOf(s.dwCurrentState);
  status.checkpoint = s.dwCheckPoint;
  status.waitHintMs = s.dwWaitHint;
  return true;
}

// False when the service cannot be opened with stop access or refuses the control, for one when it
// is not running.
bool SendStopControl(std::string_view name) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return false;
  ScHandle service(OpenServiceW(scm.get(), Wide(name).c_str(), SERVICE_STOP));
  SERVICE_STATUS s{};
  return service && ControlService(service.get(), SERVICE_CONTROL_STOP, &s);
}

// True only after ServiceMain has registered its handler, that is, from within the body.
bool UnderServiceManager() { return Current().status != nullptr; }

bool RunAsService(std::string_view name, const std::function<void()>& body,
                  std::string& failure) {
  Running& r = Current();
  r.name = Wide(name);
  r.body = &body;
  // The entry wants a writable name, hence data(); the all-null entry ends the table.
  SERVICE_TABLE_ENTRYW table[] = {{r.name.data(), ServiceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped; fails at once when the process was
  // not started by the service control manager.
  if (!StartServiceCtrlDispatcherW(table)) {
    failure = win32::LastErrorText();
    return false;
  }
  return true;
}

// The name is unused: every report goes to the handle ServiceMain registered.
void ReportServiceStatus(std::string_view, const ServiceStatus& status) {
  Running& r = Current();
  if (!r.status) return;
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = StateCode(status.state);
  // Stop and shutdown are accepted only while running, so no stop control arrives while the
  // service is starting or stopping.
  s.dwControlsAccepted =
      status.state == ServiceState::Running ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.dwWin32ExitCode = NO_ERROR;
  s.dwCheckPoint = status.checkpoint;
  s.dwWaitHint = status.waitHintMs;
  SetServiceStatus(r.status, &s);
}

// Creates the event before the console handler is installed; nothing is blocked here, because a
// stop that arrives early stays set in the event.
void BlockStopSignals() {
  StopEvent();
  SetConsoleCtrlHandler(ConsoleHandler, TRUE);
}

// Returns SIGTERM whether the console or the stop control set the event.
int WaitForStopSignal() {
  WaitForSingleObject(StopEvent(), INFINITE);
  return SIGTERM;
}

// Windows sockets raise no signal on a closed peer.
void IgnoreBrokenPipe() {}

void SleepMs(uint32_t ms) { Sleep(ms); }

}  // namespace ls::platform
