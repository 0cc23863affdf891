// echo_start: see app.h. One task per protocol and family, each on its own
// netconn bound to port 7; TCP serves one connection at a time.
#include "app.h"
#include "board/debug.h"
#include "board/kernel.h"
#include "lwip/api.h"
#include "lwip/ip.h"
#include "lwip/tcpip.h"

namespace {

constexpr u16_t kEchoPort = 7;
constexpr unsigned kEchoPriority = 3;
constexpr uint32_t kEchoStack = 2048;

struct Echo {
  const char* name;
  bool v6;
};
constexpr Echo kUdp4{"udp4echo", false};
constexpr Echo kUdp6{"udp6echo", true};
constexpr Echo kTcp4{"tcp4echo", false};
constexpr Echo kTcp6{"tcp6echo", true};

const ip_addr_t* any_address(bool v6) { return v6 ? IP6_ADDR_ANY : IP4_ADDR_ANY; }

// Opens and binds a netconn of type on port 7; prints why and returns null
// when that fails.
struct netconn* open_bound(const Echo& echo, enum netconn_type type) {
  struct netconn* conn = netconn_new(type);
  if (!conn) {
    debug_printf("%s: no netconn", echo.name);
    return nullptr;
  }
  // Both families bind port 7 on their "any" address, which lwIP counts as
  // one address unless both sides allow reuse.
  LOCK_TCPIP_CORE();
  ip_set_option(conn->pcb.ip, SOF_REUSEADDR);
  UNLOCK_TCPIP_CORE();
  err_t err = netconn_bind(conn, any_address(echo.v6), kEchoPort);
  if (err != ERR_OK) {
    debug_printf("%s: bind failed (%d)", echo.name, err);
    netconn_delete(conn);
    return nullptr;
  }
  return conn;
}

// RFC 862: every datagram goes back to where it came from, as it came.
void udp_echo(void* arg) {
  const Echo& echo = *static_cast<const Echo*>(arg);
  struct netconn* conn = open_bound(echo, echo.v6 ? NETCONN_UDP_IPV6 : NETCONN_UDP);
  if (!conn) return;
  debug_printf("Initialized %s on port %u", echo.name, kEchoPort);
  for (;;) {
    struct netbuf* buf;
    if (netconn_recv(conn, &buf) != ERR_OK) continue;
    netconn_sendto(conn, buf, netbuf_fromaddr(buf), netbuf_fromport(buf));
    netbuf_delete(buf);
  }
}

// Sends back all that arrives on one connection until the peer closes it or
// an error ends it; then closes and deletes the connection.
void serve(struct netconn* client) {
  struct netbuf* buf;
  err_t err = ERR_OK;
  while (err == ERR_OK && netconn_recv(client, &buf) == ERR_OK) {
    do {
      void* data;
      u16_t len;
      netbuf_data(buf, &data, &len);
      err = netconn_write(client, data, len, NETCONN_COPY);
    } while (err == ERR_OK && netbuf_next(buf) >= 0);
    netbuf_delete(buf);
  }
  netconn_close(client);
  netconn_delete(client);
}

// RFC 862 over TCP.
void tcp_echo(void* arg) {
  const Echo& echo = *static_cast<const Echo*>(arg);
  struct netconn* conn = open_bound(echo, echo.v6 ? NETCONN_TCP_IPV6 : NETCONN_TCP);
  if (!conn) return;
  err_t err = netconn_listen(conn);
  if (err != ERR_OK) {
    debug_printf("%s: listen failed (%d)", echo.name, err);
    netconn_delete(conn);
    return;
  }
  debug_printf("Initialized %s on port %u", echo.name, kEchoPort);
  for (;;) {
    struct netconn* client;
    if (netconn_accept(conn, &client) == ERR_OK) serve(client);
  }
}

void start_task(const Echo& echo, KTaskEntry entry) {
  if (!k_task_create(echo.name, entry, const_cast<Echo*>(&echo), kEchoStack, kEchoPriority)) {
    debug_printf("%s: no room for the task", echo.name);
  }
}

}  // namespace

void echo_start() {
  start_task(kUdp4, udp_echo);
  start_task(kUdp6, udp_echo);
  start_task(kTcp4, tcp_echo);
  start_task(kTcp6, tcp_echo);
}
