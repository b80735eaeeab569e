# Every header of the run and of the physics in one source: names the two
# declare must not clash. The source is made from the headers present.
file(GLOB together_headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src
     ${PROJECT_SOURCE_DIR}/src/main/*.h ${PROJECT_SOURCE_DIR}/src/physics/*.h)
set(together_source "// Made by tests/physics/extra.cmake.\n")
foreach(h ${together_headers})
  string(APPEND together_source "#include \"${h}\"\n")
endforeach()
string(APPEND together_source "#include <gtest/gtest.h>\n\nTEST(Headers, OfTheRunAndThePhysicsCompileTogether) {}\n")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/headers_together.cc CONTENT "${together_source}")
add_executable(test_headers ${CMAKE_CURRENT_BINARY_DIR}/headers_together.cc)
target_link_libraries(test_headers PRIVATE nephrun_run test_entry)
target_compile_options(test_headers PRIVATE -Wno-psabi)
gtest_discover_tests(test_headers DISCOVERY_TIMEOUT 60)

# The work sets of the physics and the rows they take are built only by
# naming their members in order.
nephrun_by_name_test(WorkSets.BuiltOnlyByName ${CMAKE_CURRENT_SOURCE_DIR}/physics/compile/work_sets_by_name.cc 6)
