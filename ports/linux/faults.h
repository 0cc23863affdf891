// What tests can make the Linux port do to the tasks: fail a chosen call, lack
// IPv6, shorten every time limit. Set through linuxport/control.h.
#ifndef LINUXPORT_FAULTS_H
#define LINUXPORT_FAULTS_H

#include "linuxport/control.h"

namespace linuxport {

// True when this call of `call` is the one a test asked to fail; counts it.
bool injectedFailure(linuxport::Call call);

bool ipv6Available();

// The divisor of every time limit given to fdSelect(), at least 1.
int timeScale();

}  // namespace linuxport

#endif  // LINUXPORT_FAULTS_H
