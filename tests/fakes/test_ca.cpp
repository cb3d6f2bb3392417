/*
 * Makes a throwaway authority and a server certificate signed by it, by running openssl in
 * sequence inside the caller's folder. Each step reads files an earlier one wrote, so the order
 * matters, and a non-zero exit throws before the next step.
 */
#include "fakes/test_ca.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace app_lib::fakes {

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("openssl failed: " + command);
  }
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& folder, const std::string& subject_alt_name) {
  const std::string d = folder.string();
  // The temporary stream closes at the end of this statement, so ext.cnf is complete before
  // openssl reads it at the signing step.
  std::ofstream(folder / "ext.cnf") << "subjectAltName=" << subject_alt_name << "\n";
  run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=teskaron-test-ca -keyout " + d +
      "/ca.key -out " + d + "/ca.pem");
  run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + d + "/server.key -out " + d +
      "/server.csr");
  run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
      "/ca.key -CAcreateserial -extfile " + d + "/ext.cnf -out " + d + "/server.pem");
  return TestCertificates{folder / "ca.pem", slurp(folder / "server.pem"), slurp(folder / "server.key")};
}

}  // namespace app_lib::fakes
