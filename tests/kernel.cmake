# The board's kernel on the PC: the same core with the Linux layer (threads
# that take turns), the board's fatal line and debug lines over a UART that is
# standard output, and the board's kernel suite (board/tests/kernel_test.cpp)
# run on it, in seconds and under the sanitizers.
set(kit_board ${PROJECT_SOURCE_DIR}/board)
include(${kit_board}/kernel/kernel.cmake)

add_library(board_host_fatal STATIC ${kit_board}/fatal/fatal.cpp ${kit_board}/host/uart.cpp
  ${kit_board}/host/stop.cpp)
target_include_directories(board_host_fatal PUBLIC ${kit_board}/include)
target_link_libraries(board_host_fatal PUBLIC kitformat)
target_compile_options(board_host_fatal PRIVATE ${KIT_WARNINGS})

kit_kernel_library(kernel_linux linux)
target_include_directories(kernel_linux PUBLIC ${kit_board}/kernel/arch/linux/include)
target_link_libraries(kernel_linux PUBLIC board_host_fatal Threads::Threads)

add_executable(kernel_test ${kit_board}/tests/kernel_test.cpp ${kit_board}/debug/debug.cpp)
target_include_directories(kernel_test PRIVATE ${kit_board}/tests/arch/linux)
target_link_libraries(kernel_test PRIVATE kernel_linux)
target_compile_options(kernel_test PRIVATE ${KIT_WARNINGS})
add_test(NAME kernel_linux COMMAND kernel_test)
set_tests_properties(kernel_linux PROPERTIES LABELS kernel TIMEOUT 60)
