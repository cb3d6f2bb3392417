// The stand-in cloud as a program, for trying a device by hand: it answers the MCP
// endpoint and the agents list, and is the runner gateway at /runner. Jobs are sent by
// typing commands; every event a device sends is printed as it arrives.
//
//   teskaron_fake_cloud_server [--port N] [--tls] --token T [--token T2 ...]
//
// Commands on standard input:
//   job <token> <claude_code|codex_app> <folder> <prompt...>
//   ping <token> | close <token> | drop <token> | quit
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "fakes/fake_gateway.h"
#include "fakes/test_ca.h"

namespace {

// Builds a random (version 4) UUID in its usual text form.
std::string new_uuid() {
  std::random_device rd;
  unsigned char b[16];
  for (auto& x : b) x = static_cast<unsigned char>(rd());
  // These two lines set the version and variant bits and leave the others random: 0xA7 becomes
  // 0x47 in byte 6, and 0xFF becomes 0xBF in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating zero.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

int usage() {
  std::cerr << "usage: teskaron_fake_cloud_server [--port N] [--tls] --token T [--token T ...]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace app_lib::fakes;
  // Writing to a connection the device has closed must give an error, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  FakeGatewayOptions options;
  // 0 lets the system pick a free port; the address printed below shows which.
  int port = 0;
  bool tls = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that lacks its value because it is the last argument falls through to usage().
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--tls") {
      tls = true;
    } else if (arg == "--token" && i + 1 < argc) {
      options.tokens.emplace_back(argv[++i]);
    } else {
      return usage();
    }
  }
  if (options.tokens.empty()) return usage();
  if (port < 0 || port > 65535) return usage();
  options.port = static_cast<std::uint16_t>(port);
  std::filesystem::path ca_dir;
  if (tls) {
    // The process id keeps two servers running at once from sharing a certificate folder.
    ca_dir = std::filesystem::temp_directory_path() / ("teskaron-fake-ca-" + std::to_string(::getpid()));
    std::filesystem::create_directories(ca_dir);
    const TestCertificates certs = make_test_certificates(ca_dir);
    options.tls_cert_pem = certs.server_cert_pem;
    options.tls_key_pem = certs.server_key_pem;
  }
  // The gateway handles only WebSocket upgrades itself; plain HTTP requests are answered here, by
  // path without the query.
  options.http_fallback = [](const std::string& target) -> std::pair<int, std::string> {
    const std::string path = target.substr(0, target.find('?'));
    if (path == "/mcp") return {200, R"({"id":1,"jsonrpc":"2.0","result":{}})"};
    if (path == "/agents") return {200, R"({"agents":[{"id":"agent-1","title":"리뷰어"}]})"};
    return {404, R"({"error":"not found"})"};
  };
  FakeGateway gateway(options);
  std::cout << "stand-in cloud on " << gateway.base_url() << "\n"
            << "  export TESKARON_MCP_REMOTE=" << gateway.base_url() << "/mcp   # the runner then uses "
            << gateway.url() << "\n";
  if (tls) std::cout << "  export SSL_CERT_FILE=" << (ca_dir / "ca.pem").string() << "   # trust its test CA\n";
  std::cout << "commands: job <token> <claude_code|codex_app> <folder> <prompt...> | ping|close|drop <token> | quit"
            << std::endl;

  std::atomic<bool> done{false};
  // Uses gateway and done by reference, so it has to be joined before main returns.
  std::thread printer([&] {
    std::size_t shown = 0;
    while (!done.load()) {
      // The condition runs under the gateway's lock and must not call its methods. Setting done
      // wakes nobody, so the 200 ms timeout bounds how long quitting takes.
      gateway.wait_events([&](const auto& events) { return events.size() > shown || done.load(); },
                          std::chrono::milliseconds(200));
      // Works on a copy, so that slow output does not hold up the gateway; shown remembers how
      // many events are already printed.
      const auto events = gateway.events();
      for (; shown < events.size(); ++shown) {
        std::cout << "[" << events[shown].token << "] " << events[shown].text << std::endl;
      }
    }
  });

  std::string line;
  // The end of the input stops the server just as quit does.
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command, token;
    in >> command >> token;
    if (command == "quit") break;
    bool sent = false;
    if (command == "job") {
      std::string kind, folder, prompt;
      in >> kind >> folder;
      // Takes the rest of the line, spaces included: "job T claude_code /tmp/a fix the bug" gives
      // the prompt "fix the bug". The folder is read as one word and so cannot contain spaces.
      std::getline(in >> std::ws, prompt);
      const std::string id = new_uuid();
      // job_message takes the prompt before the folder, the reverse of the typed order.
      sent = gateway.send_text(token, job_message(id, kind, "lease-" + id.substr(0, 8), prompt, folder));
      if (sent) std::cout << "job " << id << " sent" << std::endl;
    } else if (command == "ping") {
      sent = gateway.send_ping(token);
    } else if (command == "close") {
      sent = gateway.close(token);
    } else if (command == "drop") {
      sent = gateway.drop(token);
    } else if (!command.empty()) {
      std::cout << "unknown command" << std::endl;
      continue;
    }
    // sent means that the command was handed to an open connection, not that the device received
    // it. Empty lines pass silently.
    if (!command.empty() && !sent) std::cout << "no open connection for that token" << std::endl;
  }
  done.store(true);
  printer.join();
  if (!ca_dir.empty()) std::filesystem::remove_all(ca_dir);
  return 0;
}
