/*
 * Wraps OpenSSL certificates and checks a server's chain against chosen anchors, the system roots,
 * or both. Certificate holds an X509 in a shared_ptr whose deleter frees it, so copies share one
 * reference. evaluate builds a fresh store on each call, while verifyWithSystemAnchors reuses one
 * cached system store per anchors file. refusalDescription explains a refusal by checking validity
 * dates, then the host name, and otherwise blaming the roots. The anchors-file override has its
 * own mutex and is read through systemAnchorsFile by both verification paths.
 */
#include "os/base/ServerTrust.h"

#include "os/base/ServerTrustInternal.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace os {

namespace {

std::mutex& systemAnchorsMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::optional<std::string>& anchorsFileOverride()
{
    static std::optional<std::string> file;
    return file;
}

// Returns the first subject entry with the given NID as UTF-8, or an empty string when the
// certificate, the entry or the conversion is missing; the buffer OpenSSL allocates is freed after
// the copy.
std::string subjectEntry(X509* x509, int nid)
{
    X509_NAME* name = x509 ? X509_get_subject_name(x509) : nullptr;
    const int index = name ? X509_NAME_get_index_by_NID(name, nid, -1) : -1;
    if (index < 0)
        return {};
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0)
        return {};
    std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

// The system's roots, loaded once for each anchors file in force: loading the
// bundle takes far longer than a handshake.
struct SystemStore {
    std::optional<std::string> file;
    X509_STORE* store = nullptr;
};

// Rebuilds the store only when none is cached or the file in force differs from the one it was
// loaded from. Each call adds a reference the caller must free, so a store replaced here stays
// alive while a caller still uses it.
X509_STORE* systemStore(const std::optional<std::string>& file)
{
    static std::mutex mutex;
    static SystemStore cached;
    std::lock_guard lock(mutex);
    if (!cached.store || cached.file != file) {
        X509_STORE* store = X509_STORE_new();
        if (!store)
            return nullptr;
        if (file)
            X509_STORE_load_file(store, file->c_str());
        else
            X509_STORE_set_default_paths(store);
        if (cached.store)
            X509_STORE_free(cached.store);
        cached = {file, store};
    }
    X509_STORE_up_ref(cached.store);
    return cached.store;
}

// Only an exact IPv4 or IPv6 literal counts; 16 bytes hold either form, and the parsed address is
// discarded.
bool isIPAddress(const std::string& host)
{
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

} // namespace

// Takes an extra reference, so the caller and the Certificate each free their own.
Certificate Certificate::retaining(void* x509)
{
    X509* certificate = static_cast<X509*>(x509);
    X509_up_ref(certificate);
    Certificate made;
    made.x509_ = std::shared_ptr<void>(certificate, [](void* p) { X509_free(static_cast<X509*>(p)); });
    return made;
}

std::optional<Certificate> Certificate::fromDER(const std::uint8_t* bytes, std::size_t length)
{
    // Refuses null, empty and anything over 1 << 20 (1048576) bytes before parsing.
    if (!bytes || length == 0 || length > 1 << 20)
        return std::nullopt;
    const unsigned char* cursor = bytes;
    X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(length));
    if (!x509)
        return std::nullopt;
    if (cursor != bytes + length) { // trailing bytes: not one certificate
        X509_free(x509);
        return std::nullopt;
    }
    Certificate made;
    made.x509_ = std::shared_ptr<void>(x509, [](void* p) { X509_free(static_cast<X509*>(p)); });
    return made;
}

std::vector<Certificate> Certificate::fromPEM(std::string_view pem)
{
    std::vector<Certificate> certificates;
    // The BIO reads the view in place; the loop stops at the end of the text or at the first block
    // that does not parse, keeping the certificates read before it.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio)
        return certificates;
    while (X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        Certificate made;
        made.x509_ = std::shared_ptr<void>(x509, [](void* p) { X509_free(static_cast<X509*>(p)); });
        certificates.push_back(std::move(made));
    }
    BIO_free(bio);
    return certificates;
}

Value::Data Certificate::derData() const
{
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_X509 allocates the buffer itself; an empty Data means
    // encoding failed.
    const int length = i2d_X509(static_cast<X509*>(handle()), &der);
    if (length <= 0)
        return {};
    Value::Data data(der, der + length);
    OPENSSL_free(der);
    return data;
}

std::string Certificate::subjectOrganization() const
{
    return subjectEntry(static_cast<X509*>(handle()), NID_organizationName);
}

std::string Certificate::subjectCommonName() const
{
    return subjectEntry(static_cast<X509*>(handle()), NID_commonName);
}

ServerTrust::ServerTrust(std::vector<Certificate> chain, std::string host)
    : chain_(std::move(chain)), host_(std::move(host))
{
}

// One null certificate rejects the whole list with kStatusParam and leaves the anchors and the
// only flag unchanged; otherwise the new anchors also become the only ones trusted.
std::int32_t ServerTrust::setAnchorCertificates(std::vector<Certificate> anchors)
{
    for (const Certificate& anchor : anchors)
        if (!anchor.handle())
            return kStatusParam;
    anchors_ = std::move(anchors);
    anchorsOnly_ = true;
    return 0;
}

std::int32_t ServerTrust::setAnchorCertificatesOnly(bool only)
{
    anchorsOnly_ = only;
    return 0;
}

void ServerTrust::setSystemAnchorsFileForTesting(std::optional<std::string> path)
{
    std::lock_guard lock(systemAnchorsMutex());
    anchorsFileOverride() = std::move(path);
}

std::optional<std::string> ServerTrust::systemAnchorsFile()
{
    std::lock_guard lock(systemAnchorsMutex());
    return anchorsFileOverride();
}

std::int32_t ServerTrust::evaluate(Result& result) const
{
    // Starts as a refusal so each early return reports one; the status returned is 0 on every
    // path, and an allocation failure shows up only as kOtherError in result.
    result = kRecoverableTrustFailure;
    if (chain_.empty() || !chain_.front().handle())
        return 0;
    X509_STORE* store = X509_STORE_new();
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    if (!store || !untrusted || !context) {
        X509_STORE_free(store);
        sk_X509_free(untrusted);
        X509_STORE_CTX_free(context);
        result = kOtherError;
        return 0;
    }
    // With anchorsOnly_, no system roots are loaded and the chain must end at one of anchors_;
    // otherwise the anchors are added beside the system roots.
    if (!anchorsOnly_) {
        if (const std::optional<std::string> file = systemAnchorsFile())
            X509_STORE_load_file(store, file->c_str());
        else
            X509_STORE_set_default_paths(store);
    }
    for (const Certificate& anchor : anchors_)
        X509_STORE_add_cert(store, static_cast<X509*>(anchor.handle()));
    // The leaf is the first certificate; the rest are offered only as untrusted intermediates that
    // may link it to a root.
    for (std::size_t i = 1; i < chain_.size(); ++i)
        sk_X509_push(untrusted, static_cast<X509*>(chain_[i].handle()));

    bool trusted = false;
    if (X509_STORE_CTX_init(context, store, static_cast<X509*>(chain_.front().handle()), untrusted) == 1) {
        X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context);
        if (!anchors_.empty()) // an anchor ends the chain even when it is no self-signed root
            X509_VERIFY_PARAM_set_flags(parameters, X509_V_FLAG_PARTIAL_CHAIN);
        X509_VERIFY_PARAM_set_purpose(parameters, X509_PURPOSE_SSL_SERVER);
        // An empty host skips the name check; an IP literal is matched against the certificate's
        // IP entries, any other host as a DNS name. If the name cannot be set, the chain is not
        // trusted.
        const bool hostSet = host_.empty() ? true
                             : isIPAddress(host_)
                                 ? X509_VERIFY_PARAM_set1_ip_asc(parameters, host_.c_str()) == 1
                                 : X509_VERIFY_PARAM_set1_host(parameters, host_.c_str(), host_.size()) == 1;
        trusted = hostSet && X509_verify_cert(context) == 1;
    }
    X509_STORE_CTX_free(context);
    sk_X509_free(untrusted); // the certificates belong to chain_
    X509_STORE_free(store);
    result = trusted ? kUnspecified : kRecoverableTrustFailure;
    return 0;
}

namespace {

std::string issuerCommonName(X509* x509)
{
    X509_NAME* name = X509_get_issuer_name(x509);
    const int index = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
    if (index < 0)
        return {};
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (length < 0)
        return {};
    std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

// "2026-11-27" of an ASN.1 time.
std::string dayOf(const ASN1_TIME* time)
{
    // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1.
    tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1)
        return "an unreadable date";
    char day[48];
    std::snprintf(day, sizeof(day), "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
    return day;
}

} // namespace

std::string ServerTrust::refusalDescription() const
{
    X509* leaf = chain_.empty() ? nullptr : static_cast<X509*>(chain_.front().handle());
    if (leaf == nullptr)
        return "the server of " + host_ + " sent no certificate";
    std::string description = "the certificate of " + host_ + " (\"" + subjectEntry(leaf, NID_commonName) +
                              "\", issued by \"" + issuerCommonName(leaf) + "\") ";
    // Goes through the chain leaf first and reports the first certificate that has expired or is
    // not valid yet; only when every date passes is the host name checked.
    for (const Certificate& certificate : chain_) {
        auto* x509 = static_cast<X509*>(certificate.handle());
        const std::string name = subjectEntry(x509, NID_commonName);
        // X509_cmp_current_time is negative for a time already past and positive for one still
        // ahead.
        if (X509_cmp_current_time(X509_get0_notAfter(x509)) < 0)
            return description + (x509 == leaf ? std::string("expired") : "has a chain whose \"" + name + "\" expired") +
                   " on " + dayOf(X509_get0_notAfter(x509));
        if (X509_cmp_current_time(X509_get0_notBefore(x509)) > 0)
            return description + (x509 == leaf ? std::string("is valid") : "has a chain whose \"" + name + "\" is valid") +
                   " only from " + dayOf(X509_get0_notBefore(x509));
    }
    const bool namesHost = host_.empty() || (isIPAddress(host_)
                                                 ? X509_check_ip_asc(leaf, host_.c_str(), 0) == 1
                                                 : X509_check_host(leaf, host_.c_str(), host_.size(), 0, nullptr) == 1);
    if (!namesHost)
        return description + "names other hosts";
    // With dates and host in order, the refusal is put down to the chain not reaching a trusted
    // root; the chain is not verified again here.
    return description + "leads to none of the roots trusted for this connection";
}

namespace detail {

// Verifies the context's certificate and untrusted chain in a second context built on the cached
// system store, then copies that result's error into the original context so its caller sees why
// it failed; returns 1 only on success.
int verifyWithSystemAnchors(X509_STORE_CTX* context)
{
    X509_STORE* store = systemStore(ServerTrust::systemAnchorsFile());
    X509_STORE_CTX* own = X509_STORE_CTX_new();
    int verified = 0;
    if (store && own &&
        X509_STORE_CTX_init(own, store, X509_STORE_CTX_get0_cert(context), X509_STORE_CTX_get0_untrusted(context)) == 1) {
        X509_VERIFY_PARAM_set_purpose(X509_STORE_CTX_get0_param(own), X509_PURPOSE_SSL_SERVER);
        verified = X509_verify_cert(own);
        X509_STORE_CTX_set_error(context, verified == 1 ? X509_V_OK : X509_STORE_CTX_get_error(own));
    } else {
        X509_STORE_CTX_set_error(context, X509_V_ERR_UNSPECIFIED);
    }
    X509_STORE_CTX_free(own);
    // Releases the reference systemStore added for this call; the cache keeps its own.
    if (store)
        X509_STORE_free(store);
    return verified == 1 ? 1 : 0;
}

} // namespace detail

} // namespace os
