/* The parser's header seen from C: the record type, CGI_CRLF and a call with C
 * linkage. Exits 0 when a small body splits as it should. */
#include <stdio.h>
#include <string.h>

#include "tools/formsplitm.h"

int main(void) {
  char body[] = "--b0" CGI_CRLF "Content-Disposition: form-data; name=\"k\"" CGI_CRLF CGI_CRLF
                "v" CGI_CRLF "--b0--" CGI_CRLF;
  CGIPARSEREC recs[2];
  int n = formSplitMultiVars(body, (int)strlen(body), recs, 2);
  if (n != 1 || strcmp(recs[0].Name, "k") != 0 || recs[0].DataSize != 1 ||
      strcmp(recs[0].Data, "v") != 0 || recs[1].Name != NULL || sizeof recs[0].DataSize != 4) {
    fprintf(stderr, "formsplit_c: unexpected result %d\n", n);
    return 1;
  }
  return 0;
}
