#pragma once
// The remembered sign-in of the console and what guards it: the signed-in
// user, the session token, the throttle of failed sign-ins and the device
// cookies. No lock of its own: everything here is used with RequestLock held.
#include <string>

#include "server/guards.h"

namespace ls::server {

class SignInState {
 public:
  SignInState() { Configure(GuardSettings()); }

  std::string MC_User;
  std::string MC_Token;
  // USER_PASSWORD of the signed-in user as the sign-in found it: a digest
  // changed since (lsctl reset-password, another program) ends the sign-in
  // at the gate.
  std::string MC_Digest;
  // When the remembered sign-in was last used; it ends after
  // GuardSettings::sessionIdle without use.
  Clock::time_point MC_LastUse{};
  // Failed sign-ins per client address and per user name.
  AttemptThrottle Throttle{GuardSettings().signInFreeFailures, GuardSettings().signInMaxDelay};
  // Signs and checks the device cookies of sign-ins. Their key is made at
  // the first sign-in that issues one (PrepareDeviceCookies).
  DeviceCookies Devices;

  // Starts over under these settings: no failures counted, no device key read.
  void Configure(const GuardSettings& guards);
  // Forgets the signed-in user (sign-out, a session ended at the gate).
  void Forget() {
    MC_User.clear();
    MC_Token.clear();
    MC_Digest.clear();
  }
  // Reads the device cookies' key from its file, or with create makes that
  // file when there is none. A key that cannot be kept is one of this run:
  // the cookies then hold until the server stops.
  void PrepareDeviceCookies(bool create);

 private:
  int deviceCookieDays_ = 0;
  bool deviceKeyRead_ = false;
};

}  // namespace ls::server
