#pragma once
// Random (version 4) UUIDs in their 36-character lower-case hyphenated text form.
#include <string>

namespace tervia {

// A fresh version 4 UUID from the system's cryptographic random source, e.g.
// "3f2b8c1e-9a4d-4e7b-8c2f-1d3e5a7b9c0d".
std::string new_uuid_v4();

}  // namespace tervia
