/*
 * Generates, in its own folder, a certificate authority and a server certificate it signs, and
 * writes both certificates and the server key as PEM files for TLS tests. MakeKey makes P-256
 * keys, MakeCertificate fills in serial, validity, subject, issuer and extensions before signing,
 * and every OpenSSL call goes through Check, which throws with the queued OpenSSL reason. OpenSSL
 * objects live in unique_ptrs with their matching free functions, so a throw midway leaks nothing.
 */
#include "TestSupport/TestCertificates.h"

#include <Poco/Path.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Velmora::Testing
{
namespace
{
// Turns an OpenSSL free function into a unique_ptr deleter, so each alias below names its type and
// free function once.
template <typename T, void (*Free)(T*)> struct OpenSslFree
{
    void operator()(T* object) const { Free(object); }
};

using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using CertificatePtr = std::unique_ptr<X509, OpenSslFree<X509, X509_free>>;
using ExtensionPtr =
    std::unique_ptr<X509_EXTENSION, OpenSslFree<X509_EXTENSION, X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO, BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslFree<BIGNUM, BN_free>>;

// One week: 7 * 24 * 60 * 60 = 604800 seconds.
constexpr long ValidSeconds = 7L * 24 * 60 * 60;

[[noreturn]] void Fail(const std::string& what)
{
    std::string message = "test certificates: " + what;
    // Only the earliest queued error is reported; clearing the rest keeps them from being blamed
    // on a later failure.
    if (const unsigned long code = ERR_get_error(); code != 0)
    {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        message += ": ";
        message += reason;
    }
    ERR_clear_error();
    throw std::runtime_error(message);
}

void Check(bool ok, const char* what)
{
    if (!ok)
        Fail(what);
}

// P-256 keys take microseconds to make, RSA keys far longer, and TLS cares not which.
KeyPtr MakeKey()
{
    KeyPtr key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "key generation");
    return key;
}

struct Signer
{
    X509* certificate; // null when the certificate signs itself
    EVP_PKEY* key;
};

CertificatePtr MakeCertificate(EVP_PKEY* key, const char* commonName, Signer signer,
                               const std::vector<std::pair<int, const char*>>& extensions)
{
    CertificatePtr certificate(X509_new());
    Check(certificate != nullptr, "X509_new");
    X509* cert = certificate.get();
    // The version field counts from zero, so 2 makes an X.509 version 3 certificate, which
    // extensions need.
    Check(X509_set_version(cert, 2) == 1, "version");

    // Random serials keep one authority's certificates apart from another's.
    BignumPtr serial(BN_new());
    // 63 random bits keep the serial below 2^63, so it is non-negative and at most eight bytes
    // long.
    Check(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr,
          "serial number");

    // Validity begins an hour in the past, so a checker whose clock lags slightly still accepts
    // it, and ends ValidSeconds from now.
    Check(X509_gmtime_adj(X509_getm_notBefore(cert), -60 * 60) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert), ValidSeconds) != nullptr,
          "validity");
    Check(X509_set_pubkey(cert, key) == 1, "public key");

    X509_NAME* subject = X509_get_subject_name(cert);
    Check(X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("Velmora Tests"), -1,
                                     -1, 0) == 1 &&
              X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                         0) == 1,
          "subject");
    // With no signing certificate the issuer is the certificate itself, which makes the authority
    // self-signed.
    X509* issuer = signer.certificate != nullptr ? signer.certificate : cert;
    Check(X509_set_issuer_name(cert, X509_get_subject_name(issuer)) == 1, "issuer");

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context hands extensions the issuer: keyid:always copies the issuer's subject key
    // identifier, which is why the authority carries one.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions)
    {
        ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
        // The failing extension's own value text becomes the error message.
        Check(extension != nullptr && X509_add_ext(cert, extension.get(), -1) == 1, value);
    }

    // Signing comes last, after every field the signature covers has been set.
    Check(X509_sign(cert, signer.key, EVP_sha256()) > 0, "signature");
    return certificate;
}

BioPtr OpenForWriting(const std::string& path)
{
    BioPtr file(BIO_new_file(path.c_str(), "w"));
    Check(file != nullptr, "cannot create a PEM file");
    return file;
}

void WriteCertificate(const std::string& path, X509* certificate)
{
    BioPtr file = OpenForWriting(path);
    Check(PEM_write_bio_X509(file.get(), certificate) == 1, "writing a certificate");
}

void WriteKey(const std::string& path, EVP_PKEY* key)
{
    BioPtr file = OpenForWriting(path);
    Check(PEM_write_bio_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "writing a key");
}

std::string InFolder(const Poco::File& folder, const char* name)
{
    // forDirectory reads the folder's path as a directory, so name is appended inside it rather
    // than replacing its last part.
    return Poco::Path(Poco::Path::forDirectory(folder.path()), name).toString();
}
} // namespace

TestCertificates::TestCertificates(const std::string& serverName)
    : caFile(InFolder(folder, "ca.pem")), certificateFile(InFolder(folder, "server.pem")),
      keyFile(InFolder(folder, "server-key.pem"))
{
    // The folder must exist before the PEM files are opened for writing at the end.
    folder.createDirectories();

    const KeyPtr caKey = MakeKey();
    const CertificatePtr ca =
        MakeCertificate(caKey.get(), "Velmora Test Authority", {nullptr, caKey.get()},
                        {{NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"}});

    const KeyPtr serverKey = MakeKey();
    const std::string alternativeNames =
        serverName == "localhost" ? "DNS:localhost,IP:127.0.0.1" : "DNS:" + serverName;
    // Signed with the authority's key and given its subject as issuer, so a client that trusts
    // ca.pem accepts this certificate.
    const CertificatePtr server =
        MakeCertificate(serverKey.get(), serverName.c_str(), {ca.get(), caKey.get()},
                        {{NID_basic_constraints, "critical,CA:FALSE"},
                         {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                         {NID_ext_key_usage, "serverAuth"},
                         {NID_subject_alt_name, alternativeNames.c_str()},
                         {NID_subject_key_identifier, "hash"},
                         {NID_authority_key_identifier, "keyid:always"}});

    WriteCertificate(caFile, ca.get());
    WriteCertificate(certificateFile, server.get());
    WriteKey(keyFile, serverKey.get());
}

} // namespace Velmora::Testing
