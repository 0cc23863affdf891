/* Splitting a multipart/form-data request body into its parts, in place.
 *
 * formSplitMultiVars() writes zero bytes into the body so that each part's name,
 * file name, content type and data become zero-terminated strings inside it, and
 * fills the caller's records with pointers to them. The records stay valid as long
 * as the caller keeps the buffer. Usable from C and C++. */
#ifndef TOOLS_FORMSPLITM_H
#define TOOLS_FORMSPLITM_H

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#endif

/* The line end of the body. */
#define CGI_CRLF "\r\n"

/* One part of the body. Every pointer points into the caller's buffer. */
typedef struct {
  char *Name;       /* the "name" parameter, or null */
  char *Filename;   /* the "filename" parameter, or null */
  char *Type;       /* the Content-Type value from its first non-space character, or null */
  char *Data;       /* the data, followed by an added zero byte; null if not completed */
  int32_t DataSize; /* number of data bytes, without the added zero */
} CGIPARSEREC;

#ifdef __cplusplus
extern "C" {
#endif

/* Splits the multipart/form-data body of buflen bytes at buffer into at most
 * maxrecs records at recs, changing the body in place and never touching a byte
 * outside it. The body starts with its boundary line; the closing boundary ends
 * it, or the parse stops once maxrecs parts are complete. Returns the number of
 * records filled (1 to maxrecs), or -1 when the body does not follow the format;
 * after -1 the buffer and the records may be partly changed. A body shorter than
 * two bytes or a maxrecs below 1 gives -1 without writing any record. Keeps no
 * state: calls on different buffers may run at the same time.
 *
 * Quoting: a parameter value runs from its opening double quote to the next
 * double quote; a backslash is an ordinary character and escapes nothing.
 * Browsers write a quote inside a file name as %22, but some HTTP client
 * libraries write \" instead, and such a file name ends at that quote:
 *   filename="x\"; name=\"other"
 * gives the file name x\ and sets the part's Name to other. A CGI handler that
 * must tell parts apart by name should not trust a Name on a part whose file
 * name ends in a backslash. */
int formSplitMultiVars(char *buffer, int buflen, CGIPARSEREC *recs, int maxrecs);

#ifdef __cplusplus
}
#endif

#endif /* TOOLS_FORMSPLITM_H */
