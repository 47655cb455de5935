// The built-in modem backend: "modem" opens an emulated Hayes modem on the DTE side of the port,
// whose calls go to telnet or raw TCP hosts and which can take incoming TCP calls.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/serial/serial_backend.h"

namespace korvante::platform {

// Where the modems take incoming calls: "" (none), "PORT" (127.0.0.1 and ::1 only) or
// "HOST:PORT". Takes effect for modems opened afterwards.
void setModemListenAddress(std::string address);
std::string modemListenAddress();
// The terminal type that telnet hosts are told ("ANSI" unless set), read again at each request of
// the host; in lower case it is the TERM of the programs that exec: lines start.
void setModemTerminalType(std::string type);
std::string modemTerminalType();

// Opens a modem. Returns 0 and the backend, kSerialBusy when the listen address is taken, or
// kSerialOpenFailed.
int openModemBackend(std::unique_ptr<SerialBackend>& out);

// Forgets the listen address and the terminal type (and the queue's peak below).
void resetModemSettings();

// True while a modem has a call up that it answered: the caller is whoever reached the listening
// port, so the program lets such a caller start no transfer by itself unless told to.
bool modemAnsweredCallUp();

// The most bytes any modem has held for the network at once since the last reset.
size_t modemNetworkQueuePeak();

}  // namespace korvante::platform
