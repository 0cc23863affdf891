// The data source and data sink tasks: the peers of the throughput clients.
//
// datasource, TCP port 1000: each request is 4 bytes, a 32-bit count in the
// target's own byte order; the answer is exactly that many bytes on the same
// connection, byte k of each answer being k mod 256. A count of 0 is answered with
// nothing; a count above 16 MiB (16777216) closes the connection unanswered.
// datasink, TCP port 1001: reads and discards whatever arrives.
//
// Each listens on IPv4 and IPv6 (IPv4 alone on a stack without IPv6) and serves
// one client at a time, of either family; a second one is accepted and closed at
// once.
// A client that stays quiet for 15 seconds is closed. A client that goes away only
// ends its own connection.
#ifndef DATASVC_DATASVC_H
#define DATASVC_DATASVC_H

// Task bodies for the target's kernel, callable from C and C++. They serve for
// ever; after a fatal socket failure they close their sockets, print their fatal
// debug line and block.
#ifdef __cplusplus
extern "C" {
#endif
void datasource(void);
void datasink(void);
#ifdef __cplusplus
}
#endif

#endif  // DATASVC_DATASVC_H
