# Benchmarks of the lwIP build: lwipref, the reference written straight on lwIP's
# sockets over the same TAP link, which bench/stacks.py measures beside
# lwiptarget (and the emulated board, when it is built).
add_executable(lwipref lwipref.cpp)
target_link_libraries(lwipref PRIVATE lwiptap)
target_compile_options(lwipref PRIVATE ${KIT_WARNINGS})
