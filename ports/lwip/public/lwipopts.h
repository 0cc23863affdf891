/* lwIP options of the kit: one file for lwiptarget on Linux and for the board.
 *
 * Everything is sized statically: pools with hard limits, no C library heap,
 * so a leak or an exhausted pool shows up as a counted error instead of a
 * machine that slowly runs out of memory. The sizes are those of a small
 * Cortex-M4 board; the TAP link on a PC gets the same small windows.
 * Platform matters (errno, timeval, assertions, thread priorities) stay in the
 * platform's arch/cc.h and arch/sys_arch.h.
 */
#ifndef KIT_LWIPOPTS_H
#define KIT_LWIPOPTS_H

/* A table of options, aligned by hand. */
/* clang-format off */

/* A header seen before this one may already have set TCP_MSS (the C library's
 * <netinet/tcp.h> says 512). Every lwIP file must agree on it: the pool
 * buffers are sized from it in one file and filled in another. */
#ifdef TCP_MSS
#error "TCP_MSS is defined before lwipopts.h: some lwIP file would see another value"
#endif

/* A platform short of RAM sizes the pools for itself: with
 * KIT_LWIP_PLATFORM_LIMITS defined, its lwiplimits.h (on its include path)
 * comes first, and what it sets wins over the limits below that are open
 * (#ifndef). The board's is board/lwip/include/lwiplimits.h; lwiptarget on a
 * PC takes the limits here. */
#ifdef KIT_LWIP_PLATFORM_LIMITS
#include "lwiplimits.h"
#endif

/* ---- Operating system: threads, the tcpip thread, core locking */
#define NO_SYS                          0
#define SYS_LIGHTWEIGHT_PROT            1
#define LWIP_TCPIP_CORE_LOCKING         1
#define LWIP_TCPIP_CORE_LOCKING_INPUT   0
/* Every received frame is a message to the tcpip thread, so a frame needs a
 * message as well as a receive buffer (PBUF_POOL_SIZE); the mailbox holds the
 * messages and callbacks besides. API calls take the core lock instead. */
#define TCPIP_MBOX_SIZE                 32
#ifndef MEMP_NUM_TCPIP_MSG_INPKT
#define MEMP_NUM_TCPIP_MSG_INPKT        32
#endif
#define MEMP_NUM_TCPIP_MSG_API          16

/* Every platform checks that the core is called only with its lock held. */
#ifdef __cplusplus
extern "C" {
#endif
void sys_check_core_locking(void);
void sys_mark_tcpip_thread(void);
void sys_lock_tcpip_core(void);
void sys_unlock_tcpip_core(void);
#ifdef __cplusplus
}
#endif
#define LWIP_ASSERT_CORE_LOCKED()       sys_check_core_locking()
#define LWIP_MARK_TCPIP_THREAD()        sys_mark_tcpip_thread()
#define LOCK_TCPIP_CORE()               sys_lock_tcpip_core()
#define UNLOCK_TCPIP_CORE()             sys_unlock_tcpip_core()

/* ---- APIs: sockets (no BSD names, they stay the C library's) and netconn */
#define LWIP_NETCONN                    1
#define LWIP_SOCKET                     1
#define LWIP_COMPAT_SOCKETS             0
#define LWIP_POSIX_SOCKETS_IO_NAMES     0
#define LWIP_SOCKET_OFFSET              0
#define LWIP_SOCKET_SELECT              1
#define LWIP_SOCKET_POLL                0
#define LWIP_SOCKET_OPEN_COUNT          0
#define SO_REUSE                        1
#define LWIP_SO_SNDTIMEO                0
#define LWIP_SO_RCVTIMEO                0
#define LWIP_SO_RCVBUF                  0
#define LWIP_SO_LINGER                  0
#define LWIP_TCP_KEEPALIVE              0
#define LWIP_NETIF_API                  0
#define LWIP_DNS                        0
#define LWIP_DHCP                       0
#define LWIP_AUTOIP                     0
#define LWIP_IGMP                       0
#define LWIP_RAW                        0

/* The address records of lwIP's sockets carry a length byte, as the stack
 * interface's do. */
#define IP4ADDR_SOCKADDR_SET_LEN(sin)   (sin)->sin_len = (u8_t)sizeof(struct sockaddr_in)
#define IP6ADDR_SOCKADDR_SET_LEN(sin6)  (sin6)->sin6_len = (u8_t)sizeof(struct sockaddr_in6)
#define IPADDR_SOCKADDR_GET_LEN(addr)   (addr)->sa.sa_len

/* ---- Protocols */
#define LWIP_IPV4                       1
#define LWIP_IPV6                       1
#define LWIP_ARP                        1
#define LWIP_ETHERNET                   1
#define LWIP_ICMP                       1
#define LWIP_ICMP6                      1
#define LWIP_UDP                        1
#define LWIP_TCP                        1
#define ARP_QUEUEING                    1
#define ARP_TABLE_SIZE                  8
#define IP_REASSEMBLY                   1
#define IP_FRAG                         1
/* Receive buffers that datagrams being put together may hold, per IP version:
 * 12 frames are a 17 KiB datagram. */
#ifndef IP_REASS_MAX_PBUFS
#define IP_REASS_MAX_PBUFS              12
#endif
/* A datagram still missing fragments is given up after 3 s (lwIP: 15 s for
 * IPv4, 60 s for IPv6): on a LAN its fragments come within milliseconds, and
 * meanwhile the ones that came hold receive buffers, up to IP_REASS_MAX_PBUFS
 * per version, which a stream of broken fragments would keep taken. */
#define IP_REASS_MAXAGE                 3
#define IPV6_REASS_MAXAGE               3
#define MEMP_NUM_REASSDATA              4
#define MEMP_NUM_FRAG_PBUF              16
#define LWIP_IPV6_REASS                 1
#define LWIP_IPV6_FRAG                  1
#define LWIP_IPV6_MLD                   1
#define MEMP_NUM_MLD6_GROUP             4
/* Static addresses, valid at once: no autoconfiguration, no duplicate address
 * detection delay, no router solicitations. */
#define LWIP_IPV6_AUTOCONFIG            0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS   0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT   0
#define LWIP_ND6_NUM_NEIGHBORS          8
#define LWIP_ND6_NUM_DESTINATIONS       8
#define LWIP_ND6_QUEUEING               1
#define MEMP_NUM_ND6_QUEUE              8

/* ---- TCP: full-size segments, a receive window of six of them (the board's
 * Ethernet controller holds about ten frames), as much to send. */
#define TCP_MSS                         1460
#define TCP_WND                         (6 * TCP_MSS)
#define TCP_SND_BUF                     (6 * TCP_MSS)
#define TCP_SND_QUEUELEN                ((4 * TCP_SND_BUF + TCP_MSS - 1) / TCP_MSS)
#define TCP_QUEUE_OOSEQ                 1
/* TCP's timers tick every 50 ms instead of lwIP's 250: its retransmission
 * timer counts in ticks of the slow timer (twice this), and on a LAN its
 * estimate falls to a tick or three, so a lost segment not recovered by fast
 * retransmission costs 0.1 to 0.3 s instead of 0.5 to 1.5 s. */
#define TCP_TMR_INTERVAL                50
#define TCP_LISTEN_BACKLOG              1
#define LWIP_WND_SCALE                  0
#define LWIP_TCP_TIMESTAMPS             0

/* ---- Pools, every one with a hard limit. The kit's four tasks hold at most
 * 12 sockets: the two reflectors' UDP sockets, six listeners (the echo tasks
 * listen on their own family, the data services on both) and one session per
 * task, since each serves one client at a time. */
#define MEM_LIBC_MALLOC                 0
#define MEMP_MEM_MALLOC                 0
#define MEM_USE_POOLS                   0
#define MEM_ALIGNMENT                   8
/* PBUF_RAM: outgoing segments (copied from the tasks' sends) and headers, and
 * a datagram put together from fragments that the no-copy receive copies into
 * one buffer. 64 KiB: every session sending its whole TCP_SND_BUF at once,
 * with room to spare for a PC's sake. */
#ifndef MEM_SIZE
#define MEM_SIZE                        (64 * 1024)
#endif
/* PBUF_REF/ROM: a datagram sent without copy takes one until it is out. */
#ifndef MEMP_NUM_PBUF
#define MEMP_NUM_PBUF                   32
#endif
/* A build may give smaller pools for these three (lwiptarget's small-pool
 * build shows what the tasks do when lwIP runs out). Sockets: the tasks' 12
 * and an accepted connection waiting in four of the listeners' backlogs. */
#ifndef MEMP_NUM_NETCONN
#define MEMP_NUM_NETCONN                16            /* sockets */
#endif
#ifndef MEMP_NUM_NETBUF
#define MEMP_NUM_NETBUF                 16            /* datagrams waiting: two UDP receive mailboxes */
#endif
/* The two reflectors' sockets and room for more. */
#ifndef MEMP_NUM_UDP_PCB
#define MEMP_NUM_UDP_PCB                6
#endif
/* Sessions, connections waiting in a backlog, and closed ones in TIME_WAIT
 * (lwIP reclaims the oldest of those when the pool is empty). */
#ifndef MEMP_NUM_TCP_PCB
#define MEMP_NUM_TCP_PCB                16
#endif
#define MEMP_NUM_TCP_PCB_LISTEN         6             /* the six listeners */
/* Segments queued to send (a session's TCP_SND_QUEUELEN at most) and received
 * out of order (a window's worth), for every session. */
#ifndef MEMP_NUM_TCP_SEG
#define MEMP_NUM_TCP_SEG                96
#endif
/* What a socket holds received and not yet read, in buffers: each entry of a
 * receive mailbox is a receive buffer however little it carries, so these
 * also bound what a task that stops reading keeps out of PBUF_POOL_SIZE. */
#ifndef DEFAULT_TCP_RECVMBOX_SIZE
#define DEFAULT_TCP_RECVMBOX_SIZE       16
#endif
#ifndef DEFAULT_UDP_RECVMBOX_SIZE
#define DEFAULT_UDP_RECVMBOX_SIZE       8
#endif
#define DEFAULT_ACCEPTMBOX_SIZE         4
/* Receive buffers hold a whole Ethernet frame, so a datagram that came in one
 * frame lies in one buffer. 32: more than a task that stops reading holds
 * (its TCP and UDP receive mailboxes, 24), so frames still come in for the
 * others and for the reset that ends its session. */
#ifndef PBUF_POOL_SIZE
#define PBUF_POOL_SIZE                  32
#endif
#define PBUF_POOL_BUFSIZE               1536

/* ---- Counters: pools in use, their high-water marks and failed allocations;
 * 32 bits wide, so that a count of frames does not wrap within a minute */
#define LWIP_STATS                      1
#define LWIP_STATS_LARGE                1
#define LWIP_STATS_DISPLAY              0
#define MEMP_STATS                      1
#define MEM_STATS                       1
#define LINK_STATS                      1
#define IP_STATS                        1
#define IP6_STATS                       1
#define TCP_STATS                       1
#define UDP_STATS                       1

/* The kit's hooks (lwipport/hooks.h): a packet from one of our own addresses
 * or a loopback address is dropped on arrival, and connections refused for a
 * full backlog are counted. */
#define LWIP_HOOK_FILENAME              "lwipport/hooks.h"

#define LWIP_NETIF_LOOPBACK             0
#define LWIP_HAVE_LOOPIF                0
#define LWIP_CHECKSUM_ON_COPY           1

/* clang-format on */

#endif /* KIT_LWIPOPTS_H */
