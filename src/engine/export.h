#pragma once
// DLAUNCH_EXPORT marks what leaves a library or a module built with hidden visibility: in
// libdlaunch_engine and libdlaunch the API of game modules and the entry points of the host
// program (tests/sdk/exports_*.txt lists them), in a game module its descriptor and what other
// modules call. A class marked so exports its members, its vtable and its typeinfo, so exceptions
// and dynamic_cast work across the module boundary on one typeinfo.
#define DLAUNCH_EXPORT __attribute__((visibility("default")))
