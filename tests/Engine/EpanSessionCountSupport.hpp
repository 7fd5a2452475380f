#pragma once

// How many epan sessions libwireshark has made in this test process: each one keeps about 11 MB
// for the life of the process, so tests check that an operation makes none it does not need.

#include <cstddef>

namespace netloom::test {

std::size_t epanSessionsMade();

}  // namespace netloom::test
