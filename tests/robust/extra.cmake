# The robustness suite: the program as a child process on damaged and hostile
# histories, unwritable outputs, odd card files and long runs. It reuses the
# end-to-end tests' record-file helpers and fixture.
nephrun_test_program(robust recio sample_history)
if(TARGET test_robust)
  target_sources(test_robust PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/main/record_file.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/main/run_fixture.cc)
  add_dependencies(test_robust nephrun)
  if(TARGET nephrun-sample)
    add_dependencies(test_robust nephrun-sample)
  endif()
endif()
