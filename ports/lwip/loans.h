// The lwIP port's no-copy bookkeeping, beside lwIP: the loans out (the netbuf
// of a datagram, or one pbuf of a stream, handed to a task until recvncfree),
// for each stream socket the rest of a received chain not yet handed out, and
// the bytes handed out and not yet reported to TCP. Seen by lwiplink.cpp only.
#ifndef LWIPPORT_LOANS_H
#define LWIPPORT_LOANS_H

#include <stdint.h>

struct pbuf;
struct netbuf;
struct netconn;

namespace lwiploans {

struct Loan;

// Takes a free loan record; null when all are out. It is taken before anything
// is received, so that nothing received is ever dropped for want of a record.
Loan *lend();
// Gives back a record taken by lend() when nothing came to lend.
void unlend(Loan *loan);
// The handle a task is given for the loan, until it releases it.
void *handleOf(const Loan *loan);
// What the loan holds until it is released.
void holdPbuf(Loan *loan, struct pbuf *p);
void holdNetbuf(Loan *loan, struct netbuf *nb);
// Frees what the loan of `handle` holds and returns the record; false (and
// counted) for a handle that was never given out or is released already.
bool release(void *handle);

// Takes what socket fd holds of a chain, leaving it none; puts a rest back.
struct pbuf *takeHeld(int fd);
void putHeld(int fd, struct pbuf *p);
bool hasHeld(int fd);

// Counts `bytes` handed out on stream socket fd; reports them to TCP (which
// opens the window by as much) once a batch has come together.
void taken(int fd, struct netconn *conn, uint32_t bytes);
// Reports all that fd handed out. Whatever is left unreported when the socket
// closes is data TCP believes unread, and lwIP answers such a close with a
// reset: so a stream reports all it handed out at its end and before its close.
void reportTaken(int fd, struct netconn *conn);

// A new socket fd starts with nothing held or unreported.
void opened(int fd);
// Frees the rest of a chain and reports what was taken, before fd closes.
void forget(int fd, struct netconn *conn);

int lentOut();      // loans not yet released
int badReleases();  // releases of a record that was not out

}  // namespace lwiploans

#endif  // LWIPPORT_LOANS_H
