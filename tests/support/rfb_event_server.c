/* A VNC server on libvncserver that sends what real desktops send only now and then: once
 * a client has been served its first picture, it moves the left half of its noisy
 * 64 × 48 screen down by 16 rows with a CopyRect, rings the bell and sets the clipboard.
 *   rfb-event-server PORT */

#include <rfb/rfb.h>

#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int port = atoi(argv[1]);
  int serverArgc = 1;
  rfbScreenInfoPtr screen = rfbGetScreen(&serverArgc, argv, 64, 48, 8, 3, 4);
  if (screen == NULL) return 1;
  uint8_t* pixels = calloc(64 * 48 * 4, 1);
  uint32_t seed = 12345;
  for (int i = 0; i < 64 * 48 * 4; ++i) {
    seed = seed * 1103515245u + 12345u;
    pixels[i] = (uint8_t)(seed >> 16);
  }
  screen->frameBuffer = (char*)pixels;
  screen->port = port;
  screen->ipv6port = 0;
  screen->listenInterface = htonl(INADDR_LOOPBACK);
  screen->alwaysShared = TRUE;
  rfbInitServer(screen);

  double servedSince = 0;
  int sent = 0;
  while (rfbIsActive(screen)) {
    rfbProcessEvents(screen, 10000);
    rfbClientPtr client = screen->clientHead;
    if (sent || client == NULL || client->state != RFB_NORMAL) continue;
    if (servedSince == 0) servedSince = now();
    if (now() - servedSince < 0.5) continue;
    sent = 1;
    rfbDoCopyRect(screen, 0, 16, 32, 48, 0, 16);
    rfbSendBell(screen);
    const char text[] = "hello from the server";
    rfbSendServerCutText(screen, (char*)text, (int)strlen(text));
  }
  return 0;
}
