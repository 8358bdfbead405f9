// The server's version, as `zovo --version` and CAPABILITIES' IMPLEMENTATION
// line show it.
#pragma once

#define ZOVO_VERSION "1.00"
