# lwIP itself, built from the source the setup fetched (KIT_LWIP_DIR) with the
# kit's options file. Included once by every build that runs the stack.
set(KIT_LWIP_DIR "" CACHE PATH "Unpacked lwIP source (the setup fetches it when empty)")
if(NOT EXISTS "${KIT_LWIP_DIR}/src/Filelists.cmake")
  message(FATAL_ERROR "lwIP source not found in KIT_LWIP_DIR='${KIT_LWIP_DIR}'")
endif()
set(LWIP_DIR ${KIT_LWIP_DIR})
include(${KIT_LWIP_DIR}/src/Filelists.cmake)

# kit_lwip_library(NAME INCLUDES dir... [SOURCES file...] [DEFINES def...]):
# lwIP's core for IPv4 and IPv6, its netconn and socket APIs and Ethernet, with
# ports/lwip/include/lwipopts.h and the platform's arch/ headers found in
# INCLUDES. SOURCES adds the platform's sys_arch; DEFINES overrides options
# that lwipopts.h leaves open.
function(kit_lwip_library name)
  cmake_parse_arguments(arg "" "" "INCLUDES;SOURCES;DEFINES" ${ARGN})
  add_library(${name} STATIC ${lwipcore_SRCS} ${lwipcore4_SRCS} ${lwipcore6_SRCS}
    ${lwipapi_SRCS} ${KIT_LWIP_DIR}/src/netif/ethernet.c ${arg_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/ports/lwip/include
    ${arg_INCLUDES} ${KIT_LWIP_DIR}/src/include)
  target_compile_definitions(${name} PUBLIC ${arg_DEFINES})
endfunction()
