// signaling-server: a signaling server on this machine for tests and local runs.
//   signaling-server [--host 127.0.0.1] [--port 0] [--udp-port 0]
//                    [--tls-certificate PEM --tls-key PEM] [--info-file PATH]
//                    [--code-lifetime 600] [--lookups-per-connection 10]
//                    [--lookups-per-address 30] [--lookup-window 60] [--dump-logins DIR]
// It prints its log lines as EventLog words them and, once listening, writes "url=..." and
// "udpPort=..." to the info file (replaced atomically) for scripts. SIGINT and SIGTERM stop it.

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "platform/io_pool.h"
#include "signaling-server/signaling_server.h"

namespace {

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "signaling-server: " << problem << "\n"
            << "usage: signaling-server [--host ADDRESS] [--port N] [--udp-port N] [--tls-certificate PEM --tls-key PEM]\n"
            << "                        [--info-file PATH] [--code-lifetime S] [--lookups-per-connection N]\n"
            << "                        [--lookups-per-address N] [--lookup-window S] [--dump-logins DIR]\n";
  std::exit(2);
}

double number(const std::string& flag, const std::string& text) {
  try {
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    if (used == text.size() && value >= 0) return value;
  } catch (const std::exception&) {
  }
  usage(flag + " needs a non-negative number, not \"" + text + "\"");
}

std::uint16_t port(const std::string& flag, const std::string& text) {
  const double value = number(flag, text);
  if (value > 65535 || value != static_cast<int>(value)) usage(flag + " needs a port from 0 to 65535");
  return static_cast<std::uint16_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  signaling_server::Options options;
  std::optional<std::string> infoFile;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage(flag + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--host") options.host = value;
    else if (flag == "--port") options.port = port(flag, value);
    else if (flag == "--udp-port") options.udpPort = port(flag, value);
    else if (flag == "--tls-certificate") options.certificateChain = value;
    else if (flag == "--tls-key") options.privateKey = value;
    else if (flag == "--info-file") infoFile = value;
    else if (flag == "--code-lifetime") options.codes.codeLifetime = number(flag, value);
    else if (flag == "--lookups-per-connection") options.codes.lookupsPerConnection = static_cast<int>(number(flag, value));
    else if (flag == "--lookups-per-address") options.codes.lookupsPerAddress = static_cast<int>(number(flag, value));
    else if (flag == "--lookup-window") options.codes.lookupWindow = number(flag, value);
    else if (flag == "--dump-logins") options.loginDumpDirectory = value;
    else usage("unknown option " + flag);
  }
  if (options.certificateChain.has_value() != options.privateKey.has_value()) {
    usage("--tls-certificate and --tls-key go together");
  }

  std::mutex out;
  options.log = [&out](const std::string& line) {
    std::lock_guard lock(out);
    std::cout << line << std::endl;
  };

  platform::IoPool pool(2);
  std::optional<signaling_server::Server> server;
  try {
    server.emplace(pool.context().get_executor(), options);
  } catch (const std::exception& error) {
    std::cerr << "signaling-server: " << error.what() << "\n";
    return 1;
  }
  if (infoFile) {
    const std::string temporary = *infoFile + ".tmp";
    std::ofstream(temporary) << "url=" << server->url() << "\nudpPort=" << server->udpPort() << "\n";
    std::filesystem::rename(temporary, *infoFile);
  }

  boost::asio::io_context signals;
  boost::asio::signal_set stopSignals(signals, SIGINT, SIGTERM);
  stopSignals.async_wait([&](boost::system::error_code, int) { options.log("stopping"); });
  signals.run();
  server->stop();
  server.reset();
  pool.stop();
  return 0;
}
