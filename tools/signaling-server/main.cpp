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

#include "command_line/command_line.h"
#include "platform/io_pool.h"
#include "signaling-server/signaling_server.h"

// The main thread only sets up and then waits for a signal; the server's work runs on the pool's
// threads. A server that fails to start gives exit status 1.
int main(int argc, char** argv) {
  CLI::App app{"A signaling server on this machine, for tests and local runs: logins, forwarding, relay tickets\n"
               "with the UDP relay, STUN answers and pairing codes.",
               "signaling-server"};
  command_line::addVersion(app, "signaling-server");
  signaling_server::Options options;
  std::optional<std::string> infoFile;
  app.add_option("--host", options.host, "the address to listen on")->capture_default_str();
  app.add_option("--port", options.port, "the WebSocket port; 0: any free port")->capture_default_str();
  app.add_option("--udp-port", options.udpPort, "the UDP port of STUN and the relay; 0: any free port")
      ->capture_default_str();
  auto* certificate = app.add_option("--tls-certificate", options.certificateChain, "a PEM certificate chain, for wss");
  auto* key = app.add_option("--tls-key", options.privateKey, "the certificate's PEM private key");
  // Each option requires the other, so the server never gets a certificate without its key or a
  // key without its certificate.
  certificate->needs(key);
  key->needs(certificate);
  app.add_option("--info-file", infoFile, "where to write url= and udpPort= once listening");
  // Zero is accepted here and for the lookup limits: a lifetime of 0 makes a code expire at once,
  // and a limit of 0 refuses every lookup.
  app.add_option("--code-lifetime", options.codes.codeLifetime, "seconds a pairing code lives")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--lookups-per-connection", options.codes.lookupsPerConnection, "code lookups one connection may make")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--lookups-per-address", options.codes.lookupsPerAddress,
                 "code lookups one address may make in a window")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--lookup-window", options.codes.lookupWindow, "seconds of the lookup window")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--dump-logins", options.loginDumpDirectory, "a folder to write each login's frames to");
  // A status means that parsing has already settled how the program ends.
  if (const auto status = command_line::parse(app, argc, argv)) return *status;

  // Log lines come from the pool's threads and from this one; the lock keeps them whole. The
  // logger holds a reference to the mutex, which is therefore declared before the pool and the
  // server and outlives both.
  std::mutex out;
  options.log = [&out](const std::string& line) {
    std::lock_guard lock(out);
    std::cout << line << std::endl;
  };

  // Declared before the server, which runs on its executor and so must be destroyed first.
  platform::IoPool pool(2);
  std::optional<signaling_server::Server> server;
  try {
    // The server takes a copy of the options, so options.log still works here for the stop
    // message.
    server.emplace(pool.context().get_executor(), options);
  } catch (const std::exception& error) {
    std::cerr << "signaling-server: " << error.what() << "\n";
    return 1;
  }
  // Written only after the constructor has returned: by then a port given as 0 has become the real
  // one.
  if (infoFile) {
    const std::string temporary = *infoFile + ".tmp";
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the rename. The temporary name lies in the same folder, which keeps the rename within one
    // file system.
    std::ofstream(temporary) << "url=" << server->url() << "\nudpPort=" << server->udpPort() << "\n";
    std::filesystem::rename(temporary, *infoFile);
  }

  // A context of its own, run by this thread alone. The pending wait keeps run() blocked, and it
  // returns once the single handler has run.
  boost::asio::io_context signals;
  boost::asio::signal_set stopSignals(signals, SIGINT, SIGTERM);
  stopSignals.async_wait([&](boost::system::error_code, int) { options.log("stopping"); });
  signals.run();
  // The order matters: the server closes its connections while the pool's threads still run, then
  // lets go of its state, and only then does the pool stop.
  server->stop();
  server.reset();
  pool.stop();
  return 0;
}
