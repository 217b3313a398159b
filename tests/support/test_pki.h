// Certificates for the HTTPS tests, made with OpenSSL when first asked for
// and kept as PEM files under temp_dir() for the life of the process: a test
// authority, server certificates it signed (for 127.0.0.1, for another host
// name, one whose dates are over) and an unrelated authority with a
// certificate of its own for 127.0.0.1. Nothing of it is committed; each
// process makes its own keys.
//
// Threads: test_pki() may be called from any thread; the first call makes
// the files, the others wait for it. If OpenSSL fails, the current test fails
// and the paths name files that do not exist.
#pragma once

#include <string>

namespace tdtest {

// A certificate and its private key, as PEM files.
struct TlsIdentity {
    std::string cert_file;
    std::string key_file;
};

struct TestPki {
    // What a client is told to trust (TONEDECK_CA_FILE in the tests).
    std::string authority_file;
    // A second authority that signed nothing the servers use, as a bundle.
    std::string unrelated_authority_file;

    // Signed by the test authority, for IP:127.0.0.1 and DNS:localhost.
    TlsIdentity server;
    // Signed by the test authority, for DNS:media.lurok.test only.
    TlsIdentity other_host;
    // As `server`, but valid only for a day that ended a day ago.
    TlsIdentity expired;
    // For IP:127.0.0.1 and DNS:localhost, signed by the unrelated authority.
    TlsIdentity unknown_authority;
};

const TestPki &test_pki();

}  // namespace tdtest
