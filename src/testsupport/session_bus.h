// Test support: the session bus of a process a test starts. Without an
// address of its own a process finds the user's bus, or D-Bus autolaunches
// one on the test's X display (dbus-x11), where a keyring daemon may then
// ask for a password nobody types. A test gives its processes either a
// private bus (secret_service.h) or this address, where nothing listens:
// every bus call then fails at once.
#pragma once

#include <string>

namespace zelmar::testsupport {

inline constexpr const char* kSessionBusVariable = "DBUS_SESSION_BUS_ADDRESS";

// The address of no bus, inside `folder` (which holds no socket of that name).
inline std::string NoSessionBusAddress(const std::string& folder) {
  return "unix:path=" + folder + "/no-session-bus";
}

// The environment entry for a child process.
inline std::string NoSessionBus(const std::string& folder) {
  return std::string(kSessionBusVariable) + "=" + NoSessionBusAddress(folder);
}

}  // namespace zelmar::testsupport
