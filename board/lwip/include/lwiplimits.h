/* lwIP's limits on the board, where they differ from lwipopts.h's: the image
 * has to fit a part with 128 KiB of RAM or less beside the application, so
 * every pool holds what the four tasks and one client each need, and no more.
 * lwipopts.h reads this file first (KIT_LWIP_PLATFORM_LIMITS, set by the
 * board's build); the windows (TCP_WND, TCP_SND_BUF: six segments) stay as
 * they are there, since the throughput needs them.
 *
 * Frames the board cannot take are dropped and sent again, a send that finds
 * the heap or the segments used up waits for acknowledgements, and a
 * connection that finds no socket is reset: lwIP counts each in its pool
 * errors, and the tasks serve on. The console's d report shows every pool's
 * high-water mark against these limits.
 */
#ifndef BOARD_LWIPLIMITS_H
#define BOARD_LWIPLIMITS_H

/* A table of options, aligned by hand. */
/* clang-format off */

/* What a socket keeps received and unread, in receive buffers. A window
 * takes up to nine segments of a stream as a PC sends it (some shorter than
 * the MSS): a TCP mailbox of 12 takes them all, where one of 8 refused the
 * ninth and cost the sink a quarter of its rate. A UDP socket keeps 4
 * datagrams. A task that stops reading (a stalled echo client) thus holds at
 * most 12 + 4 buffers and one segment lwIP was refused, 17 of the pool; lwIP
 * drops what comes for it beyond that, and the client sends it again. */
#define DEFAULT_TCP_RECVMBOX_SIZE       12
#define DEFAULT_UDP_RECVMBOX_SIZE       4
/* Receive buffers: the 17 a stalled task may hold, and 9 more, so that a
 * window (six full frames) still comes in for another session, or a
 * handshake, a request and the reset that ends the stall. Under the load
 * suite's churn of 50 clients all of them are taken at times, and a frame
 * that finds none is dropped: each one fewer makes a lost reset, and a
 * session left half open until the task's idle limit, likelier. The LAN9118
 * holds about ten frames of its own meanwhile. */
#define PBUF_POOL_SIZE                  26
/* One message per receive buffer: a frame is posted to the tcpip thread with
 * its buffer. */
#define MEMP_NUM_TCPIP_MSG_INPKT        PBUF_POOL_SIZE
/* Datagrams being put together hold receive buffers until the last fragment
 * comes or 3 s pass; four per IP version leave the streams a window and more
 * while broken fragments keep coming. Four frames are a 5,920-byte datagram,
 * more than any test size (the sweep's largest crosses in two fragments, or
 * three at an MTU of 576). */
#define IP_REASS_MAX_PBUFS              4

/* The heap for PBUF_RAM: outgoing segments, each up to 1,536 bytes with its
 * headers, six to a session's TCP_SND_BUF: two sessions sending full windows
 * at once (18.4 KiB), and 3.6 KiB for headers of datagrams and
 * acknowledgements. A third session sending then (both echo sessions and the
 * data source; the load suite's churn took 20.8 KiB at most) waits for
 * acknowledgements to free the heap. A datagram put together from fragments
 * is copied here by the no-copy receive (IP_REASS_MAX_PBUFS frames at most). */
#define MEM_SIZE                        (22 * 1024)
/* Segments: six in flight for each of three sending sessions, and a window of
 * six received out of order for each of four sessions: 42, and some for
 * acknowledgements that carry no data. */
#define MEMP_NUM_TCP_SEG                48
/* A session per task (4) and a connection waiting in each listener's backlog
 * of one (6); TIME_WAIT ones are reclaimed, oldest first, when it runs out. */
#define MEMP_NUM_TCP_PCB                10
/* The two reflectors' UDP sockets; nothing else on the board uses UDP. */
#define MEMP_NUM_UDP_PCB                2
/* Datagrams received and not yet read: the two UDP mailboxes full. */
#define MEMP_NUM_NETBUF                 (2 * DEFAULT_UDP_RECVMBOX_SIZE)
/* The reflectors' answers, sent without copy: one each while it goes out,
 * and a flood's worth queued behind an address lookup. */
#define MEMP_NUM_PBUF                   16

/* clang-format on */

#endif /* BOARD_LWIPLIMITS_H */
