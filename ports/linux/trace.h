// The call trace of the Linux port: one entry per stack call while a test has
// tracing on. Read through linuxport/control.h.
#ifndef LINUXPORT_TRACE_H
#define LINUXPORT_TRACE_H

#include <string>

namespace linuxport {

bool tracing();
void traceLine(std::string line);

}  // namespace linuxport

#endif  // LINUXPORT_TRACE_H
