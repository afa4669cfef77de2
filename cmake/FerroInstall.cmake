# Install rules (`cmake --install build/default --prefix DIR`): ferrosim with the platform's
# libraries and the deliverables' modules in one tree that works wherever it is copied:
#   bin/ferrosim
#   lib/ferro/libferrokrnl.so, lib/ferro/libferrowin32.so
#   lib/ferro/modules/ferrofilt.so, ferronote.so, ferrowatch.so
#   share/doc/ferro/ (README.md and docs/), share/ferro/examples/
# Every run path is relative to the file that holds it ($ORIGIN), and ferrosim looks for the
# modules beside itself (../lib/ferro/modules), so nothing names the place it was installed to.
if(NOT TARGET ferrosim)
  return()
endif()

set(FERRO_INSTALL_LIBDIR lib/ferro)
set_target_properties(ferrosim PROPERTIES INSTALL_RPATH "$ORIGIN/../${FERRO_INSTALL_LIBDIR}")
set_target_properties(ferro_kernel ferro_win32 PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(ferrofilt ferronote ferrowatch PROPERTIES INSTALL_RPATH "$ORIGIN/..")

install(TARGETS ferrosim RUNTIME DESTINATION bin)
install(TARGETS ferro_kernel ferro_win32 LIBRARY DESTINATION ${FERRO_INSTALL_LIBDIR})
install(TARGETS ferrofilt ferronote ferrowatch LIBRARY DESTINATION ${FERRO_INSTALL_LIBDIR}/modules)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/ferro)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION share/doc/ferro/docs)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION share/ferro/examples)
