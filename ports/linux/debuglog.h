// The debug log of the Linux port: the lines the tasks print with DbgPrintf().
#ifndef LINUXPORT_DEBUGLOG_H
#define LINUXPORT_DEBUGLOG_H

namespace linuxport {

// Forgets the lines kept so far and lets later lines through again.
void resetDebugLog();

}  // namespace linuxport

#endif  // LINUXPORT_DEBUGLOG_H
