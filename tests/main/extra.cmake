# One source that includes every header of the diagnostic run and of the
# physics together (made at configure time, so that a new header is in it):
# their names must not clash.
if(TARGET test_main)
  file(GLOB run_and_physics_headers CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/src/main/*.h ${PROJECT_SOURCE_DIR}/src/history/*.h ${PROJECT_SOURCE_DIR}/src/physics/*.h)
  set(text "// Made by tests/main/extra.cmake: every header of src/main, src/history and src/physics.\n")
  foreach(header ${run_and_physics_headers})
    file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR}/src ${header})
    string(APPEND text "#include \"${name}\"\n")
  endforeach()
  string(APPEND text "\n#include <gtest/gtest.h>\n\nTEST(Headers, OfTheRunAndThePhysicsCompileTogether) { SUCCEED(); }\n")
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/all_headers_test.cc CONTENT "${text}" @ONLY)
  target_sources(test_main PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/all_headers_test.cc)
  # The vector types of the fast physics, declared here without the vector
  # builds their sources are compiled for.
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/all_headers_test.cc PROPERTIES COMPILE_OPTIONS -Wno-psabi)
endif()
# The inputs of the rows, the row process_row computes and the rows of a run
# of the row driver are built only by naming their members in order.
nephrun_by_name_test(Rows.BuiltOnlyByName ${CMAKE_CURRENT_SOURCE_DIR}/main/compile/rows_by_name.cc 7)
