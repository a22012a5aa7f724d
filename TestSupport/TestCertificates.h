#pragma once

#include <Poco/TemporaryFile.h>
#include <string>

namespace Velmora::Testing
{

// A throwaway certificate authority and a server certificate it signed for "localhost" and
// 127.0.0.1 (or for serverName alone, to test a certificate that names another host), as PEM files
// in a temporary folder that goes away with the object. Every instance makes a new authority, so a
// second instance's CA does not vouch for the first's server.
class TestCertificates
{
public:
    explicit TestCertificates(const std::string& serverName = "localhost");
    ~TestCertificates() = default;

    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    const std::string& CaFile() const { return caFile; }
    const std::string& CertificateFile() const { return certificateFile; }
    const std::string& KeyFile() const { return keyFile; } // unencrypted
    std::string Folder() const { return folder.path(); }

private:
    Poco::TemporaryFile folder;
    std::string caFile;
    std::string certificateFile;
    std::string keyFile;
};

} // namespace Velmora::Testing
