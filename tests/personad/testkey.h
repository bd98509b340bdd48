// The fixed key pair of the tests: two safe primes take seconds to find, so
// the pair is made once, by the first test that asks, into the build tree
// (never into the sources, never shipped), and copied into each test's root.
#pragma once

#include <string>
#include <vector>

#include "personad/clfwpersona.h"
#include "support/testroot.h"

// The 400 bytes of the test key file.
const std::vector<vku8>& test_key_bytes();
// The same, split.
void test_key(fwpersonad_cert* cert, vku8 priv[FWPERSONAD_RSA_BYTES]);
// Puts the key file (mode 0600) and the run directory into `root`.
void install_test_key(const TestRoot& root);
