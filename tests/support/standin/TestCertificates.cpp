#include "tests/support/standin/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace kestrin::standin {

namespace {

// Raw OpenSSL objects owned by whoever calls issue(); make() frees them once their PEM text has
// been taken.
struct Issued {
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
};

// OpenSSL failures become a runtime_error whose text names the step that failed.
void require(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    // With no configuration database, extension values must be literal. Setting the issuer lets
    // "keyid:always" copy the issuer's key identifier.
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr, "extension");
    // X509_add_ext adds a copy of the extension, so freeing the local one afterwards is needed.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for `commonName`, signed by `issuer` (itself when null).
// Validity runs from `notBeforeDays` to `notAfterDays` around now.
Issued issue(const char* commonName, const Issued* issuer, bool authority, const char* subjectAltName,
             long notBeforeDays = -1, long notAfterDays = 365)
{
    // Counts upward from 1001, giving each certificate made in the process its own serial number.
    static long serial = 1000;
    Issued made;
    made.key = EVP_EC_gen("P-256");
    require(made.key != nullptr, "key");
    X509* certificate = X509_new();
    // Version values count from zero, so 2 means an X.509 v3 certificate, which the extensions
    // need.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), ++serial);
    // Days become seconds from now: the defaults run from one day ago to 365 days ahead, and the
    // expired certificate runs from 30 days ago to 1 day ago.
    X509_gmtime_adj(X509_getm_notBefore(certificate), notBeforeDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate), notAfterDays * 86400);
    X509_set_pubkey(certificate, made.key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kestrin Tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // With no issuer, the certificate names itself as issuer and is signed with its own key, which
    // makes it self-signed.
    X509* signer = issuer ? issuer->certificate : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(signer));
    addExtension(certificate, signer, NID_basic_constraints, authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(certificate, signer, NID_key_usage,
                 authority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
    addExtension(certificate, signer, NID_subject_key_identifier, "hash");
    // Only issued certificates get an authority key identifier; roots carry just their own subject
    // key identifier.
    if (issuer)
        addExtension(certificate, signer, NID_authority_key_identifier, "keyid:always");
    if (!authority)
        addExtension(certificate, signer, NID_ext_key_usage, "serverAuth");
    if (subjectAltName)
        addExtension(certificate, signer, NID_subject_alt_name, subjectAltName);
    require(X509_sign(certificate, issuer ? issuer->key : made.key, EVP_sha256()) > 0, "sign");
    made.certificate = certificate;
    return made;
}

// The PEM text is copied into a string before the BIO is freed, because `data` points into the
// BIO's memory.
std::string pemOf(X509* certificate)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

std::string pemOf(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

TestIdentity identity(const Issued& leaf, const Issued* intermediate)
{
    // The chain is the leaf followed by the intermediate; with no intermediate, as for the foreign
    // server, the chain holds only the leaf.
    return {pemOf(leaf.certificate) + (intermediate ? pemOf(intermediate->certificate) : std::string()),
            pemOf(leaf.key)};
}

TestCertificates make()
{
    // The root and intermediate run for 3650 days, far longer than the 365-day server
    // certificates.
    const Issued root = issue("Kestrin Test Root", nullptr, true, nullptr, -1, 3650);
    const Issued intermediate = issue("Kestrin Test Intermediate", &root, true, nullptr, -1, 3650);
    const Issued server = issue("127.0.0.1", &intermediate, false, "IP:127.0.0.1");
    const Issued expired = issue("127.0.0.1", &intermediate, false, "IP:127.0.0.1", -30, -1);
    const Issued otherHost = issue("kestrin.invalid", &intermediate, false, "DNS:kestrin.invalid");
    const Issued foreignRoot = issue("Foreign Test Root", nullptr, true, nullptr, -1, 3650);
    const Issued foreignServer = issue("127.0.0.1", &foreignRoot, false, "IP:127.0.0.1");

    TestCertificates made;
    made.rootPEM = pemOf(root.certificate);
    made.intermediatePEM = pemOf(intermediate.certificate);
    made.server = identity(server, &intermediate);
    made.expiredServer = identity(expired, &intermediate);
    made.otherHost = identity(otherHost, &intermediate);
    made.foreignRootPEM = pemOf(foreignRoot.certificate);
    made.foreignServer = identity(foreignServer, nullptr);
    // All seven objects are freed only after their PEM text has been copied out.
    for (const Issued* issued : {&root, &intermediate, &server, &expired, &otherHost, &foreignRoot, &foreignServer}) {
        X509_free(issued->certificate);
        EVP_PKEY_free(issued->key);
    }
    return made;
}

} // namespace

const TestCertificates& TestCertificates::shared()
{
    // A function-local static is built once, on the first call, and C++ makes that initialisation
    // thread-safe; if make() throws, the next call tries again.
    static const TestCertificates certificates = make();
    return certificates;
}

HttpServer::Options httpsOptions(const TestIdentity& identity, HttpServer::Options options)
{
    // Any TLS settings already in `options` are replaced.
    options.tls = HttpServer::Options::Tls{identity.chainPEM, identity.privateKeyPEM};
    return options;
}

std::string derOfPEM(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // Only the first certificate in the PEM text is read; a chain gives its leaf.
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    require(certificate != nullptr, "PEM");
    unsigned char* der = nullptr;
    // i2d_X509 allocates `der` itself, which is why it is released with OPENSSL_free.
    const int length = i2d_X509(certificate, &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    X509_free(certificate);
    return bytes;
}

} // namespace kestrin::standin
