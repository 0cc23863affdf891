# Install layout and the Debian package of the host tools.
#   bin/                 the four clients and the target program  (component tools)
#   share/man/man1/      their manual pages                       (component tools)
#   include/, lib/       target headers and libraries             (component target)
include(GNUInstallDirs)

install(TARGETS formsplitm reflector datasvc ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT target)
install(FILES inc/tools/formsplitm.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tools COMPONENT target)
install(DIRECTORY inc/stack DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT target)
# The header that gives the calls C linkage, as a board's stack needs, beside the interface.
install(FILES inc/linkage/c/stackport.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/stack/c
  COMPONENT target)
install(FILES reflector/reflector.h datasvc/datasvc.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tasks COMPONENT target)

if(NOT KIT_STACK_PORT STREQUAL "none")
  set(kit_programs sizesweep greetprobe recv send)
  foreach(target hostedtarget lwiptarget)
    if(TARGET ${target})
      list(APPEND kit_programs ${target})
    endif()
  endforeach()
  install(TARGETS ${kit_programs}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  file(GLOB kit_man_pages ${PROJECT_SOURCE_DIR}/man/*.1)
  install(FILES ${kit_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME netkit)
  set(CPACK_PACKAGE_CONTACT "netkit maintainers <netkit@localhost>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Host clients and a hosted target for bringing up an embedded TCP/IP stack")
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME netkit-tools)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  include(CPack)
endif()
