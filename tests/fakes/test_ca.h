// A throwaway certificate authority and a server certificate for 127.0.0.1, made with
// the openssl command in a temporary folder, for tests of TLS verification.
#pragma once

#include <filesystem>
#include <string>

namespace app_lib::fakes {

struct TestCertificates {
  std::filesystem::path ca_file;  // PEM of the authority, to pass to a client
  std::string server_cert_pem;    // for FakeCloudOptions
  std::string server_key_pem;
};

// Writes the files under `folder`. Throws std::runtime_error when openssl fails.
// `subject_alt_name` lists the names the server certificate is valid for.
TestCertificates make_test_certificates(const std::filesystem::path& folder,
                                        const std::string& subject_alt_name = "IP:127.0.0.1,DNS:localhost");

}  // namespace app_lib::fakes
