# Bare-metal builds: every target library may leave undefined only what its line
# in allowed-symbols.txt names.
foreach(lib reflector datasvc formsplitm)
  add_test(NAME arm_symbols_${lib}
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/check-symbols ${CMAKE_NM} $<TARGET_FILE:${lib}> ${lib}
            ${CMAKE_CURRENT_LIST_DIR}/allowed-symbols.txt)
  set_tests_properties(arm_symbols_${lib} PROPERTIES LABELS arm)
endforeach()
