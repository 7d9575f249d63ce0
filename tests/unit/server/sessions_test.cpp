// The signed-in sessions: the one remembered sign-in of the default mode,
// and with concurrent a bounded store of sessions that each keep their own
// token, idle time and role.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "server/sign_in_state.h"

namespace ls::server {
namespace {

using std::chrono::minutes;

Session Of(std::string user, std::string token, Role role = Role::Administrator) {
  Session s;
  s.user = std::move(user);
  s.token = std::move(token);
  s.role = role;
  return s;
}

GuardSettings Concurrent(int cap = 1000) {
  GuardSettings g;
  g.sessionConcurrent = true;
  g.maxSessions = cap;
  g.sessionIdle = minutes(10);
  return g;
}

TEST(SessionsTest, TheDefaultModeRemembersOneSignInWhoeverSignsIn) {
  SignInState state;
  const auto now = Clock::now();
  state.Start(Of("ann", "t1"), now);
  EXPECT_EQ(state.Find("ann", "t1"), &state.Remembered);
  state.Start(Of("bob", "t2", Role::Viewer), now);
  EXPECT_EQ(state.Find("ann", "t1"), nullptr);
  ASSERT_EQ(state.Find("bob", "t2"), &state.Remembered);
  EXPECT_EQ(state.MC_User, "bob");
  EXPECT_EQ(state.MC_Token, "t2");
  EXPECT_EQ(state.MC_Role, Role::Viewer);
  EXPECT_EQ(state.Sessions.Size(), 0u);
  // Another user's end leaves it; its own user's ends it.
  state.EndUser("ann");
  EXPECT_NE(state.Find("bob", "t2"), nullptr);
  state.EndUser("bob");
  EXPECT_EQ(state.Find("bob", "t2"), nullptr);
  EXPECT_TRUE(state.MC_User.empty());
  EXPECT_EQ(state.MC_Role, Role::Administrator);
}

// What the gate compares: the name exactly, the token whole; nothing matches
// an empty name or token.
TEST(SessionsTest, OnlyTheExactNameAndTokenFindASession) {
  for (const bool concurrent : {false, true}) {
    SignInState state;
    GuardSettings g = Concurrent();
    g.sessionConcurrent = concurrent;
    state.Configure(g);
    state.Start(Of("Ann", "abcd"), Clock::now());
    EXPECT_NE(state.Find("Ann", "abcd"), nullptr) << concurrent;
    for (const auto& [user, token] : {std::pair{"ann", "abcd"}, {"Ann", "abc"}, {"Ann", "abcde"},
                                      {"Ann", "ABCD"}, {"", "abcd"}, {"Ann", ""}})
      EXPECT_EQ(state.Find(user, token), nullptr) << concurrent << " " << user << " " << token;
  }
}

TEST(SessionsTest, ConcurrentSessionsAreSeparateAndEndByUser) {
  SignInState state;
  state.Configure(Concurrent());
  const auto now = Clock::now();
  Session& a1 = state.Start(Of("ann", "a1"), now);
  state.Start(Of("ann", "a2"), now);
  state.Start(Of("bob", "b1", Role::Viewer), now);
  EXPECT_TRUE(state.MC_User.empty());
  ASSERT_NE(state.Find("bob", "b1"), nullptr);
  EXPECT_EQ(state.Find("bob", "b1")->role, Role::Viewer);
  EXPECT_EQ(state.Find("ann", "a1")->role, Role::Administrator);
  EXPECT_EQ(state.Find("ann", "b1"), nullptr);  // a token is its own user's only
  // A new password: the other sessions of that user end, the one kept stays.
  state.EndUser("ann", &a1);
  EXPECT_EQ(state.Find("ann", "a1"), &a1);
  EXPECT_EQ(state.Find("ann", "a2"), nullptr);
  EXPECT_NE(state.Find("bob", "b1"), nullptr);
  // A sign-out: all of them.
  state.Start(Of("ann", "a3"), now);
  state.EndUser("ann");
  EXPECT_EQ(state.Find("ann", "a1"), nullptr);
  EXPECT_EQ(state.Find("ann", "a3"), nullptr);
  EXPECT_EQ(state.Sessions.Size(), 1u);
  state.End(*state.Find("bob", "b1"));
  EXPECT_EQ(state.Sessions.Size(), 0u);
}

// Bounded: at the cap the session unused longest makes room; sessions idle
// past the idle time go whenever one is added.
TEST(SessionsTest, TheStoreIsBoundedByItsCapAndTheIdleTime) {
  SignInState state;
  state.Configure(Concurrent(3));
  const auto t0 = Clock::now();
  state.Start(Of("a", "1"), t0);
  state.Start(Of("b", "2"), t0 + minutes(1));
  state.Start(Of("c", "3"), t0 + minutes(2));
  state.Find("a", "1")->lastUse = t0 + minutes(3);  // used again: now b is the oldest
  state.Start(Of("d", "4"), t0 + minutes(4));
  EXPECT_EQ(state.Sessions.Size(), 3u);
  EXPECT_EQ(state.Find("b", "2"), nullptr);
  EXPECT_NE(state.Find("a", "1"), nullptr);
  EXPECT_NE(state.Find("d", "4"), nullptr);
  // Ten minutes idle is the limit: c (last used at 2) and a (3) are past it at 13:30.
  state.Start(Of("e", "5"), t0 + minutes(13) + std::chrono::seconds(30));
  EXPECT_EQ(state.Find("c", "3"), nullptr);
  EXPECT_EQ(state.Find("a", "1"), nullptr);
  EXPECT_NE(state.Find("d", "4"), nullptr);
  EXPECT_NE(state.Find("e", "5"), nullptr);
  EXPECT_EQ(state.Sessions.Size(), 2u);
}

// Starting over (the server's start-up) forgets every session.
TEST(SessionsTest, ConfigureForgetsEverySession) {
  SignInState state;
  state.Start(Of("ann", "t"), Clock::now());
  state.Configure(Concurrent());
  EXPECT_EQ(state.Find("ann", "t"), nullptr);
  state.Start(Of("ann", "u"), Clock::now());
  state.Configure(GuardSettings());
  EXPECT_EQ(state.Sessions.Size(), 0u);
  EXPECT_FALSE(state.Concurrent());
}

}  // namespace
}  // namespace ls::server
