/*
 * Makes throwaway keys and certificates with OpenSSL and writes them as PEM files below the
 * process's temporary directory. The first call of test_pki() runs make_pki(), which creates two
 * self-signed authorities and then has them sign the server certificates; later calls return the
 * same object. An authority's key stays in memory, where it is needed for signing, and only its
 * certificate is written. The helpers record a test failure and carry on, so a caller still gets
 * the paths when a step has failed.
 */
#include "test_pki.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "test_support.h"

namespace tdtest {

namespace {

constexpr long kDay = 24 * 3600;

// One deleter for several handle types, chosen by overload. unique_ptr skips it for null, which
// matters for FILE because fclose must not be given a null pointer.
struct OpenSslFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); }
    void operator()(FILE *f) const { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using Cert = std::unique_ptr<X509, OpenSslFree>;

std::string openssl_error() {
    char text[256] = "no OpenSSL error queued";
    // Takes the oldest error off this thread's queue, so a second call reports the next one. With
    // nothing queued the preset text stays.
    if (unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, text, sizeof text);
    return text;
}

Key new_key() {
    // P-256: quick to make, and both GnuTLS and OpenSSL take it.
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) ADD_FAILURE() << "cannot make a key: " << openssl_error();
    return key;
}

struct CertRequest {
    std::string common_name;
    std::string alt_names;  // subjectAltName; empty for an authority
    // Starting a day back keeps a certificate valid at once even where clocks differ a little.
    long not_before_s = -kDay;  // from now
    long not_after_s = 30 * kDay;
};

// X509_add_ext stores a copy, so the extension made here is still ours to free. The -1 appends it
// after those already present. A value that OpenSSL cannot parse gives null and thus false.
bool add_extension(X509 *cert, X509V3_CTX *ctx, int nid, const std::string &value) {
    std::unique_ptr<X509_EXTENSION, OpenSslFree> ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value.c_str()));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// An authority when ISSUER is null (self-signed), else a server certificate
// that ISSUER signs with ISSUER_KEY.
Cert make_cert(const CertRequest &request, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuer_key, long serial) {
    Cert cert(X509_new());
    X509 *x = cert.get();
    const bool authority = issuer == nullptr;
    // The field counts from zero, so 2 means X.509 version 3, the one that may carry extensions.
    // The chain stops at the first failure and leaves its error for the report at the end.
    bool ok = x != nullptr && key != nullptr && X509_set_version(x, 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(x), serial) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(x), request.not_before_s) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(x), request.not_after_s) != nullptr && X509_set_pubkey(x, key) == 1;
    if (ok) {
        // Belongs to the certificate and is edited in place, so it must not be freed. For an
        // authority it also serves as the issuer name, which has to wait until the CN has been
        // added.
        X509_NAME *name = X509_get_subject_name(x);
        ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char *>(request.common_name.c_str()), -1, -1,
                                        0) == 1 &&
             X509_set_issuer_name(x, authority ? name : X509_get_subject_name(issuer)) == 1;
    }
    if (ok) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // "hash" and "keyid" are computed from the certificates named here. An authority is its
        // own issuer.
        X509V3_set_ctx(&ctx, authority ? x : issuer, x, nullptr, nullptr, 0);
        // "keyid:always" copies the issuer's subject key identifier, so the authority's list has
        // to contain one or signing server certificates fails.
        const std::vector<std::pair<int, std::string>> extensions =
            authority ? std::vector<std::pair<int, std::string>>{{NID_basic_constraints, "critical,CA:TRUE"},
                                                                  {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                                                  {NID_subject_key_identifier, "hash"}}
                      : std::vector<std::pair<int, std::string>>{{NID_basic_constraints, "critical,CA:FALSE"},
                                                                  {NID_key_usage, "critical,digitalSignature"},
                                                                  {NID_ext_key_usage, "serverAuth"},
                                                                  {NID_subject_alt_name, request.alt_names},
                                                                  {NID_subject_key_identifier, "hash"},
                                                                  {NID_authority_key_identifier, "keyid:always"}};
        for (const auto &[nid, value] : extensions) ok = ok && add_extension(x, &ctx, nid, value);
    }
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's length, hence the test for more than zero.
    ok = ok && X509_sign(x, authority ? key : issuer_key, EVP_sha256()) > 0;
    if (!ok) {
        ADD_FAILURE() << "cannot make the certificate " << request.common_name << ": " << openssl_error();
        return nullptr;
    }
    return cert;
}

// Writes whichever of CERT and KEY is given to PATH.
bool write_pem(const std::string &path, X509 *cert, EVP_PKEY *key) {
    std::unique_ptr<FILE, OpenSslFree> f(std::fopen(path.c_str(), "w"));
    bool ok = f != nullptr && (cert != nullptr || key != nullptr);
    if (ok && cert != nullptr) ok = PEM_write_X509(f.get(), cert) == 1;
    // Without a cipher the key is written unencrypted, so a server can load it without a
    // passphrase.
    if (ok && key != nullptr) ok = PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (!ok) ADD_FAILURE() << "cannot write " << path << ": " << openssl_error();
    return ok;
}

struct Authority {
    Key key;
    Cert cert;
};

Authority make_authority(const std::string &name, long serial) {
    Authority a;
    a.key = new_key();
    a.cert = make_cert(CertRequest{name, "", -kDay, 30 * kDay}, a.key.get(), nullptr, nullptr, serial);
    return a;
}

// Makes a fresh key for each certificate. The results of the steps are not checked here because
// each one records its own failure.
TlsIdentity sign_server_cert(const std::string &dir, const std::string &file_name, const Authority &by,
                             const CertRequest &request, long serial) {
    TlsIdentity id{dir + "/" + file_name + ".pem", dir + "/" + file_name + ".key"};
    Key key = new_key();
    Cert cert = make_cert(request, key.get(), by.cert.get(), by.key.get(), serial);
    write_pem(id.cert_file, cert.get(), nullptr);
    write_pem(id.key_file, nullptr, key.get());
    return id;
}

TestPki make_pki() {
    TestPki pki;
    const std::string dir = temp_dir() + "/pki";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) ADD_FAILURE() << "cannot make " << dir << ": " << ec.message();

    // Serial numbers run from 1 to 6 across both authorities, so no two certificates share one.
    const Authority authority = make_authority("tonedeck test authority", 1);
    const Authority unrelated = make_authority("tonedeck unrelated authority", 2);
    pki.authority_file = dir + "/authority.pem";
    pki.unrelated_authority_file = dir + "/unrelated-authority.pem";
    write_pem(pki.authority_file, authority.cert.get(), nullptr);
    write_pem(pki.unrelated_authority_file, unrelated.cert.get(), nullptr);

    const std::string local_names = "IP:127.0.0.1,DNS:localhost";
    pki.server = sign_server_cert(dir, "server", authority, CertRequest{"127.0.0.1", local_names}, 3);
    pki.other_host = sign_server_cert(dir, "other-host", authority, CertRequest{"media.lurok.test", "DNS:media.lurok.test"}, 4);
    // Valid from two days ago until one day ago; names and signer match `server`, so the dates are
    // what a client has to object to.
    pki.expired = sign_server_cert(dir, "expired", authority, CertRequest{"127.0.0.1", local_names, -2 * kDay, -kDay}, 5);
    pki.unknown_authority = sign_server_cert(dir, "unknown-authority", unrelated, CertRequest{"127.0.0.1", local_names}, 6);
    return pki;
}

}  // namespace

const TestPki &test_pki() {
    static std::once_flag once;
    static TestPki *pki = nullptr;  // never destroyed, as the other process-wide helpers
    std::call_once(once, [] { pki = new TestPki(make_pki()); });
    return *pki;
}

}  // namespace tdtest
