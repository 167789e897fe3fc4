// fake-session-manager: the few steps of an X session manager (XSMP over ICE) that a
// logout takes, for runs of desktop programs. It listens, prints "SESSION_MANAGER=<address>"
// for the client's environment, and reports on its output what a client does: "registered",
// each "property <name> <value>" for CARD8 properties, "save-yourself-done <0|1>",
// "closed". A line "logout" on its input asks every client to save itself for a shutdown
// and then to die, as a session manager does at logout. Any client is let in without a
// cookie (tests keep ICEAUTHORITY pointing at a file that does not exist). Ends at the end
// of its input.

#include <X11/ICE/ICElib.h>
#include <X11/ICE/ICEutil.h>
#include <X11/SM/SMlib.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Client {
  SmsConn connection = nullptr;
  bool dying = false;
};

std::vector<Client> clients;
volatile sig_atomic_t stopping = 0;
std::vector<IceConn> iceConnections;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

Bool letEveryoneIn(char*) { return True; }

Status registerClient(SmsConn connection, SmPointer, char* previousId) {
  std::free(previousId);
  char* id = SmsGenerateClientID(connection);
  std::string made = id ? id : "1fake-client";
  std::free(id);
  say("registered");
  return SmsRegisterClientReply(connection, made.data());
}

void interactRequest(SmsConn connection, SmPointer, int) { SmsInteract(connection); }
void interactDone(SmsConn, SmPointer, Bool cancel) { say(std::string("interact-done ") + (cancel ? "1" : "0")); }
void saveYourselfRequest(SmsConn, SmPointer, int, Bool, int, Bool, Bool) {}
void saveYourselfPhase2Request(SmsConn connection, SmPointer) { SmsSaveYourselfPhase2(connection); }

void saveYourselfDone(SmsConn connection, SmPointer, Bool success) {
  say(std::string("save-yourself-done ") + (success ? "1" : "0"));
  for (auto& client : clients) {
    if (client.connection == connection && client.dying) {
      SmsDie(connection);
      say("die");
    }
  }
}

void closeConnection(SmsConn connection, SmPointer, int count, char** reasons) {
  SmFreeReasons(count, reasons);
  IceConn ice = SmsGetIceConnection(connection);
  SmsCleanUp(connection);
  IceSetShutdownNegotiation(ice, False);
  IceCloseConnection(ice);
  std::erase(iceConnections, ice);
  std::erase_if(clients, [&](const Client& client) { return client.connection == connection; });
  say("closed");
}

void setProperties(SmsConn, SmPointer, int count, SmProp** properties) {
  for (int i = 0; i < count; ++i) {
    const SmProp* property = properties[i];
    if (std::strcmp(property->type, SmCARD8) == 0 && property->num_vals == 1 && property->vals[0].length >= 1) {
      const int value = *static_cast<unsigned char*>(property->vals[0].value);
      say(std::string("property ") + property->name + " " + std::to_string(value));
    }
    SmFreeProperty(properties[i]);
  }
  std::free(properties);
}

void deleteProperties(SmsConn, SmPointer, int count, char** names) {
  for (int i = 0; i < count; ++i) std::free(names[i]);
  std::free(names);
}

void getProperties(SmsConn connection, SmPointer) { SmsReturnProperties(connection, 0, nullptr); }

Status newClient(SmsConn connection, SmPointer, unsigned long* mask, SmsCallbacks* callbacks, char**) {
  clients.push_back({connection});
  *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
          SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask | SmsSaveYourselfDoneProcMask |
          SmsCloseConnectionProcMask | SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask |
          SmsGetPropertiesProcMask;
  std::memset(callbacks, 0, sizeof *callbacks);
  callbacks->register_client.callback = registerClient;
  callbacks->interact_request.callback = interactRequest;
  callbacks->interact_done.callback = interactDone;
  callbacks->save_yourself_request.callback = saveYourselfRequest;
  callbacks->save_yourself_phase2_request.callback = saveYourselfPhase2Request;
  callbacks->save_yourself_done.callback = saveYourselfDone;
  callbacks->close_connection.callback = closeConnection;
  callbacks->set_properties.callback = setProperties;
  callbacks->delete_properties.callback = deleteProperties;
  callbacks->get_properties.callback = getProperties;
  return 1;
}

void logout() {
  for (auto& client : clients) {
    client.dying = true;
    SmsSaveYourself(client.connection, SmSaveBoth, True, SmInteractStyleAny, False);
  }
  say("logout");
}

}  // namespace

int main() {
  // ICE's own handler ends the program when a client goes without saying goodbye.
  IceSetIOErrorHandler([](IceConn) {});
  char error[256] = "";
  if (!SmsInitialize("zezudazudo-tests", "1.0", newClient, nullptr, letEveryoneIn, sizeof error, error)) {
    std::fprintf(stderr, "fake-session-manager: %s\n", error);
    return 1;
  }
  int listenCount = 0;
  IceListenObj* listeners = nullptr;
  if (!IceListenForConnections(&listenCount, &listeners, sizeof error, error)) {
    std::fprintf(stderr, "fake-session-manager: %s\n", error);
    return 1;
  }
  for (int i = 0; i < listenCount; ++i) IceSetHostBasedAuthProc(listeners[i], letEveryoneIn);
  char* address = IceComposeNetworkIdList(listenCount, listeners);
  say(std::string("SESSION_MANAGER=") + address);
  std::free(address);

  // Ending by a signal or at the end of the input, the listening sockets' files go too.
  struct sigaction action {};
  action.sa_handler = [](int) { stopping = 1; };
  ::sigaction(SIGTERM, &action, nullptr);
  std::string input;
  while (!stopping) {
    std::vector<pollfd> watched{{STDIN_FILENO, POLLIN, 0}};
    for (int i = 0; i < listenCount; ++i) watched.push_back({IceGetListenConnectionNumber(listeners[i]), POLLIN, 0});
    for (IceConn ice : iceConnections) watched.push_back({IceConnectionNumber(ice), POLLIN, 0});
    if (::poll(watched.data(), watched.size(), -1) < 0) continue;
    if (watched[0].revents) {
      char buffer[256];
      const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (count <= 0) break;
      input.append(buffer, static_cast<std::size_t>(count));
      for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
        if (input.substr(0, end) == "logout") logout();
        input.erase(0, end + 1);
      }
    }
    for (int i = 0; i < listenCount; ++i) {
      if (!watched[1 + i].revents) continue;
      IceAcceptStatus accepted;
      IceConn ice = IceAcceptConnection(listeners[i], &accepted);
      if (!ice) continue;
      IceConnectStatus status;
      while ((status = IceConnectionStatus(ice)) == IceConnectPending) IceProcessMessages(ice, nullptr, nullptr);
      if (status == IceConnectAccepted) {
        iceConnections.push_back(ice);
      } else {
        IceCloseConnection(ice);
      }
    }
    // Messages may close connections: walk a copy.
    const std::vector<IceConn> open = iceConnections;
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (!watched[1 + listenCount + i].revents) continue;
      if (IceProcessMessages(open[i], nullptr, nullptr) == IceProcessMessagesIOError) {
        IceSetShutdownNegotiation(open[i], False);
        IceCloseConnection(open[i]);
        std::erase(iceConnections, open[i]);
        say("closed");
      }
    }
  }
  IceFreeListenObjs(listenCount, listeners);
  return 0;
}
