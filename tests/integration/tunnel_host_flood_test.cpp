// The tunnel host program under a flood of pairing requests: a device that is not paired
// sends 30,000 correctly signed "pair" messages with wrong tokens in 11 s, reading none of
// the host's refusals, and a real controller pairs with the host's invitation meanwhile,
// without a backlog left behind that completes a pairing after its controller gave up.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/base64.h"
#include "platform/clocks.h"
#include "platform/io_pool.h"
#include "platform/random.h"
#include "platform/url.h"
#include "platform/uuid.h"
#include "support/child_process.h"
#include "support/process_usage.h"
#include "support/program_paths.h"
#include "support/temp_dir.h"
#include "tunnel/signaling/pairing_invitation.h"
#include "unit/tunnel/host/scripted_controller.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::readFile;
using testing_support::waitUntil;


TEST(TunnelHostFlood, AGenuinePairingCompletesDuringAFloodOfWrongTokens) {
  testing_support::TempDir dir;
  const auto info = dir.file("server.info");
  ChildProcess server({testing_support::besideThisProgram(ZEZ_SIGNALING_SERVER), "--info-file", info},
                      dir.file("server.log"));
  ASSERT_TRUE(waitUntil([&] { return fs::exists(info); }, 10s));
  std::string url;
  std::istringstream lines(readFile(info));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("url=", 0) == 0) url = line.substr(4);
  }
  const auto home = dir.path() / "mac";
  fs::create_directories(home);
  ChildProcess host({testing_support::besideThisProgram(ZEZ_TUNNEL_HOST), "--home", home.string(), "--signal", url},
                    dir.file("host.log"));
  const auto linkFile = home / "invitation.txt";
  ASSERT_TRUE(waitUntil([&] { return fs::exists(linkFile); }, 15s)) << readFile(dir.file("host.log"));
  const auto invitation = tunnel::PairingInvitation::fromText(readFile(linkFile));
  ASSERT_TRUE(invitation);

  platform::IoPool pool(2);
  // It does not read the host's refusals either, so that they pile up on their way to it.
  testing_support::ScriptedController attacker(pool, *platform::Url::parse(url), tunnel::DeviceIdentity(),
                                               invitation->keys, false);
  constexpr int kRequests = 30000;
  std::vector<tunnel::SignedBody> bodies;
  bodies.reserve(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    tunnel::TunnelMessage request;
    request.kind = tunnel::TunnelMessage::Kind::pair;
    request.from = attacker.deviceID();
    request.to = invitation->deviceID();
    request.time = platform::wallTime();
    request.id = platform::randomUUID();
    request.token = platform::base64URLEncode(platform::randomBytes(16));
    request.keys = attacker.identity().publicKeys();
    request.name = "Flood";
    bodies.push_back(request.signedBy(attacker.identity()));
  }
  const double hostBusyBefore = testing_support::cpuSeconds(host.pid());
  const auto floodStarted = std::chrono::steady_clock::now();
  // At the pace of the flood that was seen: 30,000 in 11 s. The pairing starts once the
  // host's refusals have had time to fill the way to the attacker.
  // On a thread of its own whose failure reaches the test as its reason: thrown on a bare
  // thread it would end the program and leave the server and the host running.
  auto flood = std::async(std::launch::async,
                          [&] { attacker.sendBodies(invitation->deviceID(), bodies, kRequests / 11.0); });
  std::this_thread::sleep_for(4s);

  const auto phone = dir.path() / "phone";
  fs::create_directories(phone);
  const auto started = std::chrono::steady_clock::now();
  ChildProcess controller({testing_support::besideThisProgram(ZEZ_CONTROLLER), "pair", "--home", phone.string(),
                           "--link-file", linkFile.string(), "--name", "Genuine", "--timeout", "10"},
                          dir.file("controller.log"));
  const int status = controller.wait(15s);
  const auto took = std::chrono::steady_clock::now() - started;
  const bool controllerPaired = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  try {
    flood.get();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "the flood was not sent: " << error.what();
  }
  const auto hostPaired = [&] { return readFile(dir.file("host.log")).find("Paired Genuine") != std::string::npos; };
  EXPECT_TRUE(controllerPaired) << readFile(dir.file("controller.log"));
  EXPECT_LT(took, 5s);
  if (controllerPaired) {
    // The host writes its line before it replies, though its log may reach the file later.
    EXPECT_TRUE(waitUntil(hostPaired, 5s)) << "the controller paired, the host did not";
  } else {
    // What was still on its way to the host behind the flood has been handled once the host
    // is idle again. A pairing it did not handle while its controller still waited it must
    // have dropped: completed later, it spends the invitation and lists a device that has no
    // record of this computer.
    EXPECT_TRUE(waitUntil([&] { return testing_support::cpuShareOver(host.pid(), 500ms) < 0.05; }, 120s))
        << "the host was still busy 2 minutes after the flood";
    EXPECT_FALSE(hostPaired()) << "the host paired a controller that had given up";
  }
  const double hostBusy = testing_support::cpuSeconds(host.pid()) - hostBusyBefore;
  const double floodSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStarted).count();
  // Figures, not checks: a sanitizer build spends many times what a release build does and
  // may still be busy with the flood here.
  std::printf("the genuine pairing took %.2f s; the host used %.2f s of processor time over the %.1f s of the flood\n",
              std::chrono::duration<double>(took).count(), hostBusy, floodSeconds);
}

}  // namespace
