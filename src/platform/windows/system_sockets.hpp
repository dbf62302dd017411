#pragma once

// The socket API as this system declares it: Winsock 2.
#include <winsock2.h>
#include <ws2tcpip.h>
