# lwIP itself, built from the source the setup fetches with the kit's options
# file, and the lwIP port built on it. Included by every build that runs lwIP:
# the lwip port on Linux and the board.
set(KIT_LWIP_DIR "" CACHE PATH "Unpacked lwIP source; empty: fetched into the build tree")
if(NOT KIT_LWIP_DIR)
  set(KIT_LWIP_DIR ${CMAKE_BINARY_DIR}/_deps/lwip-2.1.3)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-lwip ${KIT_LWIP_DIR}
    RESULT_VARIABLE fetched)
  if(NOT fetched EQUAL 0)
    message(FATAL_ERROR "could not fetch lwIP (scripts/fetch-lwip)")
  endif()
  set(KIT_LWIP_DIR ${KIT_LWIP_DIR} CACHE PATH "" FORCE)
endif()
if(NOT EXISTS "${KIT_LWIP_DIR}/src/Filelists.cmake")
  message(FATAL_ERROR "lwIP source not found in KIT_LWIP_DIR='${KIT_LWIP_DIR}'")
endif()
set(LWIP_DIR ${KIT_LWIP_DIR})
include(${KIT_LWIP_DIR}/src/Filelists.cmake)

# kit_lwip_library(NAME INCLUDES dir... [SOURCES file...] [DEFINES def...]):
# lwIP's core for IPv4 and IPv6, its netconn and socket APIs and Ethernet, and
# the kit's hooks (hooks.cpp) and frame buffers (frames.cpp), with
# ports/lwip/public/lwipopts.h and the platform's arch/ headers found in
# INCLUDES. SOURCES adds the platform's sys_arch; DEFINES overrides options
# that lwipopts.h leaves open (a build with smaller pools, say).
function(kit_lwip_library name)
  cmake_parse_arguments(arg "" "" "INCLUDES;SOURCES;DEFINES" ${ARGN})
  add_library(${name} STATIC ${lwipcore_SRCS} ${lwipcore4_SRCS} ${lwipcore6_SRCS}
    ${lwipapi_SRCS} ${KIT_LWIP_DIR}/src/netif/ethernet.c ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/hooks.cpp
    ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/frames.cpp
    ${arg_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/ports/lwip/public
    ${arg_INCLUDES} ${KIT_LWIP_DIR}/src/include)
  target_compile_definitions(${name} PUBLIC ${arg_DEFINES})
endfunction()

# kit_lwip_port(NAME LWIP): the stack interface on the lwIP library LWIP. The
# calls get the linkage of this build's stack_api: C++ on Linux, C symbols on
# the board.
set(KIT_LWIP_PORT_SOURCES calls.cpp debug.cpp loans.cpp lwiplink.cpp lwippriv.cpp report.cpp
  tasks.cpp)
list(TRANSFORM KIT_LWIP_PORT_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
function(kit_lwip_port name lwip)
  add_library(${name} STATIC ${KIT_LWIP_PORT_SOURCES})
  target_link_libraries(${name} PUBLIC stack_api port_common ${lwip})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/ports/lwip/public)
  target_compile_options(${name} PRIVATE ${KIT_WARNINGS} -fno-exceptions -fno-rtti
    -fno-threadsafe-statics)
endfunction()
