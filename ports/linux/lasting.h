// The Linux port's state objects: each made on first use and never destroyed,
// because task threads may still use it while the program's static objects are
// destroyed at exit.
#ifndef LINUXPORT_LASTING_H
#define LINUXPORT_LASTING_H

namespace linuxport {

template <class T>
T &lasting() {
  static T *object = new T;
  return *object;
}

}  // namespace linuxport

#endif  // LINUXPORT_LASTING_H
