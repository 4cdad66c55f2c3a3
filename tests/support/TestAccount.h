// A local account made for a test with useradd (name "ulvosh" + a number, no home, no
// shell) and removed with userdel when the object goes away. Reason says why there is none
// (not root, useradd missing or refused); tests then skip with that reason printed.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "Processes.h"

namespace testsupport {

class TestAccount {
 public:
  // Password: set with chpasswd when not empty.
  explicit TestAccount(const std::string& Suffix = "", const std::string& Password = "") {
    Name = "ulvosh" + std::to_string(::getpid() % 100000) + Suffix;
    if (::geteuid() != 0) {
      Reason = "not running as root";
      return;
    }
    (void)std::system(("userdel " + Name + " >/dev/null 2>&1").c_str());
    if (std::system(("useradd -M -N -s /usr/sbin/nologin " + Name + " >/dev/null 2>&1").c_str()) != 0) {
      Reason = "useradd failed";
      return;
    }
    Created = true;
    if (!Password.empty() &&
        std::system(("echo '" + Name + ":" + Password + "' | chpasswd >/dev/null 2>&1").c_str()) != 0) {
      Reason = "chpasswd failed";
      return;
    }
    User = LookupActingUser(Name);
    if (!User) Reason = "the new account cannot be read";
  }
  ~TestAccount() {
    if (Created) (void)std::system(("userdel " + Name + " >/dev/null 2>&1").c_str());
  }
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;

  std::string Name;
  std::string Reason;
  std::optional<TActingUser> User;

 private:
  bool Created = false;
};

}  // namespace testsupport
